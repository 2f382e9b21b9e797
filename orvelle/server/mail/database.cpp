#include "orvelle/server/mail/database.hpp"

#include <sqlite3.h>

#include <memory>
#include <unordered_map>

namespace orvelle::mail {

namespace {

using Connections = std::unordered_map<std::string, std::unique_ptr<SQLite::Database>>;

Connections& thread_connections() {
    thread_local Connections connections;
    return connections;
}

}  // namespace

SQLite::Database& database_connection(const std::string& path) {
    Connections& connections = thread_connections();
    auto it = connections.find(path);
    if (it != connections.end()) return *it->second;
    try {
        auto db = std::make_unique<SQLite::Database>(
            path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, DATABASE_BUSY_TIMEOUT_MS);
        db->exec("PRAGMA foreign_keys=ON;");
        return *connections.emplace(path, std::move(db)).first->second;
    } catch (const SQLite::Exception& error) {
        raise_database_error(error);
    }
}

void close_thread_connections() { thread_connections().clear(); }

void raise_database_error(const SQLite::Exception& error) {
    if ((error.getErrorCode() & 0xFF) == SQLITE_CONSTRAINT) throw IntegrityError(error.what());
    throw DatabaseError(error.what());
}

WriteTransaction::WriteTransaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

WriteTransaction::~WriteTransaction() {
    if (!open_) return;
    try {
        db_.exec("ROLLBACK");
    } catch (...) {
        // SQLite rolls back by itself after some failures; nothing is left to undo then.
    }
}

void WriteTransaction::commit() {
    db_.exec("COMMIT");
    open_ = false;
}

}  // namespace orvelle::mail
