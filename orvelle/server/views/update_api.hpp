#pragma once

namespace orvelle::server {
class App;
}

namespace orvelle::views {

// GET /api/update (is there a newer version?) and POST /api/update (fetch and apply it).
void register_update_routes(server::App& app);

}  // namespace orvelle::views
