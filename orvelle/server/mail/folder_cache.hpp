// The folder cache in folders.db: per account key and server folder, the UIDVALIDITY, the
// UID set and the header record of every message fetched so far. Everything in it can be
// fetched again from the server, so emptying it only costs time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/log.hpp"
#include "orvelle/server/mail/folder_cache_records.hpp"
#include "orvelle/server/mail/message.hpp"
#include "orvelle/server/mail/threading.hpp"

namespace SQLite {
class Database;
}

namespace orvelle::mail {

// One row of folder_cache_item.
struct FolderCacheItem {
    std::int64_t id = 0;
    std::string account_name;  // the cache account key "{username}@{host}"
    std::string folder_name;
    std::optional<std::string> uid_validity;
    std::optional<std::string> uids;
    // "{account_name}/{folder_name}"
    std::string to_string() const { return account_name + "/" + folder_name; }
};

// One row of folder_header_cache_item.
struct FolderHeaderCacheItem {
    std::int64_t id = 0;
    std::uint64_t uid = 0;
    std::string data;
    std::int64_t folder_id = 0;
};

// Creates both tables and the uid index when missing (start-up).
void create_folder_cache_tables();

class FolderCache : public LockedObject {
  public:
    // `name` is "{account}/{folder}" with the account's name; `cache_key` the account's
    // "{username}@{host}".
    FolderCache(std::string account_name, std::string folder_name, std::string cache_key);

    const std::string account_name;
    const std::string folder_name;
    const std::string name;
    const std::string cache_key;

    // "FolderCache({name})"
    std::string to_string() const { return "FolderCache(" + name + ")"; }
    void log(log::Level level, const std::string& message) const;

    FolderCacheItem get_folder_cache_item();
    void bust();

    void set_uid_validity(std::int64_t uid_validity);
    std::optional<std::int64_t> get_uid_validity();
    void set_uids(const UidSet& uids);
    std::optional<UidSet> get_uids();

    void set_headers(std::uint64_t uid, const EmailHeaders& headers);
    std::optional<FolderHeaderCacheItem> get_header_cache_item(std::uint64_t uid);
    void delete_headers(std::uint64_t uid);
    // delete_headers for many UIDs in one transaction (the deletions of a sync).
    void batch_delete_headers(const std::vector<std::uint64_t>& uids);
    std::optional<EmailHeaders> get_headers(std::uint64_t uid);

    std::map<std::uint64_t, FolderHeaderCacheItem> batch_get_header_items(
        const std::vector<std::uint64_t>& uids);
    std::map<std::uint64_t, EmailHeaders> batch_get_headers(const std::vector<std::uint64_t>& uids);
    // batch_get_headers through read_parts_and_flags.
    std::map<std::uint64_t, EmailHeaders> batch_get_parts_and_flags(
        const std::vector<std::uint64_t>& uids);
    // The reply texts (header_reply_text) of the readable records among `uids`.
    std::map<std::uint64_t, std::string> batch_get_header_texts(
        const std::vector<std::uint64_t>& uids);
    void batch_set_headers(const std::map<std::uint64_t, EmailHeaders>& uid_to_headers);
    // batch_set_headers for records already serialized (serialize_headers), one row per UID.
    void batch_set_header_data(const std::vector<std::pair<std::uint64_t, std::string>>& rows);

    // Adds `flag` to the end of the flags of the cached records of `uids` that lack it, or
    // removes its first occurrence from those that hold it. Each record is read and written
    // inside one write transaction, so a flag that another request wrote after the caller
    // read its copy is kept. UIDs without a (readable) record are left alone.
    void add_flag(const std::vector<std::uint64_t>& uids, const std::string& flag);
    void remove_flag(const std::vector<std::uint64_t>& uids, const std::string& flag);

  private:
    void change_flag(const std::vector<std::uint64_t>& uids, const std::string& flag, bool add);

    // Find-or-create of the folder row on `db`, giving its id. Write operations call it
    // inside their BEGIN IMMEDIATE, which already serialises every writer, so only the
    // stand-alone look-up (get_folder_cache_item) takes the object lock; taking it inside a
    // write transaction could wait on a reader that waits for the database. The writers
    // need nothing else of the row, whose UID list runs to megabytes on a large folder
    // (about 7 MB at a million messages).
    std::int64_t folder_id(SQLite::Database& db);
    // The whole row, found or made as folder_id does.
    FolderCacheItem folder_row(SQLite::Database& db);
};

// Deletes every folder row and with them every header row (when the cache is switched on).
void bust_all_caches();

// Writes each folder row in one transaction (insert, or update by id).
void save_cache_items(const std::vector<FolderCacheItem>& rows);
// Deletes each folder row (and its header rows) in one transaction.
void delete_cache_items(const std::vector<FolderCacheItem>& rows);

}  // namespace orvelle::mail
