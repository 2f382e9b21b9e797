#pragma once

#include <string>
#include <vector>

#include "orvelle/json.hpp"

namespace orvelle::server {
class App;
}

namespace orvelle::views {

// GET/PUT/POST /api/settings, DELETE /api/settings/cache, POST /api/settings/window.
void register_settings_routes(server::App& app);

// Takes every password out of the connection records of `settings["accounts"]` and puts the
// non-empty ones (of records with host and user name) into the secret store. Throws before
// storing anything when `accounts` is not a list of account records.
void move_passwords_to_secret_store(Json& settings);

// The two halves of that move, for writes that may still be refused: take the passwords out
// first, store them only once the settings that name them have been written.
struct PendingPassword {
    std::string host;
    std::string username;
    std::string password;
};
std::vector<PendingPassword> take_passwords(Json& settings);
void store_passwords(const std::vector<PendingPassword>& passwords);

}  // namespace orvelle::views
