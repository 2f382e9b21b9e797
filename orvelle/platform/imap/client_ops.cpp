// Folder and message operations of the network client.
#include <algorithm>

#include "orvelle/ascii.hpp"
#include "orvelle/platform/imap/client.hpp"
#include "orvelle/platform/imap/decode.hpp"
#include "orvelle/platform/imap/utf7.hpp"

namespace orvelle::imap {

namespace {

std::vector<ListEntry> list_entries(const ImapClient::Result& r) {
    std::vector<ListEntry> out;
    for (const auto& u : r.untagged)
        if (!u.is_status() && u.name() == "LIST") out.push_back(decode_list(u));
    return out;
}

// Used to tell whether a server marks folders by purpose at all, which decides if guessing by name
// is allowed.
const char* const kSpecialUse[] = {"\\All",  "\\Archive", "\\Drafts", "\\Flagged",
                                   "\\Junk", "\\Sent",    "\\Trash"};

bool has_flag(const ListEntry& e, std::string_view flag) {
    return std::any_of(e.flags.begin(), e.flags.end(),
                       [&](const std::string& f) { return ascii_iequals(f, flag); });
}

bool has_special_use(const ListEntry& e) {
    return std::any_of(std::begin(kSpecialUse), std::end(kSpecialUse),
                       [&](const char* a) { return has_flag(e, a); });
}

}  // namespace

// Order is preference: find_special_folder() tries a name against all folders before the next, so
// "Trash" wins over "Deleted Items" whatever the listing order. An attribute not in the table,
// such as \Flagged, gives an empty list. Both results are static, so the reference stays valid.
const std::vector<std::string>& special_folder_fallback_names(std::string_view attribute) {
    static const std::vector<std::string> none;
    static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"\\Sent", {"Sent", "Sent Items", "Sent Messages"}},
        {"\\Drafts", {"Drafts"}},
        {"\\Trash", {"Trash", "Deleted Items", "Deleted Messages"}},
        {"\\Junk", {"Junk", "Junk E-mail", "Spam"}},
        {"\\Archive", {"Archive"}},
        {"\\All", {"All Mail"}},
    };
    for (const auto& [attr, names] : table)
        if (ascii_iequals(attr, attribute)) return names;
    return none;
}

void ImapClient::select_folder(const std::string& folder) {
    run(Command().raw("SELECT").mailbox(folder));
}

// UNSELECT leaves messages flagged \Deleted in place, where CLOSE would remove them. A server that
// refuses the command causes an ImapError from run().
void ImapClient::unselect_folder() {
    run(Command().raw("UNSELECT"));
}

std::vector<ListEntry> ImapClient::list_folders() {
    return list_entries(run(Command().raw("LIST").string("").string("*"), {"LIST"}));
}

bool ImapClient::folder_exists(const std::string& folder) {
    // The name is a LIST pattern, where % and * are wildcards: only an entry with exactly
    // this name counts.
    auto entries = list_entries(run(Command().raw("LIST").string("").mailbox(folder), {"LIST"}));
    return std::any_of(entries.begin(), entries.end(), [&](const ListEntry& e) {
        // INBOX is case-insensitive in IMAP, while other names must match exactly.
        return e.name == folder ||
               (ascii_iequals(folder, "INBOX") && ascii_iequals(e.name, "INBOX"));
    });
}

void ImapClient::create_folder(const std::string& folder) {
    run(Command().raw("CREATE").mailbox(folder));
}

// Returns the counters of one folder, taken from the STATUS response that names it.
std::map<std::string, std::int64_t> ImapClient::folder_status(
    const std::string& folder, const std::vector<std::string>& items) {
    Command c;
    c.raw("STATUS").mailbox(folder);
    std::vector<Value> names;
    for (const auto& i : items) names.push_back(Value::atom(i));
    c.value(Value::make_list(std::move(names)));
    Result r = run(c, {"STATUS"});
    std::optional<StatusResult> found;
    for (const auto& u : r.untagged) {
        if (u.is_status() || u.name() != "STATUS") continue;
        StatusResult s = decode_status(u);
        bool same = s.mailbox == folder ||
                    (ascii_iequals(folder, "INBOX") && ascii_iequals(s.mailbox, "INBOX"));
        // The first response is held as a fallback in case the server spells the name differently.
        // An exact match replaces it and ends the search.
        if (same || !found) found = std::move(s);
        if (same) break;
    }
    if (!found) throw ImapProtocolError("STATUS reply without a STATUS response");
    return found->items;
}

