// The SQLite binding both mail databases share: one connection per thread and file, opened
// read-write-create, waiting up to 30 seconds for a lock, with foreign keys enforced; and
// write transactions that take the write lock up front (BEGIN IMMEDIATE), so that a writer
// waits in SQLite's busy handler instead of failing on a lock upgrade.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <utility>

#include "orvelle/errors.hpp"

namespace orvelle::mail {

ORVELLE_ERROR_KIND(DatabaseError, Error);
// A constraint of the schema refused a write (a UNIQUE pair stored twice, for example).
ORVELLE_ERROR_KIND(IntegrityError, DatabaseError);

inline constexpr int DATABASE_BUSY_TIMEOUT_MS = 30'000;

// This thread's connection to the database file at `path`, opened on first use and again
// when the file was deleted or replaced since; `on_open` runs once on each new connection.
SQLite::Database& database_connection(const std::string& path,
                                      void (*on_open)(SQLite::Database&) = nullptr);

// A statement of `db` (a connection of this thread from database_connection) prepared on its
// first use and kept with the connection, for statements that run on every request. The
// handle resets the statement and clears its bindings when it goes; one handle per `sql`
// at a time. `sql` must be a string literal: statements are kept by its address.
class CachedStatement {
  public:
    CachedStatement(SQLite::Database& db, const char* sql);
    ~CachedStatement();
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    SQLite::Statement& operator*() { return *statement_; }
    SQLite::Statement* operator->() { return statement_; }

  private:
    SQLite::Statement* statement_;
};

// Closes this thread's connections (tests that delete and recreate database files).
void close_thread_connections();

// Rethrows a SQLite failure as DatabaseError, or IntegrityError for a constraint violation,
// with SQLite's own message.
[[noreturn]] void raise_database_error(const SQLite::Exception& error);

// BEGIN IMMEDIATE on construction; rolled back on destruction unless committed.
class WriteTransaction {
  public:
    explicit WriteTransaction(SQLite::Database& db);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void commit();

  private:
    SQLite::Database& db_;
    bool open_ = true;
};

// Runs fn(db) inside a write transaction on `db` and commits. Any failure rolls the
// transaction back; SQLite failures come out as DatabaseError.
template <class Function>
auto write_transaction(SQLite::Database& db, Function&& fn) {
    try {
        WriteTransaction transaction(db);
        if constexpr (std::is_void_v<decltype(fn(db))>) {
            fn(db);
            transaction.commit();
        } else {
            auto result = fn(db);
            transaction.commit();
            return result;
        }
    } catch (const SQLite::Exception& error) {
        raise_database_error(error);
    }
}

// The same on this thread's connection to `path`.
template <class Function>
auto write_transaction(const std::string& path, Function&& fn) {
    return write_transaction(database_connection(path), std::forward<Function>(fn));
}

}  // namespace orvelle::mail
