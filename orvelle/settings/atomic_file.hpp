// Whole-file replacement that never leaves a half-written file behind: a crash, a full
// disk or a failed rename keeps the previous content intact.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvelle::settings {

// Writes `bytes` to a temporary file beside `path`, flushes it to disk, gives it `mode`
// and renames it over `path`. Throws OSError (naming the path and the system's reason)
// when any step fails; the temporary file is removed then. A symbolic link at `path` is
// kept and its target replaced.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           unsigned mode = 0644);

}  // namespace orvelle::settings
