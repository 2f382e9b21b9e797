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
// The name under which an attachment is saved, the `n`th candidate when earlier ones are
// taken ("report.pdf", "report-1.pdf", ...): one path component, no control characters, at
// most 255 bytes with the extension kept.
std::string download_file_name(const std::string& filename, int n = 0);

std::string write_download(const std::string& downloads, const std::string& filename,
                           const std::string& data);

}  // namespace orvelle::views
