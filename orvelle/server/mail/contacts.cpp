#include "orvelle/server/mail/contacts.hpp"

#include <fmt/format.h>

#include <mutex>

#include "orvelle/log.hpp"
#include "orvelle/server/mail/database.hpp"
#include "orvelle/settings/constants.hpp"

namespace orvelle::mail {

namespace {

// Guards computing, reading and clearing the two sets.
std::mutex SETS_MUTEX;
std::shared_ptr<const ContactSet> CONTACT_PAIRS;
std::shared_ptr<const ContactRowSet> CONTACT_ROWS;

// Makes harvesting's is-it-known test and its insert one step across threads.
std::mutex HARVEST_MUTEX;

const std::string& db_path() {
    return constants::env().CONTACTS_CACHE_DB_FILE;
}

std::string quoted(const std::optional<std::string>& value) {
    return value ? fmt::format("'{}'", *value) : std::string("None");
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& v) {
    if (v) {
        statement.bind(index, *v);
    } else {
        statement.bind(index);
    }
}

ContactRowSet read_rows() {
    try {
        SQLite::Statement query(database_connection(db_path()),
                                "SELECT id, name, email FROM contacts");
        ContactRowSet rows;
        while (query.executeStep())
            rows.emplace(query.getColumn(0).getInt64(), optional_text(query.getColumn(1)),
                         optional_text(query.getColumn(2)));
        return rows;
    } catch (const SQLite::Exception& error) {
        raise_database_error(error);
    }
}

void clear_sets() {
    std::lock_guard<std::mutex> lock(SETS_MUTEX);
    CONTACT_PAIRS.reset();
    CONTACT_ROWS.reset();
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != text.npos;
}

}  // namespace

std::string Contact::text() const {
    return fmt::format("Contact(id={}, name={}, email={})", id ? std::to_string(*id) : "None",
                       quoted(name), quoted(email));
}

void create_contacts_table() {
    try {
        // A commit then waits for one disk sync (of the log) instead of four.
        database_connection(db_path()).exec("PRAGMA journal_mode=WAL");
    } catch (const SQLite::Exception& error) {
        raise_database_error(error);
    }
    write_transaction(db_path(), [](SQLite::Database& db) {
        db.exec(
            "CREATE TABLE IF NOT EXISTS contacts ("
            "id INTEGER NOT NULL PRIMARY KEY, "
            "name VARCHAR(300), "
            "email VARCHAR(300), "
            "UNIQUE (email, name))");
    });
}

std::shared_ptr<const ContactSet> get_contacts() {
    std::lock_guard<std::mutex> lock(SETS_MUTEX);
    if (!CONTACT_PAIRS) {
        auto pairs = std::make_shared<ContactSet>();
        for (const auto& [id, name, email] : read_rows()) pairs->emplace(name, email);
        CONTACT_PAIRS = std::move(pairs);
    }
    return CONTACT_PAIRS;
}

std::shared_ptr<const ContactRowSet> get_contacts(WithId) {
    std::lock_guard<std::mutex> lock(SETS_MUTEX);
    if (!CONTACT_ROWS) CONTACT_ROWS = std::make_shared<ContactRowSet>(read_rows());
    return CONTACT_ROWS;
}

void save_contact(Contact& contact) {
    log::debug(fmt::format("Saving contact: {}", contact.text()));
    std::int64_t id = write_transaction(db_path(), [&](SQLite::Database& db) -> std::int64_t {
        if (contact.id) {
            SQLite::Statement update(db, "UPDATE contacts SET name = ?, email = ? WHERE id = ?");
            bind_optional(update, 1, contact.name);
            bind_optional(update, 2, contact.email);
            update.bind(3, *contact.id);
            update.exec();
            return *contact.id;
        }
        SQLite::Statement insert(db, "INSERT INTO contacts (name, email) VALUES (?, ?)");
        bind_optional(insert, 1, contact.name);
        bind_optional(insert, 2, contact.email);
        insert.exec();
        return db.getLastInsertRowid();
    });
    contact.id = id;
    clear_sets();
}

void delete_contact(const Contact& contact) {
    log::debug(fmt::format("Deleting contact: {}", contact.text()));
    if (!contact.id) return;
    write_transaction(db_path(), [&](SQLite::Database& db) {
        SQLite::Statement remove(db, "DELETE FROM contacts WHERE id = ?");
        remove.bind(1, *contact.id);
        remove.exec();
    });
    clear_sets();
}

bool is_valid_contact(const std::optional<std::string>& name, const std::string& email) {
    if (!name || name->empty()) return false;
    if (contains(email, "noreply") || contains(email, "no-reply") || contains(email, "donotreply"))
        return false;
    if (email.starts_with("reply")) return false;
    if (email.starts_with("bounce")) return false;
    if (contains(*name, " via ")) return false;
    return true;
}

void add_contacts(const std::vector<ContactTuple>& contacts) {
    // The new pairs of one message (or one page) are written with one commit: a commit of
    // its own per contact cost a page of new mail a few milliseconds each in disk syncs,
    // and clearing the sets after each made the next pair's test read the whole table
    // again. Pairs are still tested in order against the table as it stands, the ones
    // saved before them included; a failed write rolls back all of them and leaves the
    // sets as they were.
    std::lock_guard<std::mutex> lock(HARVEST_MUTEX);
    std::shared_ptr<const ContactSet> known;
    ContactSet added;
    std::vector<Contact> fresh;
    for (const auto& [name, email] : contacts) {
        if (!is_valid_contact(name, email)) {
            log::debug(
                fmt::format("Not saving invalid contact: ({} {})", name.value_or("None"), email));
            continue;
        }
        if (!known) known = get_contacts();
        ContactPair pair{name, email};
        if (known->count(pair) || added.count(pair)) continue;
        added.insert(std::move(pair));
        fresh.push_back(Contact{std::nullopt, name, email});
        log::debug(fmt::format("Saving contact: {}", fresh.back().text()));
    }
    if (fresh.empty()) return;
    // Harvested pairs come from mail that stays on the server, so their commit does not wait
    // for the disk: in WAL mode a power cut may lose the last harvest but never corrupts the
    // file. What the contacts page saves keeps waiting for it.
    SQLite::Database& db = database_connection(db_path());
    try {
        db.exec("PRAGMA synchronous=NORMAL");
    } catch (const SQLite::Exception& error) {
        raise_database_error(error);
    }
    struct Restore {
        SQLite::Database& db;
        ~Restore() {
            try {
                db.exec("PRAGMA synchronous=FULL");
            } catch (...) {
            }
        }
    } restore{db};
    write_transaction(db, [&](SQLite::Database& db) {
        SQLite::Statement insert(db, "INSERT INTO contacts (name, email) VALUES (?, ?)");
        for (const auto& contact : fresh) {
            bind_optional(insert, 1, contact.name);
            bind_optional(insert, 2, contact.email);
            insert.exec();
            insert.reset();
        }
    });
    clear_sets();
}

void clear_contact_sets() {
    clear_sets();
}

}  // namespace orvelle::mail
