// The IMAP operations of the connection wrapper: each runs under the retry rules of
// ImapConnectionWrapper::run, with a readable text of its arguments for the timing line.
#include <fmt/format.h>

#include <algorithm>

#include "orvelle/ascii.hpp"
#include "orvelle/server/mail/connection.hpp"

namespace orvelle::mail {

namespace {

// ---- readable argument texts for the timing line --------------------------------------

std::string quoted(const std::string& text) {
    // Message texts can be megabytes: the line names their size instead.
    if (text.size() > 200) return fmt::format("<{} bytes>", text.size());
    // Escaping keeps the text on one log line and unambiguous: a real line feed prints as \n,
    // while a backslash followed by n in the input prints as \\n. The 200-byte limit applies
    // before escaping, so the result can be longer than that.
    std::string out = "'";
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out + "'";
}

// Renders at most 20 items through the given function and then gives the total, so a huge uid list
// can't flood the log. With 25 uids from 1 to 25 the text ends in "19, 20, ... (25 in all)]"; an
// empty list gives "[]".
template <class Item, class Render>
std::string listed(const std::vector<Item>& items, Render render) {
    constexpr std::size_t shown = 20;
    std::string out = "[";
    for (std::size_t i = 0; i < items.size() && i < shown; ++i) {
        if (i) out += ", ";
        out += render(items[i]);
    }
    if (items.size() > shown) out += fmt::format(", ... ({} in all)", items.size());
    return out + "]";
}

std::string text_of(const std::vector<std::string>& items) {
    return listed(items, quoted);
}

std::string text_of(const std::vector<std::uint64_t>& uids) {
    return listed(uids, [](std::uint64_t uid) { return std::to_string(uid); });
}

// Atoms print bare and strings print quoted, so the log shows which of the two a search criterion
// was. Lists recurse through this same overload, and the 20-item limit of listed applies at each
// level.
std::string text_of(const imap::Value& value) {
    switch (value.kind) {
        case imap::Value::Kind::Nil:
            return "NIL";
        case imap::Value::Kind::Number:
            return std::to_string(value.number);
        case imap::Value::Kind::Atom:
            return value.text;
        case imap::Value::Kind::String:
            return quoted(value.text);
        case imap::Value::Kind::List:
            return listed(value.list, [](const imap::Value& v) { return text_of(v); });
    }
    return "?";
}

std::string text_of(const std::vector<imap::Value>& values) {
    return listed(values, [](const imap::Value& v) { return text_of(v); });
}

// The fold runs left to right and puts a comma before a part only once out has text, so "'INBOX'"
// and "[1, 2]" become "('INBOX', [1, 2])". This relies on the first part not being empty, which
// holds for what quoted and the list texts return: they yield at least '' or [].
template <class... Parts>
std::string arguments(const Parts&... parts) {
    std::string out;
    ((out += (out.empty() ? std::string() : std::string(", ")) + parts), ...);
    return "(" + out + ")";
}

// Marks the live session as one that listed when the command is over (a connect on the
// way clears the mark first), also when it failed.
struct ListedMark {
    // A reference to the wrapper's own flag, so the destructor writes to the wrapper and the mark
    // must not outlive it.
    bool& listed;
    explicit ListedMark(bool& flag) : listed(flag) {}
    ~ListedMark() { listed = true; }
};

// The boundary parameter of a message's top-level Content-Type, or nothing. The MIME
// composer draws it at random, so it names one composed message among all in a folder.
std::optional<std::string> top_level_boundary(const std::string& message) {
    // The header block ends at the first blank line, looked for with CRLF endings first and with
    // bare LF only if that fails. Without a blank line the whole text counts as header. The view
    // avoids copying a large message and is valid only as long as message is.
    std::size_t end = message.find("\r\n\r\n");
    if (end == std::string::npos) end = message.find("\n\n");
    const std::string_view head(message.data(), end == std::string::npos ? message.size() : end);
    std::size_t line = 0;
    while (line < head.size()) {
        std::size_t next = head.find('\n', line);
        if (next == std::string_view::npos) next = head.size();
        // the header with its folded continuation lines
        std::size_t stop = next;
        // Here stop is at the line feed ending the current line, or at head.size() on the last
        // one. A following line that starts with a space or tab continues the same header, so a
        // boundary parameter folded onto its own line is still found.
        while (stop + 1 < head.size() && (head[stop + 1] == ' ' || head[stop + 1] == '\t')) {
            stop = head.find('\n', stop + 1);
            if (stop == std::string_view::npos) stop = head.size();
        }
        std::string field(head.substr(line, stop - line));
        // The lower-case copy serves only for finding the header and parameter names. The value is
        // cut from field, because boundaries are case-sensitive and a lowered one would no longer
        // be the message's own.
        const std::string lower = ascii_lower(field);
        if (lower.rfind("content-type:", 0) == 0) {
            const std::size_t at = lower.find("boundary=");
            // The first Content-Type header decides: if it has no boundary, as with a plain
            // text/plain message, the search stops here.
            if (at == std::string::npos) return std::nullopt;
            // The 9 is the length of "boundary=". A quoted value runs to the next quote, and a
            // missing closing quote yields an empty value, hence no boundary. An unquoted one ends
            // at a semicolon or white space, so boundary=abc; charset=utf-8 gives abc.
            std::string value = field.substr(at + 9);
            if (!value.empty() && value[0] == '"') {
                const std::size_t close = value.find('"', 1);
                value = close == std::string::npos ? std::string() : value.substr(1, close - 1);
            } else {
                value = value.substr(0, value.find_first_of("; \t\r\n"));
            }
            if (value.empty()) return std::nullopt;
            return value;
        }
        line = stop + 1;
    }
    return std::nullopt;
}

}  // namespace

void ImapConnectionWrapper::login(const std::string& username, const std::string& password) {
    // The password never reaches a log line.
    run("login", arguments(quoted(username), "'***'"),
        [&](imap::ImapProtocolClient& c) { c.login(username, password); });
}

void ImapConnectionWrapper::select_folder(const std::string& folder) {
    run("select_folder", arguments(quoted(folder)),
        [&](imap::ImapProtocolClient& c) { c.select_folder(folder); });
}

void ImapConnectionWrapper::unselect_folder() {
    run("unselect_folder", "()", [](imap::ImapProtocolClient& c) { c.unselect_folder(); });
}

std::vector<std::string> ImapConnectionWrapper::capabilities() {
    return run("capabilities", "()", [](imap::ImapProtocolClient& c) { return c.capabilities(); });
}

std::vector<imap::ListEntry> ImapConnectionWrapper::list_folders() {
    // Declared before the call so that its destructor runs after run has returned or thrown, and
    // thus after any reconnect on the way.
    ListedMark mark{listed_};
    return run("list_folders", "()", [](imap::ImapProtocolClient& c) { return c.list_folders(); });
}

bool ImapConnectionWrapper::folder_exists(const std::string& folder) {
    ListedMark mark{listed_};
    return run("folder_exists", arguments(quoted(folder)),
               [&](imap::ImapProtocolClient& c) { return c.folder_exists(folder); });
}

void ImapConnectionWrapper::create_folder(const std::string& folder) {
    run("create_folder", arguments(quoted(folder)),
        [&](imap::ImapProtocolClient& c) { c.create_folder(folder); });
}

std::map<std::string, std::int64_t> ImapConnectionWrapper::folder_status(
    const std::string& folder, const std::vector<std::string>& items) {
    // Marked once the command ran, on whichever session the retries ended on.
    std::optional<ListedMark> mark;
    // Decided before run, since the selection can change during the command. With no folder
    // selected the comparison is also unequal, so the mark is set then too.
    if (selected_folder_ != folder) mark.emplace(listed_);
    return run("folder_status", arguments(quoted(folder), text_of(items)),
               [&](imap::ImapProtocolClient& c) { return c.folder_status(folder, items); });
}

std::vector<std::uint64_t> ImapConnectionWrapper::search(const std::vector<imap::Value>& criteria) {
    return run("search", arguments(text_of(criteria)),
               [&](imap::ImapProtocolClient& c) { return c.search(criteria); });
}

imap::FetchResult ImapConnectionWrapper::fetch(const std::vector<std::uint64_t>& uids,
                                               const std::vector<std::string>& items) {
    return run("fetch", arguments(text_of(uids), text_of(items)),
               [&](imap::ImapProtocolClient& c) { return c.fetch(uids, items); });
}

void ImapConnectionWrapper::append(const std::string& folder, const std::string& message,
                                   const std::vector<std::string>& flags) {
    const auto boundary = top_level_boundary(message);
    if (!boundary) {
        // Without a boundary there is nothing to recognise the message by in the folder, so a
        // blind repeat could file it twice; the repeat mode is restricted instead.
        run(
            "append", arguments(quoted(folder), quoted(message), text_of(flags)),
            [&](imap::ImapProtocolClient& c) { c.append(folder, message, flags); },
            Repeat::only_after_an_answer);
        return;
    }
    // After a lost reply the reconnected session looks for the message before sending it
    // again: the server may have filed it just before the cut.
    bool reply_lost = false;
    run("append", arguments(quoted(folder), quoted(message), text_of(flags)),
        [&](imap::ImapProtocolClient& c) {
            // The flag lives outside the lambda, so it carries over from one attempt to the next;
            // the first attempt skips the search. The look-up stands outside the try block, but if
            // it fails the flag is already true and a further attempt looks again. Returning
            // without an append counts as success.
            if (reply_lost && holds_boundary(c, folder, *boundary)) {
                config_.log(log::Level::WARNING,
                            "Appended message found after a lost reply: not appended again");
                return;
            }
            // Only a broken connection leaves the outcome unknown, so just these two error kinds
            // set the flag. Both are rethrown, which leaves the decision to retry with run.
            try {
                c.append(folder, message, flags);
            } catch (const imap::ImapAbortError&) {
                reply_lost = true;
                throw;
            } catch (const OSError&) {
                reply_lost = true;
                throw;
            }
        });
}

bool ImapConnectionWrapper::holds_message(const std::string& folder, const std::string& message) {
    const auto boundary = top_level_boundary(message);
    // False here means that the message can't be identified, not that the folder was searched.
    if (!boundary) return false;
    return run("holds_message", arguments(quoted(folder), quoted(*boundary)),
               [&](imap::ImapProtocolClient& c) { return holds_boundary(c, folder, *boundary); });
}

// Works on the client directly because it is called from inside run; going through the wrapper's
// own select_folder and search would nest one retry loop in another. It leaves folder selected on
// the session.
bool ImapConnectionWrapper::holds_boundary(imap::ImapProtocolClient& c, const std::string& folder,
                                           const std::string& boundary) {
    // Cleared before the select: a failed SELECT leaves an IMAP session with no folder selected,
    // so keeping the old name would be wrong if the next line throws.
    selected_folder_.reset();
    c.select_folder(folder);
    selected_folder_ = folder;
    // IMAP's HEADER criterion matches a substring, so the bare boundary finds the message whatever
    // else its Content-Type holds and whether or not the value is quoted there.
    return !c.search({imap::Value::atom("HEADER"), imap::Value::atom("Content-Type"),
                      imap::Value::str(boundary)})
                .empty();
}

void ImapConnectionWrapper::copy(const std::vector<std::uint64_t>& uids,
                                 const std::string& folder) {
    // A COPY run twice leaves two copies in the target folder, so it may not be repeated blindly
    // after a lost reply.
    run(
        "copy", arguments(text_of(uids), quoted(folder)),
        [&](imap::ImapProtocolClient& c) { c.copy(uids, folder); }, Repeat::only_after_an_answer);
}

void ImapConnectionWrapper::move(const std::vector<std::uint64_t>& uids,
                                 const std::string& folder) {
    run("move", arguments(text_of(uids), quoted(folder)),
        [&](imap::ImapProtocolClient& c) { c.move(uids, folder); });
}

// Only the log text shortens a long uid list; the client receives the complete one.
void ImapConnectionWrapper::delete_messages(const std::vector<std::uint64_t>& uids) {
    run("delete_messages", arguments(text_of(uids)),
        [&](imap::ImapProtocolClient& c) { c.delete_messages(uids); });
}

void ImapConnectionWrapper::expunge(const std::vector<std::uint64_t>& uids) {
    run("expunge", arguments(text_of(uids)), [&](imap::ImapProtocolClient& c) { c.expunge(uids); });
}

// Adding a flag that is already set changes nothing, so unlike copy this needs no restricted
// repeat mode. The same goes for removing an absent flag in remove_flags.
void ImapConnectionWrapper::add_flags(const std::vector<std::uint64_t>& uids,
                                      const std::vector<std::string>& flags) {
    run("add_flags", arguments(text_of(uids), text_of(flags)),
        [&](imap::ImapProtocolClient& c) { c.add_flags(uids, flags); });
}

void ImapConnectionWrapper::remove_flags(const std::vector<std::uint64_t>& uids,
                                         const std::vector<std::string>& flags) {
    run("remove_flags", arguments(text_of(uids), text_of(flags)),
        [&](imap::ImapProtocolClient& c) { c.remove_flags(uids, flags); });
}

void ImapConnectionWrapper::noop() {
    run("noop", "()", [](imap::ImapProtocolClient& c) { c.noop(); });
}

std::optional<std::string> ImapConnectionWrapper::find_special_folder(
    const std::string& attribute) {
    ListedMark mark{listed_};
    return run("find_special_folder", arguments(quoted(attribute)),
               [&](imap::ImapProtocolClient& c) { return c.find_special_folder(attribute); });
}

}  // namespace orvelle::mail
