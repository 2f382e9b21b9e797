#pragma once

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

}  // namespace orvelle::views
