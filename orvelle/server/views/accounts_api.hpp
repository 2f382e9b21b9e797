#pragma once

namespace orvelle::server {
class App;
}

namespace orvelle::views {

// POST /api/settings/account/test and POST /api/settings/account/new.
void register_accounts_routes(server::App& app);

}  // namespace orvelle::views
