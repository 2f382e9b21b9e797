#pragma once

#include "orvelle/json.hpp"

namespace orvelle::server {
class App;
}

namespace orvelle::views {

// The variables every page template receives, in their documented order.
Json render_data();

void register_page_routes(server::App& app);

}  // namespace orvelle::views
