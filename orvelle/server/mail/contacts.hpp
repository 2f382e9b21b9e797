// The contacts store: the `contacts` table of contacts.db and two process-wide, computed-once
// views of it, filled by harvesting the addresses of incoming mail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace orvelle::mail {

// A display name (null when the address has none) and an e-mail address.
using ContactTuple = std::pair<std::optional<std::string>, std::string>;

// One row of the `contacts` table; `id` is null until the row is saved.
struct Contact {
    std::optional<std::int64_t> id;
    std::optional<std::string> name;
    std::optional<std::string> email;
    // "Contact(id=3, name='Ann', email='ann@example.test')", for log lines.
    std::string text() const;
};

using ContactPair = std::pair<std::optional<std::string>, std::optional<std::string>>;
using ContactRow = std::tuple<std::int64_t, std::optional<std::string>, std::optional<std::string>>;
using ContactSet = std::set<ContactPair>;    // (name, email)
using ContactRowSet = std::set<ContactRow>;  // (id, name, email)

struct WithId {};
inline constexpr WithId with_id{};

// Creates the table (and its unique (email, name) constraint) when missing.
void create_contacts_table();

// Every (name, email) pair of the table; get_contacts(with_id) gives (id, name, email).
// Computed on first use and kept until a save or delete.
std::shared_ptr<const ContactSet> get_contacts();
std::shared_ptr<const ContactRowSet> get_contacts(WithId);

// Inserts a new contact (setting its id) or updates an existing one, commits and clears both
// sets. On failure (IntegrityError for a pair that exists) nothing changes and it is raised.
void save_contact(Contact& contact);
// Deletes the row, commits and clears both sets.
void delete_contact(const Contact& contact);

// Whether a harvested pair is worth keeping.
bool is_valid_contact(const std::optional<std::string>& name, const std::string& email);

// Stores each valid pair that the table does not hold yet, in the given order.
void add_contacts(const std::vector<ContactTuple>& contacts);

// Forgets the computed sets (tests that point the store at another file).
void clear_contact_sets();

}  // namespace orvelle::mail
