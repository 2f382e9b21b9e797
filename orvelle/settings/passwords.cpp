/*
 * Takes account passwords out of settings records and hands them to the secret store.
 * replace_settings() and change_settings() share one order: strip the passwords from their own
 * copy of the record, pass the rest on to be written, then store the passwords. If the write
 * throws, the secret store has not been touched. The migration of old files uses take_password()
 * and store_passwords() directly, one connection at a time.
 */
#include "orvelle/settings/passwords.hpp"

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/secrets.hpp"
#include "orvelle/settings/model.hpp"
#include "orvelle/settings/store.hpp"

namespace orvelle::settings {

namespace {

// Every account entry must be a record before any password leaves the body.
void check_accounts_shape(const Json& settings) {
    // Settings without `accounts` pass, since an update may concern other keys.
    auto accounts = settings.find("accounts");
    if (accounts == settings.end()) return;
    if (!accounts->is_array())
        throw TypeError("Incorrect type for accounts (must be a list of accounts)");
    for (const auto& account : *accounts)
        if (!account.is_object())
            throw TypeError("Incorrect type for accounts (must be a list of accounts)");
}

}  // namespace

// Made to follow the word "account" in messages: account 'Work', or account without a name.
std::string account_label(const Json& account) {
    auto name = account.find("name");
    if (name != account.end() && name->is_string()) return "'" + name->get<std::string>() + "'";
    return "without a name";
}

TakenPassword take_password(Json& connection, const std::string& where,
                            const std::string& account) {
    TakenPassword taken;
    auto it = connection.find("password");
    if (it == connection.end()) return taken;
    // Moved out before the erase, which destroys the stored value.
    Json password = std::move(*it);
    // Erased whatever its type. Null and empty text go as well, but leave both results unset, as
    // there is nothing to store.
    connection.erase("password");
    if (!password.is_null() && !password.is_string()) {
        // Refusing it would refuse every load of an old file and lock the user out of the
        // program; it is no password anyone can log in with, so it goes, and the file with it.
        log::warning("Removed a password that is not text (" +
                     std::string(json_type_name(password)) + ") from " + where + " of account " +
                     account);
        taken.dropped = true;
    } else if (password.is_string() && !password.get_ref<const std::string&>().empty()) {
        auto host = connection.find("host");
        auto username = connection.find("username");
        // Host and user name are what the secret is filed under, so a password without them could
        // not be stored.
        if (host == connection.end() || !host->is_string() || username == connection.end() ||
            !username->is_string())
            throw ValueError("Cannot move the password of " + where +
                             " into the secret store: the record needs a host and a username");
        taken.to_store = PendingPassword{host->get<std::string>(), username->get<std::string>(),
                                         password.get<std::string>()};
    }
    return taken;
}

std::vector<PendingPassword> take_passwords(Json& settings) {
    // Comes before the loop so that a malformed entry late in the list throws while the earlier
    // records still have their passwords.
    check_accounts_shape(settings);
    std::vector<PendingPassword> out;
    auto accounts = settings.find("accounts");
    if (accounts == settings.end()) return out;
    for (auto& account : *accounts) {
        for (const char* key : {"imap_connection", "smtp_connection"}) {
            auto connection = account.find(key);
            if (connection == account.end() || !connection->is_object() || connection->empty())
                continue;
            auto taken =
                take_password(*connection, std::string("accounts.") + key, account_label(account));
            if (taken.to_store) out.push_back(std::move(*taken.to_store));
        }
    }
    return out;
}

void store_passwords(const std::vector<PendingPassword>& passwords) {
    for (const auto& p : passwords)
        secrets::set_password("account", p.host, p.username, p.password);
}

std::vector<std::string> replace_settings(Json settings) {
    // Must come before validate_unique_accounts, whose type error quotes the value it refuses,
    // passwords included; the message from this check is a fixed text.
    check_accounts_shape(settings);
    auto accounts = settings.find("accounts");
    // Missing accounts count as an empty list, which has no duplicates.
    validate_unique_accounts(accounts != settings.end() ? *accounts : Json::array());
    const auto passwords = take_passwords(settings);
    const auto changed = overwrite_settings(settings);
    store_passwords(passwords);
    return changed;
}

void change_settings(Json updates) {
    // Runs before the update, so a password lacking its host or user name throws before anything
    // is written.
    const auto passwords = take_passwords(updates);
    update_settings(updates);
    store_passwords(passwords);
}

}  // namespace orvelle::settings
