/*
 * Resolves account and folder names and passes the work to the Folder, adding the steps that span
 * several accounts or MIME parts. Lookups run connect_all first, so accounts are created on demand
 * and stay in ACCOUNTS until reset_accounts. GET_ACCOUNTS_LOCK covers the map and the creation of
 * accounts; folder work runs after its release, on shared pointers that outlive a reset. Message
 * texts take two stages: header records tell which parts exist, then one grouped call fetches
 * those wanted.
 */
#include "orvelle/server/mail/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "orvelle/ascii.hpp"
#include "orvelle/errors.hpp"
#include "orvelle/server/mail/outbox.hpp"
#include "orvelle/server/mail/threading.hpp"
#include "orvelle/settings/store.hpp"

namespace orvelle::mail {

// The map is ordered by name, so get_accounts lists accounts in name order whatever their order in
// the settings.
std::map<std::string, std::shared_ptr<Account>> ACCOUNTS;
// Not recursive: connect_all takes it itself, so a function that also reads the map must call
// connect_all first and lock afterwards, or it deadlocks.
std::mutex GET_ACCOUNTS_LOCK;

namespace {

PageMeta page_meta(const Folder& folder) {
    return PageMeta{folder.count(), folder.exists()};
}

// The folder without a search query, for work on messages that are already named by UID.
std::shared_ptr<Folder> plain_folder(Account& account, const std::string& folder_name) {
    return account.get_folder(folder_name);
}

}  // namespace

Json to_json(const PageMeta& meta) {
    Json out = Json::object();
    out["count"] = meta.count;
    out["exists"] = meta.exists;
    return out;
}

// "count" is the number of folders in the account, not of messages.
Json folder_meta_json(const AllFolders& all) {
    Json out = Json::object();
    for (const auto& entry : all.meta) {
        Json item = Json::object();
        item["count"] = entry.folders.size();
        item["folders"] = entry.folders;
        out[entry.account_name] = std::move(item);
    }
    return out;
}

// An empty result is {} only when the sync set new_emails_empty_map, otherwise []. Once there are
// records the reply is a list, whatever the flag says.
Json new_emails_json(const SyncResult& sync) {
    if (sync.new_emails_empty_map && sync.new_emails.empty()) return Json::object();
    Json out = Json::array();
    for (const auto& record : sync.new_emails) out.push_back(to_json(record));
    return out;
}

// A missing text or html is sent as null rather than left out. When two parts share a content id,
// the later one wins, since cid_to_part turns from a list of pairs into an object.
Json to_json(const EmailText& text) {
    Json out = Json::object();
    Json cids = Json::object();
    for (const auto& [cid, part] : text.cid_to_part) cids[cid] = part;
    out["cid_to_part"] = std::move(cids);
    out["text"] = text.text ? Json(*text.text) : Json(nullptr);
    out["html"] = text.html ? Json(*text.html) : Json(nullptr);
    return out;
}

// ---- accounts -------------------------------------------------------------------------------

void connect_all() {
    // Held until the new accounts are in the map, so two simultaneous first requests cannot both
    // create the same account; the second waits and then finds it.
    std::lock_guard<std::mutex> guard(GET_ACCOUNTS_LOCK);
    auto settings = settings::get_settings();
    std::vector<std::tuple<std::string, Json>> missing;
    auto accounts = settings->find("accounts");
    if (accounts != settings->end() && accounts->is_array()) {
        for (const auto& record : *accounts) {
            const std::string name = record.at("name").get<std::string>();
            // A name already in the map is skipped without comparing its record, so changed or
            // deleted settings have no effect on an existing account until reset_accounts.
            if (!ACCOUNTS.count(name)) missing.emplace_back(name, record);
        }
    }
    if (missing.empty()) return;
    // Accounts are built in parallel, each tuple supplying the lambda's arguments. The map is
    // untouched until this returns, so an exception from it leaves ACCOUNTS as it was and the next
    // call tries again.
    auto created =
        execute_threaded([](const std::string& name,
                            const Json& record) { return std::make_shared<Account>(name, record); },
                         missing);
    for (auto& account : created) {
        // Sends an earlier process left unfinished are finished in the background.
        start_outbox_recovery(account);
        // Must follow the recovery call, because it moves the pointer out of `account`. Reading
        // account->name in the same call works: std::move is only a cast, and the string lives in
        // the Account, not in the pointer.
        ACCOUNTS.emplace(account->name, std::move(account));
    }
}

// Returns a snapshot: the pointers are copied under the lock, so callers can iterate without
// holding it.
std::vector<std::shared_ptr<Account>> get_accounts() {
    connect_all();
    std::lock_guard<std::mutex> guard(GET_ACCOUNTS_LOCK);
    std::vector<std::shared_ptr<Account>> out;
    for (const auto& [name, account] : ACCOUNTS) out.push_back(account);
    return out;
}

// The settings are consulted before the lookup, so KeyError means that the name is neither in the
// map nor among the configured accounts.
std::shared_ptr<Account> get_account(const std::string& account_name) {
    connect_all();
    std::lock_guard<std::mutex> guard(GET_ACCOUNTS_LOCK);
    auto it = ACCOUNTS.find(account_name);
    if (it == ACCOUNTS.end()) throw KeyError(fmt::format("Unknown account: {}", account_name));
    return it->second;
}

// Drops only the map's share of each account; requests still using one keep it alive. The next
// lookup creates new accounts from the settings, which starts outbox recovery for them again.
void reset_accounts() {
    std::lock_guard<std::mutex> guard(GET_ACCOUNTS_LOCK);
    ACCOUNTS.clear();
}

// ---- folders, pages, syncs ------------------------------------------------------------------

AllFolders get_all_folders() {
    auto accounts = get_accounts();
    // One-element tuples, because execute_threaded takes its calls as tuples of arguments.
    std::vector<std::tuple<std::shared_ptr<Account>>> arguments;
    for (auto& account : accounts) arguments.emplace_back(account);
    auto listings = execute_threaded(
        [](const std::shared_ptr<Account>& account) {
            return FolderMetaEntry{account->name, account->get_folders()};
        },
        arguments);
    AllFolders all;
    std::set<std::string> names;
    for (auto& entry : listings) {
        // Merges the names before the next line moves the entry away. Accounts with {INBOX, Work}
        // and {INBOX, Sent} give INBOX, Sent, Work, while `meta` keeps each account's own list.
        names.insert(entry.folders.begin(), entry.folders.end());
        all.meta.push_back(std::move(entry));
    }
    all.folders.assign(names.begin(),
                       names.end());  // std::string compares bytes: code point order in UTF-8
    return all;
}

FolderEmails get_folder_emails(const std::string& account_name, const std::string& folder_name,
                               const std::optional<std::string>& query, bool reset,
                               std::optional<std::int64_t> batch_size) {
    auto account = get_account(account_name);
    auto folder = account->get_folder(folder_name, query);
    FolderEmails out;
    out.emails = folder->get_emails(reset, batch_size);
    // Taken after the page is loaded, so that it describes the folder as get_emails left it.
    out.meta = page_meta(*folder);
    return out;
}

FolderEmailsJson get_folder_emails_json(const std::string& account_name,
                                        const std::string& folder_name,
                                        const std::optional<std::string>& query, bool reset,
                                        std::optional<std::int64_t> batch_size) {
    auto account = get_account(account_name);
    auto folder = account->get_folder(folder_name, query);
    FolderEmailsJson out;
    out.emails = folder->get_emails_json(reset, batch_size);
    out.meta = page_meta(*folder);
    return out;
}

FolderSync sync_folder_emails(const std::string& account_name, const std::string& folder_name,
                              const std::optional<std::string>& query,
                              std::optional<std::int64_t> expected_uid_count,
                              const std::vector<std::uint64_t>& check_unread_uids) {
    auto account = get_account(account_name);
    auto folder = account->get_folder(folder_name, query);
    FolderSync out;
    out.sync = folder->sync_emails(expected_uid_count, check_unread_uids);
    // Read after the sync, not before, so that the count sent along with the new records is not
    // the one from before they arrived.
    out.meta = page_meta(*folder);
    return out;
}

// ---- texts and parts ------------------------------------------------------------------------

std::map<std::uint64_t, std::map<std::string, DecodedPart>> get_folder_email_parts(
    Account& account, const std::string& folder_name,
    const std::vector<std::pair<std::uint64_t, std::string>>& uid_parts,
    const std::map<std::uint64_t, EmailHeaders>& known) {
    // Turns (uid, part) pairs into one UID list per part number: (7, "1"), (8, "2"), (9, "1")
    // become "1": 7, 9 and "2": 8. `order` remembers the first appearance of each part, since the
    // map would sort them as text, with "10" before "2".
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::uint64_t>> groups;
    for (const auto& [uid, part] : uid_parts) {
        auto [it, inserted] = groups.try_emplace(part);
        if (inserted) order.push_back(part);
        it->second.push_back(uid);
    }
    std::map<std::uint64_t, std::map<std::string, DecodedPart>> out;
    // With nothing wanted, the folder is not even looked up.
    if (order.empty()) return out;
    auto folder = plain_folder(account, folder_name);
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> part_uids;
    part_uids.reserve(order.size());
    // Each part stands in `order` once, so its UID list can be moved out of `groups`.
    for (const auto& part : order) part_uids.emplace_back(part, std::move(groups.at(part)));
    // Turns the answer round, from part -> UID to UID -> part. A UID for which no data came back
    // gets no entry, so callers must use find rather than expect every UID they asked for.
    for (auto& [part, decoded] : folder->get_email_parts(part_uids, known))
        for (auto& [uid, data] : decoded) out[uid].emplace(part, std::move(data));
    return out;
}

std::vector<std::pair<std::uint64_t, EmailText>> get_folder_email_texts(
    const std::string& account_name, const std::string& folder_name,
    const std::vector<std::uint64_t>& uids) {
    auto account = get_account(account_name);
    auto folder = plain_folder(*account, folder_name);

    // All records with one cache read (and one header FETCH for what it lacks), read for
    // their parts and flags alone; the part fetches use them too instead of reading them again.
    std::map<std::uint64_t, EmailHeaders> records;
    for (auto& record : folder->get_email_parts_and_flags(uids))
        records.emplace(record.uid, std::move(record));

    std::map<std::uint64_t, EmailText> texts;
    std::vector<std::pair<std::uint64_t, std::string>> wanted;
    for (auto uid : uids) {
        auto it = records.find(uid);
        // One UID without a record fails the whole request, before any part is fetched.
        if (it == records.end())
            throw RuntimeError(fmt::format("No header record for UID {}", uid));
        const PartsMap& parts = it->second.parts;
        EmailText& text = texts[uid];
        // When `uids` names a message twice, texts[uid] is the entry filled earlier; clearing it
        // keeps its content ids from being listed twice.
        text.cid_to_part.clear();
        for (const auto& [number, part] : parts.parts)
            if (part.content_id && !part.content_id->empty())
                text.cid_to_part.emplace_back(*part.content_id, number);
        // A message with neither part adds nothing to `wanted`, so it is missing from `fetched`
        // and from the result, even if it has content ids.
        if (parts.html) wanted.emplace_back(uid, *parts.html);
        if (parts.plain) wanted.emplace_back(uid, *parts.plain);
    }

    auto fetched = get_folder_email_parts(*account, folder_name, wanted, records);

    std::vector<std::pair<std::uint64_t, EmailText>> out;
    // `fetched` is a map, which gives the ascending UID order and visits each UID once, so its
    // text can be moved out of `texts`. Every UID in it came from `wanted` and therefore has a
    // record.
    for (auto& [uid, data] : fetched) {
        const PartsMap& parts = records.at(uid).parts;
        EmailText text = std::move(texts.at(uid));
        if (parts.html) {
            auto html = data.find(*parts.html);
            if (html != data.end()) text.html = std::move(html->second.data);
        }
        if (parts.plain) {
            auto plain = data.find(*parts.plain);
            if (plain != data.end()) {
                // A part without a charset arrives as bytes: read them as UTF-8 first.
                std::string body = plain->second.is_text ? std::move(plain->second.data)
                                                         : decode_string(plain->second.data);
                text.text = markdownify(body);
            }
        }
        // A message with only one of its two parts returned is still listed, with the other left
        // as nullopt.
        out.emplace_back(uid, std::move(text));
    }
    return out;
}

// Has three outcomes short of success: an unknown UID raises, a part number the message lacks
// gives an EmailPart whose found() is false, and a known part whose data did not come back has a
// mime_type but no data.
EmailPart get_folder_email_part(const std::string& account_name, const std::string& folder_name,
                                std::uint64_t uid, const std::string& part) {
    auto account = get_account(account_name);
    auto folder = plain_folder(*account, folder_name);
    auto parts = folder->get_email_header_parts(uid);
    if (!parts) throw RuntimeError(fmt::format("No header record for UID {}", uid));
    const PartDescription* description = parts->find(part);
    EmailPart out;
    if (!description) return out;
    // MIME types are case-insensitive, so "IMAGE" and "PNG" become "image/png" and callers can
    // compare the text directly.
    out.mime_type = ascii_lower(description->type + "/" + description->subtype);
    auto fetched = get_folder_email_parts(*account, folder_name, {{uid, part}});
    auto message = fetched.find(uid);
    // Both lookups may miss, because the grouped fetch leaves out whatever was not returned.
    if (message != fetched.end()) {
        auto data = message->second.find(part);
        if (data != message->second.end()) out.data = std::move(data->second);
    }
    return out;
}

// ---- appending and actions ------------------------------------------------------------------

void append_folder_email(const std::string& account_name, const std::string& folder_name,
                         const std::string& email_message) {
    auto account = get_account(account_name);
    // The text is passed on unchanged, so it should be the as_string form of a message: the SMTP
    // form has already lost its Bcc header.
    plain_folder(*account, folder_name)->append_email_message(email_message);
}

// `uids` belong to folder_name and mean nothing in another folder; new_folder is handed over by
// name, without an account, so a move stays within this one.
void move_folder_emails(const std::string& account_name, const std::string& folder_name,
                        const std::vector<std::uint64_t>& uids, const std::string& new_folder) {
    auto account = get_account(account_name);
    plain_folder(*account, folder_name)->move_emails(uids, new_folder);
}

void copy_folder_emails(const std::string& account_name, const std::string& folder_name,
                        const std::vector<std::uint64_t>& uids, const std::string& new_folder) {
    auto account = get_account(account_name);
    plain_folder(*account, folder_name)->copy_emails(uids, new_folder);
}

// Returns nothing, as do the other actions here; a failure reaches the caller only as an
// exception.
void star_folder_emails(const std::string& account_name, const std::string& folder_name,
                        const std::vector<std::uint64_t>& uids) {
    auto account = get_account(account_name);
    plain_folder(*account, folder_name)->star_emails(uids);
}

void unstar_folder_emails(const std::string& account_name, const std::string& folder_name,
                          const std::vector<std::uint64_t>& uids) {
    auto account = get_account(account_name);
    plain_folder(*account, folder_name)->unstar_emails(uids);
}

}  // namespace orvelle::mail
