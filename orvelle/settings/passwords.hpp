// The one hand-off of passwords from a settings record to the secret store. A password never
// stays in the settings file: the migration of an old file and the settings routes take it
// out of each connection record by the same rule, and store it once the record is safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvelle/json.hpp"

namespace orvelle::settings {

// A password taken out of a connection record, with the entry it belongs in.
struct PendingPassword {
    std::string host;
    std::string username;
    std::string password;
};

struct TakenPassword {
    std::optional<PendingPassword> to_store;
    bool dropped = false;  // a value that was not text went, with a warning
};

// Removes `password` from one connection record. A non-empty text is returned for storing;
// an empty or null one goes without a trace, so a stored password stays in use; one that is
// not text goes with a warning, as no one can log in with it. A non-empty password in a
// record without `host` or `username` raises ValueError naming `where` (its path): it
// could be filed under no entry, and dropping it would lose what the user typed.
// `account` names the account in the warning.
TakenPassword take_password(Json& connection, const std::string& where, const std::string& account);

// The account as messages name it: its name in quotes, or "without a name".
std::string account_label(const Json& account);

// Takes the passwords out of every connection record of `settings["accounts"]` (each
// account in order, imap_connection before smtp_connection). Raises TypeError before taking
// any when `accounts` is not a list of account records.
std::vector<PendingPassword> take_passwords(Json& settings);
void store_passwords(const std::vector<PendingPassword>& passwords);

// Replaces the settings with a whole record from the user: its account names must be unique,
// its passwords go to the secret store once the record without them has been validated and
// written, so a refused record leaves no trace. Returns the keys that changed.
std::vector<std::string> replace_settings(Json settings);

// Merges settings changes from the user into the record, passwords handled as above.
void change_settings(Json updates);

}  // namespace orvelle::settings
