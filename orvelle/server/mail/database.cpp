#include "orvelle/server/mail/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <unordered_map>
#include <vector>

namespace orvelle::mail {

namespace {

struct Connection {
    std::unique_ptr<SQLite::Database> db;
    dev_t device = 0;
    ino_t inode = 0;
    // Declared after the connection, so they are finalized before it closes.
    std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> statements;
};

using Connections = std::unordered_map<std::string, Connection>;

Connections& thread_connections() {
    thread_local Connections connections;
    return connections;
}

// Connections to files replaced since: a caller up the stack may still be using one, so
// they stay open until the thread's connections are closed.
std::vector<Connection>& retired_connections() {
    thread_local std::vector<Connection> retired;
    return retired;
}

}  // namespace

SQLite::Database& database_connection(const std::string& path, void (*on_open)(SQLite::Database&)) {
    // SQLite gives each connection's page cache a block of twenty pages up front and writes
    // into every one of them, so each thread's first connection to each file faulted in
    // ~90 KB that it mostly never used. Pages come one at a time when needed instead. This
    // must come before SQLite's first use in the process; later it changes nothing.
    static const bool pages_on_demand =
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
    (void)pages_on_demand;
    Connections& connections = thread_connections();
    auto it = connections.find(path);
    // Request threads live on from one connection to the next; a connection to a file that
    // was deleted or replaced since would read and write a file nobody else sees.
    struct stat now {};
    const bool found = ::stat(path.c_str(), &now) == 0;
    if (it != connections.end()) {
        if (found && now.st_dev == it->second.device && now.st_ino == it->second.inode)
            return *it->second.db;
        retired_connections().push_back(std::move(it->second));
        connections.erase(it);
    }
    // SQLite would create the file (and its WAL and shared-memory files after it, which take
    // the database's mode) readable by everyone; the cache holds subjects and addresses.
    if (!found) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    try {
        auto db = std::make_unique<SQLite::Database>(
            path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, DATABASE_BUSY_TIMEOUT_MS);
        db->exec("PRAGMA foreign_keys=ON;");
        if (on_open) on_open(*db);
        Connection connection;
        connection.db = std::move(db);
        if (::stat(path.c_str(), &now) == 0) {
            connection.device = now.st_dev;
            connection.inode = now.st_ino;
        }
        return *connections.insert_or_assign(path, std::move(connection)).first->second.db;
    } catch (const SQLite::Exception& error) {
        raise_database_error(error);
    }
}

CachedStatement::CachedStatement(SQLite::Database& db, const char* sql) {
    Connection* owner = nullptr;
    for (auto& [path, connection] : thread_connections())
        if (connection.db.get() == &db) owner = &connection;
    for (auto& connection : retired_connections())
        if (connection.db.get() == &db) owner = &connection;
    if (!owner) throw DatabaseError("not a connection of this thread");
    auto& statement = owner->statements[sql];
    try {
        if (!statement) statement = std::make_unique<SQLite::Statement>(db, sql);
    } catch (const SQLite::Exception& error) {
        raise_database_error(error);
    }
    statement_ = statement.get();
}

CachedStatement::~CachedStatement() {
    statement_->tryReset();
    try {
        statement_->clearBindings();
    } catch (...) {
    }
}

void close_thread_connections() {
    thread_connections().clear();
    retired_connections().clear();
}

void raise_database_error(const SQLite::Exception& error) {
    if ((error.getErrorCode() & 0xFF) == SQLITE_CONSTRAINT) throw IntegrityError(error.what());
    throw DatabaseError(error.what());
}

WriteTransaction::WriteTransaction(SQLite::Database& db) : db_(db) {
    db_.exec("BEGIN IMMEDIATE");
}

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
