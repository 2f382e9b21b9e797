#include "orvelle/server/mail/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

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
    // SQLite would create the file (and its WAL and shared-memory files after it, which take
    // the database's mode) readable by everyone; the cache holds subjects and addresses.
    if (::access(path.c_str(), F_OK) != 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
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
