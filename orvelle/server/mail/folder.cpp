// The folder's UID list, pages, syncs and header records. Body parts and message actions
// live in folder_actions.cpp.
#include "orvelle/server/mail/folder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <thread>

#include "orvelle/platform/imap/bodystructure.hpp"
#include "orvelle/platform/imap/errors.hpp"
#include "orvelle/server/mail/fixes.hpp"
#include "orvelle/settings/store.hpp"

namespace orvelle::mail {

const std::vector<std::string> HEADER_FETCH_ITEMS = {
    "FLAGS",
    "ENVELOPE",
    "RFC822.SIZE",
    "BODYSTRUCTURE",
    "BODY.PEEK[1]<0.1024>",
    "BODY.PEEK[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)]",
};

namespace {

std::int64_t setting_int(const char* key, std::int64_t fallback) {
    Json value = settings::get_system_setting(key, fallback);
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
    return fallback;
}

std::int64_t batch_size_setting() {
    return setting_int("batch_size", 50);
}

// Today's local date minus `days`, as an IMAP date ("15-Dec-2026").
std::string imap_date_days_ago(std::int64_t days) {
    static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    local.tm_mday -= static_cast<int>(days);
    local.tm_hour = 12;  // away from daylight-saving edges
    local.tm_isdst = -1;
    std::mktime(&local);
    return fmt::format("{}-{}-{}", local.tm_mday, MONTHS[local.tm_mon], local.tm_year + 1900);
}

UidSet sorted_unique(std::vector<std::uint64_t> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

bool has_flag(const std::vector<std::string>& flags, const std::string& flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

}  // namespace

std::string format_uids(const std::vector<std::uint64_t>& uids) {
    return fmt::format("[{}]", fmt::join(uids, ", "));
}

// ---- construction ---------------------------------------------------------------------------

Folder::Folder(std::string name_, std::string alias_name_, FolderOwner& account_,
               std::optional<std::string> query_)
    : name(std::move(name_)),
      alias_name(std::move(alias_name_)),
      account(account_),
      query(std::move(query_)) {}

std::shared_ptr<Folder> Folder::create(std::string name, std::string alias_name,
                                       FolderOwner& account, std::optional<std::string> query) {
    std::shared_ptr<Folder> folder(
        new Folder(std::move(name), std::move(alias_name), account, std::move(query)));
    if (folder->is_search()) {
        // Runs inside the account's get_folder, whose lock is re-entrant.
        folder->cache = account.get_folder(folder->name)->cache;
    } else {
        folder->cache =
            std::make_shared<FolderCache>(account.name, folder->name, account.cache_key());
    }
    // A folder whose SELECT succeeds exists: a first UID list from the server answers the
    // existence check as well, and a new account pages on one session. (A LIST beside it
    // made the server log in a second session at the same time; on the paging session a
    // LIST makes every later SELECT of a large folder slow.) The LIST runs only where the
    // load could not tell: the list came from the cache, or the load failed, as the SELECT
    // of a missing folder does; a server that took no session at all fails the folder as
    // the check would. A folder that turns out missing keeps nothing of the load.
    bool selected = false;
    std::exception_ptr load_error;
    {
        auto lock = lock_class_method(*folder);
        folder->synced_mark_.reset();
        if (auto cached = folder->cached_email_uids()) {
            folder->set_email_uids(std::move(*cached));
        } else {
            try {
                folder->set_email_uids(folder->search_email_uids());
                selected = true;
            } catch (const ImapConnectFailed&) {
                throw;  // the check would wait for the same server again
            } catch (const ImapConnectionError&) {
                load_error = std::current_exception();
            } catch (const imap::ImapError&) {
                load_error = std::current_exception();
            }
        }
    }
    if (selected) {
        folder->mark_exists();
        return folder;
    }
    folder->check_exists();  // its errors end the construction
    if (!folder->exists()) {
        auto lock = lock_class_method(*folder);
        folder->set_email_uids({});
        return folder;
    }
    if (load_error) {
        try {
            std::rethrow_exception(load_error);
        } catch (const std::exception& error) {
            folder->log(log::Level::DEBUG,
                        std::string("Starting without message IDs: ") + error.what());
        }
    }
    return folder;
}

std::string Folder::to_string() const {
    return "Folder(" + account.name + "/" + name + ")";
}

void Folder::log(log::Level level, const std::string& message) const {
    if (!log::enabled(level)) return;
    log::write(level, "[" + to_string() + "]: " + message, __FILE__);
}

UidSet Folder::email_uids() {
    auto lock = lock_class_method(*this);
    return email_uids_;
}

std::set<std::uint64_t> Folder::seen_email_uids() {
    auto lock = lock_class_method(*this);
    return seen_email_uids_;
}

void Folder::set_email_uids(UidSet uids) {
    if (uids != email_uids_) given_prefix_ = 0;
    email_uids_ = std::move(uids);
    count_.store(email_uids_.size());
}

void Folder::mark_exists() {
    exists_.store(true);
}

bool Folder::check_exists() {
    bool found;
    {
        auto connection = account.get_imap_connection();
        found = connection->folder_exists(name);
    }
    exists_.store(found);
    return found;
}

ImapConnectionHandle Folder::get_connection() {
    return account.get_imap_connection(name);
}

// ---- UID list -------------------------------------------------------------------------------

UidSet Folder::get_email_uids(bool use_cache) {
    if (use_cache) {
        if (auto cached = cached_email_uids()) return std::move(*cached);
    }
    return search_email_uids();
}

std::optional<UidSet> Folder::cached_email_uids() {
    if (is_search()) return std::nullopt;
    auto cached = cache->get_uids();
    if (!cached || cached->empty()) return std::nullopt;
    log(log::Level::DEBUG, fmt::format("Loaded {} cached message IDs", cached->size()));
    return cached;
}

UidSet Folder::search_email_uids() {
    std::vector<imap::Value> criteria;
    if (is_search()) {
        const auto capabilities = account.get_capabilities();
        if (has_flag(capabilities, "X-GM-EXT-1")) {
            criteria = {imap::Value::atom("X-GM-RAW"), imap::Value::str(*query)};
        } else {
            criteria = {imap::Value::atom("OR"), imap::Value::atom("SUBJECT"),
                        imap::Value::str(*query), imap::Value::atom("BODY"),
                        imap::Value::str(*query)};
        }
    } else if (std::int64_t days = setting_int("sync_days", 0); days > 0) {
        criteria = {imap::Value::atom("SINCE"), imap::Value::atom(imap_date_days_ago(days))};
    } else {
        criteria = {imap::Value::atom("ALL")};
    }
    log(log::Level::DEBUG, "Fetching message IDs");
    std::vector<std::uint64_t> found;
    {
        auto connection = get_connection();
        found = connection->search(criteria);
    }
    UidSet uids = sorted_unique(std::move(found));
    log(log::Level::DEBUG, fmt::format("Fetched {} message UIDs", uids.size()));
    return uids;
}

void Folder::get_and_set_email_uids() {
    auto lock = lock_class_method(*this);
    synced_mark_.reset();  // the list no longer comes from the last sync
    set_email_uids(get_email_uids());
}

bool Folder::check_cache_validity() {
    std::int64_t remote;
    {
        // On the session that has the folder selected (the sync's SEARCH just ran there):
        // a STATUS of the selected folder costs well under a millisecond, while on a
        // session without it Dovecot re-reads a large folder's UID list.
        auto connection = get_connection();
        auto status = connection->folder_status(name, {"UIDVALIDITY"});
        auto it = status.find("UIDVALIDITY");
        if (it == status.end()) throw KeyError("UIDVALIDITY");
        remote = it->second;
    }
    return check_cache_validity(remote);
}

bool Folder::check_cache_validity(std::int64_t remote) {
    const auto local = cache->get_uid_validity();
    if (local && *local == remote) return true;
    if (local && *local != 0) {
        log::warning(
            fmt::format("Found invalid UIDVALIDITY (local={}, remote={})", *local, remote));
        cache->bust();
    }
    cache->set_uid_validity(remote);
    return false;
}

std::optional<Folder::ServerMark> Folder::read_server_mark() {
    if (is_search() || setting_int("sync_days", 0) > 0) return std::nullopt;
    if (!has_flag(account.get_capabilities(), "CONDSTORE")) return std::nullopt;
    std::map<std::string, std::int64_t> status;
    {
        auto connection = get_connection();
        status = connection->folder_status(name,
                                           {"UIDVALIDITY", "UIDNEXT", "MESSAGES", "HIGHESTMODSEQ"});
    }
    auto item = [&](const char* key) {
        auto it = status.find(key);
        if (it == status.end()) throw KeyError(key);
        return it->second;
    };
    ServerMark mark;
    mark.uid_validity = item("UIDVALIDITY");
    // A mailbox that cannot keep mod-sequences (RFC 7162 NOMODSEQ) reports none: no mark.
    auto modseq = status.find("HIGHESTMODSEQ");
    if (modseq == status.end() || modseq->second == 0) return std::nullopt;
    mark.highest_modseq = modseq->second;
    mark.uid_next = item("UIDNEXT");
    mark.messages = item("MESSAGES");
    return mark;
}

void Folder::cache_uids() {
    if (is_search()) return;
    cache->set_uids(email_uids_);
}

// ---- pages and syncs ------------------------------------------------------------------------

std::vector<std::uint64_t> Folder::next_page_uids(bool reset,
                                                  std::optional<std::int64_t> batch_size) {
    if (reset) {
        log(log::Level::DEBUG, "Resetting folder");
        seen_email_uids_.clear();
        given_prefix_ = 0;
    }
    std::int64_t size = batch_size && *batch_size > 0 ? *batch_size : batch_size_setting();
    std::vector<std::uint64_t> page;
    for (auto it = email_uids_.rbegin() +
                   static_cast<std::ptrdiff_t>(std::min(given_prefix_, email_uids_.size()));
         it != email_uids_.rend() && static_cast<std::int64_t>(page.size()) < size; ++it) {
        if (!seen_email_uids_.count(*it)) page.push_back(*it);
    }
    return page;
}

void Folder::note_given(const std::vector<std::uint64_t>& uids) {
    seen_email_uids_.insert(uids.begin(), uids.end());
    while (given_prefix_ < email_uids_.size() &&
           seen_email_uids_.count(email_uids_[email_uids_.size() - 1 - given_prefix_]))
        ++given_prefix_;
}

std::vector<std::string> Folder::get_emails_json(bool reset,
                                                 std::optional<std::int64_t> batch_size) {
    auto lock = lock_class_method(*this);
    if (!exists_.load()) return {};
    auto page = next_page_uids(reset, batch_size);
    if (page.empty()) return {};
    // The order is get_email_headers' own: cached records as asked, then the fetched ones.
    std::vector<std::string> texts;
    texts.reserve(page.size());
    auto cached = cache->batch_get_header_texts(page);
    std::vector<std::uint64_t> to_fetch;
    for (auto uid : page) {
        auto it = cached.find(uid);
        if (it != cached.end()) {
            texts.push_back(std::move(it->second));
            cached.erase(it);
        } else {
            to_fetch.push_back(uid);
        }
    }
    log(log::Level::DEBUG, fmt::format("Fetching {} message headers (+{} from cached)",
                                       to_fetch.size(), texts.size()));
    if (!to_fetch.empty()) fetch_email_headers(to_fetch, &texts);
    note_given(page);
    return texts;
}

SyncResult Folder::sync_emails(std::optional<std::int64_t> expected_uid_count,
                               const std::vector<std::uint64_t>& check_unread_uids) {
    auto lock = lock_class_method(*this);
    SyncResult result;
    if (!exists_.load() && !check_exists()) return result;

    // With CONDSTORE one STATUS tells whether anything changed since the last full sync:
    // arrivals raise UIDNEXT, expunges lower MESSAGES (or, beside arrivals, raise UIDNEXT),
    // and every flag change raises HIGHESTMODSEQ. It is taken before the SEARCH, so a change
    // between the two leaves a mark older than the UIDs and only costs the next sync its
    // full path. The cached UIDVALIDITY must still match, or emptying the cache since would
    // make the full path start the folder over.
    const auto mark = read_server_mark();
    if (mark && synced_mark_ == mark && cache->get_uid_validity() == mark->uid_validity)
        return sync_unchanged(check_unread_uids);
    synced_mark_.reset();
    synced_seen_.clear();

    UidSet server_uids = get_email_uids(false);
    const bool valid = mark ? check_cache_validity(mark->uid_validity) : check_cache_validity();

    std::vector<std::uint64_t> new_uids;  // highest first
    std::vector<std::uint64_t> deleted;
    bool changed;
    if (valid) {
        std::set_difference(server_uids.rbegin(), server_uids.rend(), email_uids_.rbegin(),
                            email_uids_.rend(), std::back_inserter(new_uids), std::greater<>());
        std::set_difference(email_uids_.begin(), email_uids_.end(), server_uids.begin(),
                            server_uids.end(), std::back_inserter(deleted));
        changed = !new_uids.empty() || !deleted.empty();
    } else {
        changed = true;
        deleted = email_uids_;
        const auto limit =
            static_cast<std::size_t>(std::max<std::int64_t>(batch_size_setting(), 0));
        for (auto it = server_uids.rbegin(); it != server_uids.rend() && new_uids.size() < limit;
             ++it)
            new_uids.push_back(*it);
    }

    set_email_uids(std::move(server_uids));
    if (changed) cache_uids();
    cache->batch_delete_headers(deleted);

    if (expected_uid_count && *expected_uid_count != 0)
        new_uids = fix_missing_uids(*expected_uid_count, std::move(new_uids));

    log(log::Level::DEBUG,
        fmt::format("Fetched {} new/{} deleted message IDs", new_uids.size(), deleted.size()));

    if (!new_uids.empty()) {
        result.new_emails = get_email_headers(new_uids);
        note_given(new_uids);
    } else {
        result.new_emails_empty_map = true;
    }

    if (!check_unread_uids.empty()) {
        std::vector<std::uint64_t> to_check;
        for (auto uid : check_unread_uids)
            if (std::binary_search(email_uids_.begin(), email_uids_.end(), uid))
                to_check.push_back(uid);
        log(log::Level::DEBUG, fmt::format("Fetching flags for {} emails", to_check.size()));
        for (auto [uid, seen] : fetch_seen(to_check)) {
            if (seen) result.read_uids.push_back(uid);
            if (mark) synced_seen_[uid] = seen;
        }
        cache->add_flag(result.read_uids, SEEN_FLAG);
    }
    result.deleted_uids = std::move(deleted);
    synced_mark_ = mark;
    return result;
}

SyncResult Folder::sync_unchanged(const std::vector<std::uint64_t>& check_unread_uids) {
    // What the full path answers for a folder whose UIDs, UIDVALIDITY and flags are as it
    // last found them: nothing new (the expected count completes no empty list), nothing
    // deleted, nothing written but the \Seen flags of cached records, and the read UIDs among
    // those asked about, in the order of a FETCH response (by UID).
    log(log::Level::DEBUG, "Fetched 0 new/0 deleted message IDs");
    SyncResult result;
    result.new_emails_empty_map = true;
    if (check_unread_uids.empty()) return result;

    std::vector<std::uint64_t> to_check;
    std::vector<std::uint64_t> unknown;
    for (auto uid : check_unread_uids) {
        if (!std::binary_search(email_uids_.begin(), email_uids_.end(), uid)) continue;
        to_check.push_back(uid);
        if (!synced_seen_.count(uid)) unknown.push_back(uid);
    }
    log(log::Level::DEBUG, fmt::format("Fetching flags for {} emails", to_check.size()));
    // UIDs not asked about since the mark was taken: their flags are fetched once. A change
    // since the STATUS moves the mark, so what is learnt here never outlives it.
    if (!unknown.empty())
        for (auto [uid, seen] : fetch_seen(unknown)) synced_seen_[uid] = seen;

    std::sort(to_check.begin(), to_check.end());
    to_check.erase(std::unique(to_check.begin(), to_check.end()), to_check.end());
    for (auto uid : to_check) {
        auto it = synced_seen_.find(uid);
        if (it != synced_seen_.end() && it->second) result.read_uids.push_back(uid);
    }
    cache->add_flag(result.read_uids, SEEN_FLAG);
    return result;
}

// ---- header records -------------------------------------------------------------------------

std::vector<EmailHeaders> Folder::get_email_headers(const std::vector<std::uint64_t>& email_uids) {
    return records_of(email_uids, cache->batch_get_headers(email_uids));
}

std::vector<EmailHeaders> Folder::get_email_parts_and_flags(
    const std::vector<std::uint64_t>& email_uids) {
    return records_of(email_uids, cache->batch_get_parts_and_flags(email_uids));
}

std::vector<EmailHeaders> Folder::records_of(const std::vector<std::uint64_t>& email_uids,
                                             std::map<std::uint64_t, EmailHeaders> cached) {
    std::vector<EmailHeaders> result;
    result.reserve(email_uids.size());
    std::vector<std::uint64_t> to_fetch;
    for (auto uid : email_uids) {
        auto it = cached.find(uid);
        if (it != cached.end()) {
            result.push_back(std::move(it->second));
            cached.erase(it);  // a UID asked for twice is fetched, not copied
        } else {
            to_fetch.push_back(uid);
        }
    }
    log(log::Level::DEBUG, fmt::format("Fetching {} message headers (+{} from cached)",
                                       to_fetch.size(), result.size()));
    if (to_fetch.empty()) return result;
    for (auto& record : fetch_email_headers(to_fetch)) result.push_back(std::move(record));
    return result;
}

std::vector<EmailHeaders> Folder::fetch_email_headers(std::vector<std::uint64_t> to_fetch,
                                                      std::vector<std::string>* reply_texts) {
    std::vector<EmailHeaders> result;
    imap::FetchResult response;
    {
        auto connection = get_connection();
        response = connection->fetch(to_fetch, HEADER_FETCH_ITEMS);
        to_fetch = without_gone_uids(*connection, to_fetch, response);
    }
    // Contacts are saved after the connection went back: saving takes the contacts lock,
    // and no lock is waited for while a connection is held.
    response = keep_requested_uids(to_fetch, fix_email_uids(to_fetch, std::move(response)));
    const bool save_contacts = alias_name != "spam" && alias_name != "trash";
    const FolderNames names{name, alias_name};
    std::vector<ContactTuple> harvest;
    // Each record is serialized once: the cache's form is the reply's, after its marker.
    std::vector<std::pair<std::uint64_t, std::string>> rows;
    rows.reserve(response.size());
    result.reserve(response.size());
    for (const auto& [uid, items] : response) {
        EmailHeaders record =
            make_email_headers(account.name, names, uid, items, save_contacts ? &harvest : nullptr);
        std::string data = serialize_headers(record);
        if (reply_texts) {
            auto text = header_reply_text(data);
            reply_texts->push_back(text ? std::move(*text) : dump_json(to_json(record)));
        }
        rows.emplace_back(uid, std::move(data));
        result.push_back(std::move(record));
    }
    if (!harvest.empty()) add_contacts(harvest);
    cache->batch_set_header_data(rows);
    return result;
}

std::vector<std::uint64_t> Folder::without_gone_uids(ImapConnectionWrapper& connection,
                                                     const std::vector<std::uint64_t>& requested,
                                                     const imap::FetchResult& response) {
    std::vector<std::uint64_t> unanswered;
    for (auto uid : requested)
        if (!response.count(uid)) unanswered.push_back(uid);
    if (unanswered.empty()) return requested;
    const auto found =
        connection.search({imap::Value::atom("UID"),
                           imap::Value::atom(fmt::format("{}", fmt::join(unanswered, ",")))});
    const std::set<std::uint64_t> present(found.begin(), found.end());
    std::vector<std::uint64_t> kept;
    std::vector<std::uint64_t> gone;
    for (auto uid : requested)
        (response.count(uid) || present.count(uid) ? kept : gone).push_back(uid);
    if (!gone.empty())
        log(log::Level::DEBUG, fmt::format("Left out {} messages gone from the server: {}",
                                           gone.size(), format_uids(gone)));
    return kept;
}

std::optional<PartsMap> Folder::get_email_header_parts(std::uint64_t uid) {
    auto records = get_email_parts_and_flags({uid});
    if (records.empty()) return std::nullopt;
    return std::move(records.front().parts);
}

std::vector<std::pair<std::uint64_t, bool>> Folder::fetch_seen(
    const std::vector<std::uint64_t>& email_uids) {
    std::vector<std::pair<std::uint64_t, bool>> states;
    if (email_uids.empty()) return states;
    imap::FetchResult response;
    {
        auto connection = get_connection();
        response = connection->fetch(email_uids, {"FLAGS"});
    }
    // Only the UIDs asked about: another session's flag change reported during the FETCH
    // would otherwise turn up among the read UIDs.
    response = keep_requested_uids(email_uids, std::move(response));
    for (const auto& [uid, items] : response) {
        auto flags = items.find("FLAGS");
        if (flags == items.end() || !flags->second.is_list()) continue;
        bool seen = false;
        for (const auto& flag : flags->second.list)
            if (flag.has_text() && flag.text == SEEN_FLAG) seen = true;
        states.emplace_back(uid, seen);
    }
    return states;
}

}  // namespace orvelle::mail
