/*
 * Stores each mail folder's UID validity, UID list and serialized header records in SQLite, so
 * that they can be read back without asking the mail server. One table holds a row per cache key
 * and folder name, and a second holds the header records, tied to that row by its id. The
 * FolderCache setters, deletes and flag changes run in a write transaction and first resolve the
 * row through folder_id, which makes it when absent. Header lookups join the two tables instead,
 * so an unknown folder simply yields nothing. create_folder_cache_tables has to run before the
 * rest, since the statements expect both tables.
 */
#include "orvelle/server/mail/folder_cache.hpp"

#include <fmt/format.h>

#include <charconv>

#include "orvelle/server/mail/database.hpp"
#include "orvelle/settings/constants.hpp"

namespace orvelle::mail {

namespace {

const std::string& db_path() {
    return constants::env().FOLDER_CACHE_DB_FILE;
}

// This thread's connection to folders.db. The cache holds nothing the server cannot give
// again, so in WAL mode its commits need not wait for the disk (synchronous=NORMAL keeps
// the file consistent and only risks the last commits on a power cut).
SQLite::Database& cache_db() {
    return database_connection(db_path(),
                               [](SQLite::Database& db) { db.exec("PRAGMA synchronous=NORMAL"); });
}

// Runs `fn` with this thread's connection inside one write transaction. What `fn` reads there and
// then writes back, as change_flag does, cannot be overtaken by another writer in between.
template <class Function>
auto cache_write(Function&& fn) {
    return write_transaction(cache_db(), std::forward<Function>(fn));
}

// "[1,2,3]" for json_each: one statement however many UIDs a batch holds.
std::string uid_array(const std::vector<std::uint64_t>& uids) {
    // UIDs 7 and 9 give "[7,9]", and no UIDs give "[]", from which json_each yields no rows. Only
    // digits and commas are added, so nothing needs escaping.
    std::string out = "[";
    for (std::size_t i = 0; i < uids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(uids[i]);
    }
    out += ']';
    return out;
}

// Keeps SQL NULL apart from empty text. get_uids relies on this, because an empty text is a stored
// empty set and NULL means that nothing was stored.
std::optional<std::string> optional_column(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// Runs `fn` without opening a transaction and turns SQLite errors into the database error the
// callers expect. No return follows the catch block, so raise_database_error must always throw.
template <class Function>
auto read(Function&& fn) {
    try {
        return fn(cache_db());
    } catch (const SQLite::Exception& error) {
        raise_database_error(error);
    }
}

// Binds the bytes with an explicit length, so zero bytes inside a record survive. A BLOB stays a
// BLOB in a column declared TEXT, because SQLite's type affinity does not convert it, and
// getString reads it back by its length.
void bind_blob(SQLite::Statement& statement, int index, const std::string& bytes) {
    statement.bind(index, static_cast<const void*>(bytes.data()), static_cast<int>(bytes.size()));
}

// A second write for the same UID and folder replaces only `data`, so the row keeps its id. INSERT
// OR REPLACE would delete the row and add a new one instead.
constexpr const char* UPSERT_HEADERS =
    "INSERT INTO folder_header_cache_item (uid, data, folder_id) VALUES (?, ?, ?) "
    "ON CONFLICT (uid, folder_id) DO UPDATE SET data = excluded.data";

}  // namespace

// ---- tables -------------------------------------------------------------------------------

void create_folder_cache_tables() {
    // The journal mode cannot be switched to or from WAL inside a transaction, so this runs on its
    // own ahead of the cache_write below.
    try {
        SQLite::Database& db = cache_db();
        // Page reads keep going while a sync or a text request writes.
        db.exec("PRAGMA journal_mode=WAL");
    } catch (const SQLite::Exception& error) {
        raise_database_error(error);
    }
    cache_write([](SQLite::Database& db) {
        // The UNIQUE pair lets folder_id use INSERT OR IGNORE and also serves as the index for
        // looking a folder up. uid_validity and uids may be NULL, which is how a new row looks
        // until a sync stores them.
        db.exec(
            "CREATE TABLE IF NOT EXISTS folder_cache_item ("
            "id INTEGER NOT NULL PRIMARY KEY, "
            "account_name VARCHAR(300) NOT NULL, "
            "folder_name VARCHAR(300) NOT NULL, "
            "uid_validity VARCHAR(300), "
            "uids TEXT, "
            "UNIQUE (account_name, folder_name))");
        // A UID is unique only within its folder, hence the pair in UNIQUE, which is also the
        // conflict target of UPSERT_HEADERS. SQLite carries out the cascade only on connections
        // with foreign key enforcement on, and bust and bust_all_caches depend on it to remove the
        // header records.
        db.exec(
            "CREATE TABLE IF NOT EXISTS folder_header_cache_item ("
            "id INTEGER NOT NULL PRIMARY KEY, "
            "uid INTEGER NOT NULL, "
            "data TEXT NOT NULL, "
            "folder_id INTEGER NOT NULL REFERENCES folder_cache_item (id) ON DELETE CASCADE, "
            "UNIQUE (uid, folder_id))");
        db.exec(
            "CREATE INDEX IF NOT EXISTS ix_folder_header_cache_item_uid "
            "ON folder_header_cache_item (uid)");
    });
}

// ---- FolderCache --------------------------------------------------------------------------

FolderCache::FolderCache(std::string account_name_, std::string folder_name_,
                         std::string cache_key_)
    : account_name(std::move(account_name_)),
      folder_name(std::move(folder_name_)),
      name(account_name + "/" + folder_name),
      cache_key(std::move(cache_key_)) {}

// The level is tested before the prefix is put together, but the caller's message has been built
// by then. Callers with a costly message therefore test the level themselves.
void FolderCache::log(log::Level level, const std::string& message) const {
    if (!log::enabled(level)) return;
    log::write(level, "[" + to_string() + "]: " + message, __FILE__);
}

// Returns the id of this folder's row and makes the row when it is absent. It works on the
// connection it is given, so inside cache_write the lookup, the insert and the caller's own
// statement share one transaction. Deletes call it too, so even they can leave a new, empty folder
// row behind.
std::int64_t FolderCache::folder_id(SQLite::Database& db) {
    auto select = [&]() -> std::optional<std::int64_t> {
        SQLite::Statement query(
            db, "SELECT id FROM folder_cache_item WHERE account_name = ? AND folder_name = ?");
        // The account_name column holds the cache key, not the member account_name. Accounts that
        // share a key therefore share their rows, and every query on this table has to bind the
        // same value.
        query.bind(1, cache_key);
        query.bind(2, folder_name);
        if (!query.executeStep()) return std::nullopt;
        return query.getColumn(0).getInt64();
    };
    if (auto id = select()) return *id;
    // Two accounts with one cache key have two FolderCache objects and two locks, so the
    // insert tolerates a row that another object made in the meantime.
    SQLite::Statement insert(
        db, "INSERT OR IGNORE INTO folder_cache_item (account_name, folder_name) VALUES (?, ?)");
    insert.bind(1, cache_key);
    insert.bind(2, folder_name);
    insert.exec();
    // The id is selected again rather than taken from the last insert, because an ignored insert
    // adds no row and so sets no new last id.
    if (auto id = select()) return *id;
    throw DatabaseError("folder cache row vanished while it was made: " + cache_key + "/" +
                        folder_name);
}

// Reads the whole row, including the UID list, which can be long. Callers that need just one small
// column or the id use a narrower query.
FolderCacheItem FolderCache::folder_row(SQLite::Database& db) {
    auto select = [&]() -> std::optional<FolderCacheItem> {
        SQLite::Statement query(
            db,
            "SELECT id, account_name, folder_name, uid_validity, uids "
            "FROM folder_cache_item WHERE account_name = ? AND folder_name = ?");
        query.bind(1, cache_key);
        query.bind(2, folder_name);
        if (!query.executeStep()) return std::nullopt;
        FolderCacheItem row;
        row.id = query.getColumn(0).getInt64();
        row.account_name = query.getColumn(1).getString();
        row.folder_name = query.getColumn(2).getString();
        row.uid_validity = optional_column(query.getColumn(3));
        row.uids = optional_column(query.getColumn(4));
        return row;
    };
    if (auto row = select()) return *row;
    // Called only to make the row; the second select then returns it with uid_validity and uids
    // still null.
    folder_id(db);
    if (auto row = select()) return *row;
    throw DatabaseError("folder cache row vanished while it was made: " + cache_key + "/" +
                        folder_name);
}

// Holds this object's lock during the read, because folder_row may insert the missing row here,
// outside cache_write. get_uids comes through here as well, so asking for the UIDs of an unknown
// folder creates its row.
FolderCacheItem FolderCache::get_folder_cache_item() {
    auto lock = lock_class_method(*this);
    return read([&](SQLite::Database& db) { return folder_row(db); });
}

// Drops the folder row, and the cascade takes its header records along. Afterwards
// get_uid_validity and get_uids both answer with nothing, as for a folder never cached. The
// getters and setters do not look at CACHE_ENABLED; only the busting functions do.
void FolderCache::bust() {
    if (!constants::env().CACHE_ENABLED) return;
    log(log::Level::WARNING, "busting the cache!");
    cache_write([&](SQLite::Database& db) {
        // For a folder without a row this makes one, which the next statement deletes again in the
        // same transaction.
        const std::int64_t folder = folder_id(db);
        SQLite::Statement del(db, "DELETE FROM folder_cache_item WHERE id = ?");
        del.bind(1, folder);
        del.exec();
    });
}

// Changes this one column only. The UID list and header records stay, so a caller that finds a
// different validity has to bust the cache first: UIDs from before the change may name other
// messages.
void FolderCache::set_uid_validity(std::int64_t uid_validity) {
    log(log::Level::DEBUG, fmt::format("Save UID validity: {}", uid_validity));
    cache_write([&](SQLite::Database& db) {
        const std::int64_t folder = folder_id(db);
        SQLite::Statement update(db, "UPDATE folder_cache_item SET uid_validity = ? WHERE id = ?");
        update.bind(1, std::to_string(uid_validity));
        update.bind(2, folder);
        update.exec();
    });
}

// Gives nothing when the row is missing, the column is NULL or empty, or the text is not a whole
// number. The caller cannot tell these apart. Unlike get_uids it never creates the row.
std::optional<std::int64_t> FolderCache::get_uid_validity() {
    // Every sync asks: the row's UID list is left where it is.
    const std::optional<std::string> stored =
        read([&](SQLite::Database& db) -> std::optional<std::string> {
            SQLite::Statement query(db,
                                    "SELECT uid_validity FROM folder_cache_item WHERE account_name "
                                    "= ? AND folder_name = ?");
            query.bind(1, cache_key);
            query.bind(2, folder_name);
            if (!query.executeStep()) return std::nullopt;
            return optional_column(query.getColumn(0));
        });
    if (!stored || stored->empty()) return std::nullopt;
    std::int64_t value = 0;
    const std::string& text = *stored;
    // from_chars stops at the first character that does not fit, so the end is compared as well:
    // "12" gives 12, while "12x" stops at the x and counts as not stored. A number too large for
    // 64 bits sets the error.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void FolderCache::set_uids(const UidSet& uids) {
    log(log::Level::DEBUG, fmt::format("Saving {} UIDs", uids.size()));
    // Serialized before the transaction starts, so that other writers are not kept waiting while a
    // long list is turned into text.
    const std::string text = serialize_uids(uids);
    cache_write([&](SQLite::Database& db) {
        const std::int64_t folder = folder_id(db);
        SQLite::Statement update(db, "UPDATE folder_cache_item SET uids = ? WHERE id = ?");
        update.bind(1, text);
        update.bind(2, folder);
        update.exec();
    });
}

// Returns null both when no list was ever stored and when the stored text cannot be read, so
// either way the caller has to get the UIDs from elsewhere. A stored empty set comes back as a set
// without members.
std::optional<UidSet> FolderCache::get_uids() {
    FolderCacheItem row = get_folder_cache_item();
    // An empty set is stored as the empty text; only null means "never stored".
    if (!row.uids) return std::nullopt;
    auto uids = deserialize_uids(*row.uids);
    if (!uids) log(log::Level::WARNING, "Unreadable cached UID set, ignored");
    return uids;
}

void FolderCache::set_headers(std::uint64_t uid, const EmailHeaders& headers) {
    // The level is tested here because the arguments, with the whole record dumped as JSON, would
    // otherwise be built even when the line is not logged.
    if (log::enabled(log::Level::DEBUG))
        log(log::Level::DEBUG,
            fmt::format("Set headers for UID {}: {}", uid, dump_json(to_json(headers))));
    const std::string data = serialize_headers(headers);
    cache_write([&](SQLite::Database& db) {
        const std::int64_t folder = folder_id(db);
        SQLite::Statement upsert(db, UPSERT_HEADERS);
        // SQLite integers are signed 64-bit, hence the cast. IMAP UIDs are 32-bit numbers, so none
        // of them turns negative.
        upsert.bind(1, static_cast<std::int64_t>(uid));
        bind_blob(upsert, 2, data);
        upsert.bind(3, folder);
        upsert.exec();
    });
}

// Joins the folder row instead of calling folder_id, so a lookup writes nothing. An unknown folder
// and an unknown UID both give null.
std::optional<FolderHeaderCacheItem> FolderCache::get_header_cache_item(std::uint64_t uid) {
    return read([&](SQLite::Database& db) -> std::optional<FolderHeaderCacheItem> {
        SQLite::Statement query(
            db,
            "SELECT h.id, h.uid, h.data, h.folder_id FROM folder_header_cache_item h "
            "JOIN folder_cache_item f ON f.id = h.folder_id "
            "WHERE f.account_name = ? AND f.folder_name = ? AND h.uid = ?");
        query.bind(1, cache_key);
        query.bind(2, folder_name);
        query.bind(3, static_cast<std::int64_t>(uid));
        if (!query.executeStep()) return std::nullopt;
        return FolderHeaderCacheItem{query.getColumn(0).getInt64(),
                                     static_cast<std::uint64_t>(query.getColumn(1).getInt64()),
                                     query.getColumn(2).getString(), query.getColumn(3).getInt64()};
    });
}

void FolderCache::delete_headers(std::uint64_t uid) {
    cache_write([&](SQLite::Database& db) {
        const std::int64_t folder = folder_id(db);
        SQLite::Statement del(
            db, "DELETE FROM folder_header_cache_item WHERE folder_id = ? AND uid = ?");
        del.bind(1, folder);
        del.bind(2, static_cast<std::int64_t>(uid));
        del.exec();
    });
}

void FolderCache::batch_delete_headers(const std::vector<std::uint64_t>& uids) {
    // Returns before the transaction, so an empty batch neither takes the write lock nor creates a
    // folder row.
    if (uids.empty()) return;
    const std::string array = uid_array(uids);
    cache_write([&](SQLite::Database& db) {
        const std::int64_t folder = folder_id(db);
        SQLite::Statement del(db,
                              "DELETE FROM folder_header_cache_item "
                              "WHERE folder_id = ? AND uid IN (SELECT value FROM json_each(?))");
        del.bind(1, folder);
        del.bind(2, array);
        del.exec();
    });
}

// Null means that there is no record or that the stored one does not read back; both count as a
// miss.
std::optional<EmailHeaders> FolderCache::get_headers(std::uint64_t uid) {
    auto item = get_header_cache_item(uid);
    if (!item) return std::nullopt;
    return deserialize_headers(item->data);
}

// Fetches the raw rows for the three batch getters below. UIDs without a record are missing from
// the result, a UID asked for twice appears once, and the map is ordered by UID, so a caller that
// needs the requested order has to restore it.
std::map<std::uint64_t, FolderHeaderCacheItem> FolderCache::batch_get_header_items(
    const std::vector<std::uint64_t>& uids) {
    std::map<std::uint64_t, FolderHeaderCacheItem> out;
    if (uids.empty()) return out;
    // The folder row is joined, not read first: its UID list is no part of a page.
    return read([&](SQLite::Database& db) {
        // Every page and texts request runs it: prepared once per thread connection.
        CachedStatement query(
            db,
            "SELECT h.id, h.uid, h.data, h.folder_id FROM folder_header_cache_item h "
            "JOIN folder_cache_item f ON h.folder_id = f.id "
            "WHERE f.account_name = ? AND f.folder_name = ? "
            "AND h.uid IN (SELECT value FROM json_each(?))");
        query->bind(1, cache_key);
        query->bind(2, folder_name);
        // The whole batch is one parameter, so the SQL text is the same for 1 or 500 UIDs. That is
        // what lets the prepared statement be reused, and it keeps clear of SQLite's limit on the
        // number of parameters.
        query->bind(3, uid_array(uids));
        while (query->executeStep()) {
            FolderHeaderCacheItem item{query->getColumn(0).getInt64(),
                                       static_cast<std::uint64_t>(query->getColumn(1).getInt64()),
                                       query->getColumn(2).getString(),
                                       query->getColumn(3).getInt64()};
            out.emplace(item.uid, std::move(item));
        }
        return out;
    });
}

std::map<std::uint64_t, std::string> FolderCache::batch_get_header_texts(
    const std::vector<std::uint64_t>& uids) {
    log(log::Level::DEBUG, fmt::format("Batch get {} header texts", uids.size()));
    std::map<std::uint64_t, std::string> out;
    // A record for which header_reply_text gives no text is left out, so the caller sees it as not
    // cached.
    for (auto& [uid, item] : batch_get_header_items(uids))
        if (auto text = header_reply_text(item.data)) out.emplace(uid, std::move(*text));
    return out;
}

// The records returned hold only part of what is stored. They must not go back through set_headers
// or batch_set_headers, which replace the stored data whole; flag changes go through add_flag and
// remove_flag.
std::map<std::uint64_t, EmailHeaders> FolderCache::batch_get_parts_and_flags(
    const std::vector<std::uint64_t>& uids) {
    log(log::Level::DEBUG, fmt::format("Batch get {} parts and flags", uids.size()));
    std::map<std::uint64_t, EmailHeaders> out;
    for (auto& [uid, item] : batch_get_header_items(uids))
        if (auto headers = read_parts_and_flags(item.data)) out.emplace(uid, std::move(*headers));
    return out;
}

std::map<std::uint64_t, EmailHeaders> FolderCache::batch_get_headers(
    const std::vector<std::uint64_t>& uids) {
    log(log::Level::DEBUG, fmt::format("Batch get {} headers", uids.size()));
    std::map<std::uint64_t, EmailHeaders> out;
    for (auto& [uid, item] : batch_get_header_items(uids)) {
        // A record that no longer reads back is a miss: the caller fetches it again and
        // the write replaces the row.
        if (auto headers = deserialize_headers(item.data)) out.emplace(uid, std::move(*headers));
    }
    return out;
}

void FolderCache::batch_set_headers(const std::map<std::uint64_t, EmailHeaders>& uid_to_headers) {
    log(log::Level::DEBUG, fmt::format("Batch set {} headers", uid_to_headers.size()));
    if (uid_to_headers.empty()) return;
    // All records are serialized here, before batch_set_header_data opens its transaction, so the
    // write lock is held for the SQL alone.
    std::vector<std::pair<std::uint64_t, std::string>> rows;
    rows.reserve(uid_to_headers.size());
    for (const auto& [uid, headers] : uid_to_headers)
        rows.emplace_back(uid, serialize_headers(headers));
    batch_set_header_data(rows);
}

// Takes data already in the form serialize_headers gives and stores it unchecked; text in another
// form would be noticed only when it is read. One transaction covers all rows, which spares a
// commit per record. When a UID occurs twice, the later row wins.
void FolderCache::batch_set_header_data(
    const std::vector<std::pair<std::uint64_t, std::string>>& rows) {
    if (rows.empty()) return;
    cache_write([&](SQLite::Database& db) {
        const std::int64_t folder = folder_id(db);
        SQLite::Statement upsert(db, UPSERT_HEADERS);
        for (const auto& [uid, data] : rows) {
            upsert.bind(1, static_cast<std::int64_t>(uid));
            bind_blob(upsert, 2, data);
            upsert.bind(3, folder);
            upsert.exec();
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the next round needs this.
            upsert.reset();
        }
    });
}

void FolderCache::add_flag(const std::vector<std::uint64_t>& uids, const std::string& flag) {
    change_flag(uids, flag, true);
}

void FolderCache::remove_flag(const std::vector<std::uint64_t>& uids, const std::string& flag) {
    change_flag(uids, flag, false);
}

// Rewrites the flag inside the stored records. UIDs without a record are skipped, not created. For
// UIDs 4, 5 and 6, where 5 is not cached and with_flag_changed returns nothing for 6, only the
// record of 4 is written.
void FolderCache::change_flag(const std::vector<std::uint64_t>& uids, const std::string& flag,
                              bool add) {
    if (uids.empty()) return;
    const std::string array = uid_array(uids);
    cache_write([&](SQLite::Database& db) {
        const std::int64_t folder = folder_id(db);
        // Read under the write lock: this is the record as it stands, whatever the caller read.
        struct Row {
            std::int64_t id;
            std::int64_t uid;
            std::string data;
        };
        // The new data is collected first and written after the query's scope has ended. Updating
        // the table while a SELECT still walks over it would leave open which version of a row the
        // SELECT sees.
        std::vector<Row> changed;
        {
            SQLite::Statement query(
                db,
                "SELECT id, uid, data FROM folder_header_cache_item "
                "WHERE folder_id = ? AND uid IN (SELECT value FROM json_each(?))");
            query.bind(1, folder);
            query.bind(2, array);
            while (query.executeStep()) {
                auto data = with_flag_changed(query.getColumn(2).getString(), flag, add);
                if (data)
                    changed.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getInt64(),
                                       std::move(*data)});
            }
        }
        SQLite::Statement update(db, "UPDATE folder_header_cache_item SET data = ? WHERE id = ?");
        for (const auto& row : changed) {
            if (log::enabled(log::Level::DEBUG))
                log(log::Level::DEBUG, fmt::format("Set headers for UID {}: {}", row.uid,
                                                   header_reply_text(row.data).value_or("")));
            bind_blob(update, 1, row.data);
            update.bind(2, row.id);
            update.exec();
            update.reset();
        }
    });
}

