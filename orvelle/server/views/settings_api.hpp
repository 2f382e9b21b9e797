#pragma once

namespace orvelle::server {
class App;
}

namespace orvelle::views {

// GET/PUT/POST /api/settings, DELETE /api/settings/cache, POST /api/settings/window.
void register_settings_routes(server::App& app);

}  // namespace orvelle::views