std::vector<std::uint64_t> ImapClient::search(const std::vector<Value>& criteria) {
    // Refused before anything is sent, so the connection is unaffected.
    if (criteria.empty()) throw ValueError("SEARCH needs at least one criterion");
    // The criteria are encoded once into a scratch command just to see whether they contain 8-bit
    // text, because CHARSET has to come before the keys.
    Command keys;
    for (const auto& v : criteria) keys.value(v);
    Command c;
    c.raw("UID SEARCH");
    if (keys.has_8bit()) c.raw("CHARSET UTF-8");
    for (const auto& v : criteria) c.value(v);
    Result r = run(c, {"SEARCH"});
    std::vector<std::uint64_t> uids;
    for (auto& u : r.untagged) {
        if (u.is_status() || u.name() != "SEARCH") continue;
        auto part = decode_search(std::move(u));
        // A server may split its answer: 3 5 followed by 9 gives 3 5 9. Parts are joined in
        // arrival order, without sorting or removing duplicates.
        if (uids.empty()) {
            uids = std::move(part);
        } else {
            uids.insert(uids.end(), part.begin(), part.end());
        }
    }
    return uids;
}

FetchResult ImapClient::fetch(const std::vector<std::uint64_t>& uids,
                              const std::vector<std::string>& items) {
    // With no UIDs there is no valid set to send, so the result is empty without a round trip. The
    // other UID operations also return early on an empty list.
    if (uids.empty()) return {};
    Result r = run(Command().raw("UID FETCH").uid_set(uids).fetch_items(items), {"FETCH"});
    return decode_fetch_responses(std::move(r.untagged));
}

// The message goes last, as a literal. When that literal has to wait for the server, a refusal
// such as a missing folder arrives before the message is transferred, and run() throws it.
void ImapClient::append(const std::string& folder, const std::string& message,
                        const std::vector<std::string>& flags) {
    run(Command().raw("APPEND").mailbox(folder).flags(flags).literal(message));
}

void ImapClient::copy(const std::vector<std::uint64_t>& uids, const std::string& folder) {
    if (uids.empty()) return;
    run(Command().raw("UID COPY").uid_set(uids).mailbox(folder));
}

// Sends a single UID MOVE, with no fallback to copying and deleting; a refusal is an ImapError.
void ImapClient::move(const std::vector<std::uint64_t>& uids, const std::string& folder) {
    if (uids.empty()) return;
    run(Command().raw("UID MOVE").uid_set(uids).mailbox(folder));
}

// This just sets the flag. The messages stay in the folder until expunge() is called for them.
void ImapClient::delete_messages(const std::vector<std::uint64_t>& uids) {
    add_flags(uids, {"\\Deleted"});
}

// UID EXPUNGE limits removal to the given UIDs; a plain EXPUNGE would also remove other messages
// flagged \Deleted.
void ImapClient::expunge(const std::vector<std::uint64_t>& uids) {
    if (uids.empty()) return;
    run(Command().raw("UID EXPUNGE").uid_set(uids));
}

// +FLAGS adds to the flags already set and leaves the others alone. FETCH responses reporting the
// new flags are dropped, since no keep list is passed.
void ImapClient::add_flags(const std::vector<std::uint64_t>& uids,
                           const std::vector<std::string>& flags) {
    if (uids.empty()) return;
    run(Command().raw("UID STORE").uid_set(uids).raw("+FLAGS").flags(flags));
}

void ImapClient::remove_flags(const std::vector<std::uint64_t>& uids,
                              const std::vector<std::string>& flags) {
    if (uids.empty()) return;
    run(Command().raw("UID STORE").uid_set(uids).raw("-FLAGS").flags(flags));
}

std::optional<std::string> ImapClient::find_special_folder(const std::string& attribute) {
    std::vector<ListEntry> entries;
    bool listed = false;
    if (has_capability("SPECIAL-USE") || has_capability("LIST-EXTENDED")) {
        // execute() is used so that a NO or BAD reply does not throw; the plain LIST below is
        // tried instead.
        Result r = execute(Command().raw("LIST").string("").string("*").raw("RETURN (SPECIAL-USE)"),
                           {"LIST"});
        if (r.tagged.status == "OK") {
            entries = list_entries(r);
            listed = true;
        }
    }
    if (!listed) entries = list_folders();
    // If several folders carry the attribute, the first in the server's order is returned.
    for (const auto& e : entries)
        if (has_flag(e, attribute)) return e.name;
    // A server that marks some folders is believed about the rest: if \Sent is marked and \Junk is
    // asked for, a folder named "Spam" is not guessed.
    if (std::any_of(entries.begin(), entries.end(), has_special_use)) return std::nullopt;
    // No attributes at all: the server does not do special-use, so go by the usual names
    // and answer in the server's spelling.
    for (const auto& wanted : special_folder_fallback_names(attribute))
        for (const auto& e : entries)
            if (ascii_iequals(e.name, wanted) && !has_flag(e, "\\Noselect") &&
                !has_flag(e, "\\NonExistent"))
                return e.name;
    return std::nullopt;
}

}  // namespace orvelle::imap
