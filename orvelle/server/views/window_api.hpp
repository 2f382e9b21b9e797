#pragma once

namespace orvelle::server {
class App;
}

namespace orvelle::views {

// The desktop routes: open a link, open/close/minimise/maximise windows, choose files.
void register_window_routes(server::App& app);

}  // namespace orvelle::views
