// Whole-file replacement that never leaves a half-written file behind: a crash, a full
// disk or a failed rename keeps the previous content intact.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace orvelle::settings {

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`. The file keeps the mode (and, where allowed, the owner) of the file it replaces; a
// new file gets `mode`. Throws OSError (naming the path and the system's reason) when any
// step fails; the temporary file is removed then. A symbolic link at `path` is kept and its
// target replaced.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           unsigned mode = 0600);

// Removes the temporary files that writes interrupted by a crash or a kill left in `dir`,
// those at least `min_age` old (a younger one may be another process's write in progress).
void remove_stale_temporary_files(const std::filesystem::path& dir,
                                  std::chrono::seconds min_age = std::chrono::seconds(60));

}  // namespace orvelle::settings
