#include "orvelle/server/mail/folder_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "orvelle/platform/mime/charset.hpp"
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

template <class Function>
auto cache_write(Function&& fn) {
    return write_transaction(cache_db(), std::forward<Function>(fn));
}

// "[1,2,3]" for json_each: one statement however many UIDs a batch holds.
std::string uid_array(const std::vector<std::uint64_t>& uids) {
    std::string out = "[";
    for (std::size_t i = 0; i < uids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(uids[i]);
    }
    out += ']';
    return out;
}

std::optional<std::string> optional_column(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

template <class Function>
auto read(Function&& fn) {
    try {
        return fn(cache_db());
    } catch (const SQLite::Exception& error) {
        raise_database_error(error);
    }
}

void bind_blob(SQLite::Statement& statement, int index, const std::string& bytes) {
    statement.bind(index, static_cast<const void*>(bytes.data()), static_cast<int>(bytes.size()));
}

constexpr const char* UPSERT_HEADERS =
    "INSERT INTO folder_header_cache_item (uid, data, folder_id) VALUES (?, ?, ?) "
    "ON CONFLICT (uid, folder_id) DO UPDATE SET data = excluded.data";

}  // namespace

// ---- serialisation ------------------------------------------------------------------------

std::string serialize_uids(const UidSet& uids) {
    std::string out;
    out.reserve(uids.size() * 2);
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(uids[i]);
        if (j > i) {
            out += ':';
            out += std::to_string(uids[j]);
        }
        i = j + 1;
    }
    return out;
}

std::optional<UidSet> deserialize_uids(const std::string& text) {
    UidSet out;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    auto number = [&](std::uint64_t& value) {
        auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc() || next == at) return false;
        at = next;
        return true;
    };
    while (at < end) {
        std::uint64_t first = 0;
        if (!number(first)) return std::nullopt;
        std::uint64_t last = first;
        if (at < end && *at == ':') {
            ++at;
            if (!number(last) || last < first) return std::nullopt;
        }
        if (!out.empty() && first <= out.back()) return std::nullopt;
        for (std::uint64_t uid = first;; ++uid) {
            out.push_back(uid);
            if (uid == last) break;
        }
        if (at < end) {
            if (*at != ',') return std::nullopt;
            ++at;
            if (at == end) return std::nullopt;
        }
    }
    return out;
}

namespace {

// Marks a record stored in its reply form; JSON of any other shape (rows of another
// version) or MessagePack (always a map) never starts so.
constexpr std::string_view REPLY_FORM = "#reply1\n";

bool in_reply_form(std::string_view data) {
    return data.substr(0, REPLY_FORM.size()) == REPLY_FORM;
}

constexpr std::size_t NONE = std::string_view::npos;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view s, std::size_t at) {
    while (at < s.size() && is_space(s[at])) ++at;
    return at;
}

// Past the closing quote of the string opening at `at`.
std::size_t skip_string(std::string_view s, std::size_t at) {
    for (std::size_t i = at + 1; i < s.size();) {
        i = s.find_first_of("\"\\", i);
        if (i == NONE) return NONE;
        if (s[i] == '"') return i + 1;
        i += 2;  // the escaped character, whatever it is
    }
    return NONE;
}

// Past the JSON value starting at `at`. Only strings and brackets are followed: the text is
// one the cache wrote whole, and a member found here is parsed properly before use.
std::size_t skip_value(std::string_view s, std::size_t at) {
    if (at >= s.size()) return NONE;
    if (s[at] == '"') return skip_string(s, at);
    if (s[at] == '{' || s[at] == '[') {
        int depth = 0;
        for (std::size_t i = at; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '"') {
                i = skip_string(s, i);
                if (i == NONE) return NONE;
                --i;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return NONE;
    }
    std::size_t end = at;
    while (end < s.size() && s[end] != ',' && s[end] != '}' && s[end] != ']' && !is_space(s[end]))
        ++end;
    return end == at ? NONE : end;
}

// The text of the member `key` of the JSON object `object`, its nested objects not looked
// into; nothing when the member is missing or the object does not scan.
std::optional<std::string_view> member_text(std::string_view object, std::string_view key) {
    std::size_t at = skip_space(object, 0);
    if (at >= object.size() || object[at] != '{') return std::nullopt;
    at = skip_space(object, at + 1);
    if (at < object.size() && object[at] == '}') return std::nullopt;
    while (at < object.size() && object[at] == '"') {
        const std::size_t name_end = skip_string(object, at);
        if (name_end == NONE) return std::nullopt;
        const std::string_view name = object.substr(at + 1, name_end - at - 2);
        at = skip_space(object, name_end);
        if (at >= object.size() || object[at] != ':') return std::nullopt;
        at = skip_space(object, at + 1);
        const std::size_t value_end = skip_value(object, at);
        if (value_end == NONE) return std::nullopt;
        if (name == key) return object.substr(at, value_end - at);
        at = skip_space(object, value_end);
        if (at >= object.size() || object[at] != ',') return std::nullopt;
        at = skip_space(object, at + 1);
    }
    return std::nullopt;
}

std::optional<Json> parsed_member(std::string_view object, std::string_view key) {
    auto text = member_text(object, key);
    if (!text) return std::nullopt;
    return Json::parse(text->begin(), text->end());
}

}  // namespace