// ---- the whole cache ----------------------------------------------------------------------

void bust_all_caches() {
    if (!constants::env().CACHE_ENABLED) return;
    log::warning("Busting all cache items!");
    // Deletes the folder rows of all accounts; the header records follow through the cascade, and
    // the tables themselves remain.
    cache_write([](SQLite::Database& db) { db.exec("DELETE FROM folder_cache_item"); });
}

// Writes folder rows as given, with account_name expected to hold the cache key that FolderCache
// looks rows up by. Only a conflict on the id becomes an update: a row whose account and folder
// pair already exists under another id breaks the UNIQUE rule, and the write fails.
void save_cache_items(const std::vector<FolderCacheItem>& rows) {
    cache_write([&](SQLite::Database& db) {
        for (const auto& row : rows) {
            SQLite::Statement upsert(
                db,
                "INSERT INTO folder_cache_item (id, account_name, folder_name, uid_validity, uids) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
                "account_name = excluded.account_name, folder_name = excluded.folder_name, "
                "uid_validity = excluded.uid_validity, uids = excluded.uids");
            // Id 0 stands for a new row. bind with just an index binds NULL, and SQLite then
            // assigns the next id to the INTEGER PRIMARY KEY. The id it picks is not written back
            // to `rows`.
            if (row.id) {
                upsert.bind(1, row.id);
            } else {
                upsert.bind(1);
            }
            upsert.bind(2, row.account_name);
            upsert.bind(3, row.folder_name);
            if (row.uid_validity)
                upsert.bind(4, *row.uid_validity);
            else
                upsert.bind(4);
            // NULL and empty text are kept apart here too, because get_uids reads them as "never
            // stored" and "no UIDs".
            if (row.uids)
                upsert.bind(5, *row.uids);
            else
                upsert.bind(5);
            upsert.exec();
        }
    });
}

// Matches by id alone and ignores the other fields. An id that is no longer in the table deletes
// nothing and raises no error.
void delete_cache_items(const std::vector<FolderCacheItem>& rows) {
    cache_write([&](SQLite::Database& db) {
        SQLite::Statement del(db, "DELETE FROM folder_cache_item WHERE id = ?");
        for (const auto& row : rows) {
            del.bind(1, row.id);
            del.exec();
            del.reset();
        }
    });
}

}  // namespace orvelle::mail
