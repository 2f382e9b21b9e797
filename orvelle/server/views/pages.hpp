#pragma once

#include <string>

#include "orvelle/json.hpp"

namespace orvelle::server {
class App;
}

namespace orvelle::views {

// The variables every page template receives, in their documented order.
Json render_data();

// "CHANGELOG.md" -> "Changelog", "release-notes.md" -> "Release-Notes".
std::string meta_file_title(const std::string& filename);

// Whether a requested meta-file name may be read: a plain name directly in the root.
bool is_plain_file_name(const std::string& filename);

void register_page_routes(server::App& app);

}  // namespace orvelle::views
