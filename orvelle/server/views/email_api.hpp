#pragma once

#include <string>

namespace orvelle::server {
class App;
}

namespace orvelle::views {

// Folders, pages, syncs, texts, parts, downloads, message actions, drafts and sending.
void register_email_routes(server::App& app);

// Where a download of `filename` lands: its base name in `downloads`, with "-1", "-2", ...
// before the last dot (or at the end) while that name is taken. Opens the file exclusively
// so nothing existing is ever overwritten; returns the path written.
std::string write_download(const std::string& downloads, const std::string& filename, const std::string& data);

}  // namespace orvelle::views