std::string serialize_headers(const EmailHeaders& headers) {
    // Stored as the reply writes it, so that a page from the cache is spliced, not rebuilt.
    std::string out(REPLY_FORM);
    if (append_json(out, headers)) return out;
    // A byte string that is not UTF-8 (a flag or message id as the server sent it) would
    // not survive JSON, whose encoder drops it from replies.
    std::vector<std::uint8_t> bytes = Json::to_msgpack(to_json(headers));
    return std::string(bytes.begin(), bytes.end());
}

std::optional<EmailHeaders> deserialize_headers(const std::string& data) {
    try {
        Json json = in_reply_form(data) ? Json::parse(data.begin() + REPLY_FORM.size(), data.end())
                                        : Json::from_msgpack(data, true, true);
        return email_headers_from_json(json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// Adds `flag` to the end of a stored record's flags or removes its first occurrence.
// Nothing when the flags are already so or the row does not read back. A record in reply
// form has only its flags member rewritten: the rest is spliced as stored, which is what
// serialising the whole record again would write (the flags come from that text and are
// UTF-8, so the member's JSON is the writer's).
std::optional<std::string> with_flag_changed(const std::string& data, const std::string& flag,
                                             bool add) {
    auto change = [&](std::vector<std::string>& flags) {
        auto it = std::find(flags.begin(), flags.end(), flag);
        if (add == (it != flags.end())) return false;
        if (add)
            flags.push_back(flag);
        else
            flags.erase(it);
        return true;
    };
    if (in_reply_form(data) && mime::is_valid_utf8(flag)) {
        const std::string_view object = std::string_view(data).substr(REPLY_FORM.size());
        if (auto text = member_text(object, "flags")) {
            try {
                auto flags =
                    Json::parse(text->begin(), text->end()).get<std::vector<std::string>>();
                if (!change(flags)) return std::nullopt;
                const std::size_t at = static_cast<std::size_t>(text->data() - data.data());
                std::string out;
                out.reserve(data.size() + flag.size() + 3);
                out.append(data, 0, at);
                out += Json(flags).dump();
                out.append(data, at + text->size());
                return out;
            } catch (const std::exception&) {
                // read whole below, as any other row
            }
        }
    }
    auto headers = deserialize_headers(data);
    if (!headers || !change(headers->flags)) return std::nullopt;
    return serialize_headers(*headers);
}

}  // namespace

std::optional<EmailHeaders> read_parts_and_flags(const std::string& data) {
    if (!in_reply_form(data)) return deserialize_headers(data);
    if (data.back() != '}') return std::nullopt;  // cut short: a miss, as for header_reply_text
    try {
        const std::string_view object = std::string_view(data).substr(REPLY_FORM.size());
        auto uid = parsed_member(object, "uid");
        auto flags = parsed_member(object, "flags");
        auto parts = parsed_member(object, "parts");
        if (!uid || !flags || !parts) return std::nullopt;
        EmailHeaders out;
        out.uid = uid->get<std::uint64_t>();
        out.flags = flags->get<std::vector<std::string>>();
        out.parts = parts_map_from_json(*parts);
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> header_reply_text(const std::string& data) {
    if (in_reply_form(data)) {
        // Only serialize_headers writes this form, whole, inside a transaction: the text is
        // not parsed again, but a row cut short still counts as a miss.
        if (data.back() != '}') return std::nullopt;
        return data.substr(REPLY_FORM.size());
    }
    auto headers = deserialize_headers(data);
    if (!headers) return std::nullopt;
    return dump_json(to_json(*headers));
}

// ---- tables -------------------------------------------------------------------------------

void create_folder_cache_tables() {
    try {
        SQLite::Database& db = cache_db();
        // Page reads keep going while a sync or a text request writes.
        db.exec("PRAGMA journal_mode=WAL");
    } catch (const SQLite::Exception& error) {
        raise_database_error(error);
    }
    cache_write([](SQLite::Database& db) {
        db.exec(
            "CREATE TABLE IF NOT EXISTS folder_cache_item ("
            "id INTEGER NOT NULL PRIMARY KEY, "
            "account_name VARCHAR(300) NOT NULL, "
            "folder_name VARCHAR(300) NOT NULL, "
            "uid_validity VARCHAR(300), "
            "uids TEXT, "
            "UNIQUE (account_name, folder_name))");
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

void FolderCache::log(log::Level level, const std::string& message) const {
    if (!log::enabled(level)) return;
    log::write(level, "[" + to_string() + "]: " + message, __FILE__);
}

std::int64_t FolderCache::folder_id(SQLite::Database& db) {
    auto select = [&]() -> std::optional<std::int64_t> {
        SQLite::Statement query(
            db, "SELECT id FROM folder_cache_item WHERE account_name = ? AND folder_name = ?");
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
    if (auto id = select()) return *id;
    throw DatabaseError("folder cache row vanished while it was made: " + cache_key + "/" +
                        folder_name);
}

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
    folder_id(db);
    if (auto row = select()) return *row;
    throw DatabaseError("folder cache row vanished while it was made: " + cache_key + "/" +
                        folder_name);
}

FolderCacheItem FolderCache::get_folder_cache_item() {
    auto lock = lock_class_method(*this);
    return read([&](SQLite::Database& db) { return folder_row(db); });
}

void FolderCache::bust() {
    if (!constants::env().CACHE_ENABLED) return;
    log(log::Level::WARNING, "busting the cache!");
    cache_write([&](SQLite::Database& db) {
        const std::int64_t folder = folder_id(db);
        SQLite::Statement del(db, "DELETE FROM folder_cache_item WHERE id = ?");
        del.bind(1, folder);
        del.exec();
    });
}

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
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void FolderCache::set_uids(const UidSet& uids) {
    log(log::Level::DEBUG, fmt::format("Saving {} UIDs", uids.size()));
    const std::string text = serialize_uids(uids);
    cache_write([&](SQLite::Database& db) {
        const std::int64_t folder = folder_id(db);
        SQLite::Statement update(db, "UPDATE folder_cache_item SET uids = ? WHERE id = ?");
        update.bind(1, text);
        update.bind(2, folder);
        update.exec();
    });
}

std::optional<UidSet> FolderCache::get_uids() {
    FolderCacheItem row = get_folder_cache_item();
    // An empty set is stored as the empty text; only null means "never stored".
    if (!row.uids) return std::nullopt;
    auto uids = deserialize_uids(*row.uids);
    if (!uids) log(log::Level::WARNING, "Unreadable cached UID set, ignored");
    return uids;
}

void FolderCache::set_headers(std::uint64_t uid, const EmailHeaders& headers) {
    if (log::enabled(log::Level::DEBUG))
        log(log::Level::DEBUG,
            fmt::format("Set headers for UID {}: {}", uid, dump_json(to_json(headers))));
    const std::string data = serialize_headers(headers);
    cache_write([&](SQLite::Database& db) {
        const std::int64_t folder = folder_id(db);
        SQLite::Statement upsert(db, UPSERT_HEADERS);
        upsert.bind(1, static_cast<std::int64_t>(uid));
        bind_blob(upsert, 2, data);
        upsert.bind(3, folder);
        upsert.exec();
    });
}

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

std::optional<EmailHeaders> FolderCache::get_headers(std::uint64_t uid) {
    auto item = get_header_cache_item(uid);
    if (!item) return std::nullopt;
    return deserialize_headers(item->data);
}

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
    for (auto& [uid, item] : batch_get_header_items(uids))
        if (auto text = header_reply_text(item.data)) out.emplace(uid, std::move(*text));
    return out;
}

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
    std::vector<std::pair<std::uint64_t, std::string>> rows;
    rows.reserve(uid_to_headers.size());
    for (const auto& [uid, headers] : uid_to_headers)
        rows.emplace_back(uid, serialize_headers(headers));
    batch_set_header_data(rows);
}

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
    cache_write([](SQLite::Database& db) { db.exec("DELETE FROM folder_cache_item"); });
}

void save_cache_items(const std::vector<FolderCacheItem>& rows) {
    cache_write([&](SQLite::Database& db) {
        for (const auto& row : rows) {
            SQLite::Statement upsert(
                db,
                "INSERT INTO folder_cache_item (id, account_name, folder_name, uid_validity, uids) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
                "account_name = excluded.account_name, folder_name = excluded.folder_name, "
                "uid_validity = excluded.uid_validity, uids = excluded.uids");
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
            if (row.uids)
                upsert.bind(5, *row.uids);
            else
                upsert.bind(5);
            upsert.exec();
        }
    });
}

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
