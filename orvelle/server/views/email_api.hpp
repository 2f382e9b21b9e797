#pragma once

namespace orvelle::server {
class App;
}

namespace orvelle::views {

// Folders, pages, syncs, texts, parts, downloads, message actions, drafts and sending.
void register_email_routes(server::App& app);

}  // namespace orvelle::views
