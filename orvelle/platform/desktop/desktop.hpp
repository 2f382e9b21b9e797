// What the program asks of the user's desktop session: the home and Downloads folders, and
// opening a web address in the user's browser. Views and settings come here instead of
// reading the environment or starting programs themselves.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvelle::desktop {

// "NAME=value" entries, as a process environment.
using Environment = std::vector<std::string>;

// The process environment as it was on the first call, which start-up makes before any
// other thread runs. Nothing after start-up changes the process's own environment (glibc
// does not make that safe while other threads read it); a child process is given an
// environment built from this copy instead.
const Environment& startup_environment();

// The value of `name` in `environment`, nothing when it is absent.
std::optional<std::string> variable(const Environment& environment, const std::string& name);

// The user's home directory: HOME from the start-up environment when it is set and not
// empty, else the password database's entry; nothing when neither gives one.
std::optional<std::string> home_directory();

// "Downloads" in the home directory (not created when missing); OSError without a home.
std::string downloads_directory();

// The name under which an attachment is saved, the `n`th candidate when earlier ones are
// taken ("report.pdf", "report-1.pdf", ...): one path component, no control characters, at
// most 255 bytes with the extension kept.
std::string download_file_name(const std::string& filename, int n = 0);

// Writes `data` to a new file in `directory` named download_file_name(filename, n) for the
// first n whose name is free; returns the path written. The file is created exclusively, so
// nothing that exists (or a link planted at the name) is ever written through. OSError when
// the directory is missing or the file cannot be written.
std::string write_download(const std::string& directory, const std::string& filename,
                           const std::string& data);

// write_download into downloads_directory().
std::string save_download(const std::string& filename, const std::string& data);

// Asks the desktop to open `url` in the user's default browser, through GLib's "gio open"
// found on the environment's PATH, and waits for it to report; false when it could not.
// The browser gets `environment` without XDG_DATA_DIRS, so it does not inherit the data
// directories that the window toolkit was given, and none of this process's descriptors.
bool open_url(const std::string& url, const Environment& environment);

// open_url with the start-up environment.
bool open_url(const std::string& url);

}  // namespace orvelle::desktop
