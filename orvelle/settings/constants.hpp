// Process-wide values fixed once at start-up, before any other thread exists, and
// read-only afterwards. Tests may adjust them through mutable_env() before use.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace orvelle::constants {

inline constexpr const char* APP_NAME = "Orvelle";
inline constexpr int DEFAULT_WINDOW_WIDTH = 1400;
inline constexpr int DEFAULT_WINDOW_HEIGHT = 800;
inline constexpr int DEFAULT_WINDOW_LEFT = 0;
inline constexpr int DEFAULT_WINDOW_TOP = 0;
inline constexpr std::array<const char*, 6> ALIAS_FOLDER_NAMES = {"inbox",  "sent",  "archive",
                                                                  "drafts", "trash", "spam"};
inline constexpr const char* SERVER_HOST = "127.0.0.1";
inline constexpr int DEFAULT_SERVER_PORT = 4420;
// Packaging writes this file into the bundle directory; a program that finds it beside
// itself runs FROZEN, with the bundle as both roots and as the target of self-updates.
inline constexpr const char* BUNDLE_MARKER_FILE = "orvelle.bundle";

struct UpdaterConfig {
    std::string PUBLIC_KEY;
    std::string COMPANY_NAME = "Tesbrin";
    std::string APP_NAME = "Orvelle";
    std::vector<std::string> UPDATE_URLS;
    int MAX_DOWNLOAD_RETRIES = 3;
};

struct Environment {
    std::string SESSION_TOKEN;

    std::string APP_DIR;
    std::string CACHE_DIR;
    std::string ICON_CACHE_DIR;
    std::string CONTACTS_CACHE_DB_FILE;
    std::string FOLDER_CACHE_DB_FILE;
    std::string WINDOW_CACHE_FILE;
    std::string SETTINGS_FILE;
    std::string LOG_FILE;

    bool DEBUG = false;
    bool DEBUG_SMTP = false;
    bool DEBUG_LOCKS = false;
    bool IS_APP = true;
    bool CACHE_ENABLED = true;

    bool FROZEN = false;
    std::string CLIENT_ROOT;
    std::string META_FILE_ROOT;

    std::string PLATFORM;
    bool FRAMELESS = false;
    std::string GUI_LIB;

    std::string WEBSITE_URL;
    std::string UPDATE_SERVER_URL;
    UpdaterConfig UPDATER_CONFIG;

    // Outside services, "https://host[:port]" without a trailing slash; with DEBUG on each
    // can be pointed elsewhere (ORVELLE_ISPDB_URL, ORVELLE_AVATAR_URL, ORVELLE_SITE_ICON_URL).
    std::string ISPDB_URL;
    std::string AVATAR_URL;
    std::string SITE_ICON_URL;
    // The name server for MX look-ups, "ip[:port]"; empty for the system's resolvers.
    // Only ORVELLE_DNS_SERVER with DEBUG on sets it.
    std::string DNS_SERVER;

    std::string SERVER_HOST_VALUE = SERVER_HOST;
    int SERVER_PORT = DEFAULT_SERVER_PORT;
};

using Getenv = std::function<std::optional<std::string>(const char* name)>;

// Inputs that come from the operating system rather than the environment.
struct SystemFacts {
    std::string platform;        // "Linux", "Darwin", "Windows" or anything else
    std::string home_dir;        // for the default APP_DIR
    std::string executable_dir;  // where the running program lies
};

SystemFacts detect_system();
std::optional<std::string> process_getenv(const char* name);

// A switch is on only for the exact text "on".
bool switch_on(const Getenv& getenv, const char* name, bool default_value = false);

// Steps 1 to 8: the pure part of fixing the environment. Throws for an unsupported OS.
Environment compute_environment(const Getenv& getenv, const SystemFacts& system);

// All eleven steps on the real process: computes, binds the listener in app mode
// without debug, creates directories, sets up logging.
void fix_environment();

const Environment& env();
Environment& mutable_env();

// The HTTP server already listening on the loopback socket (app mode without debug), or null.
std::shared_ptr<httplib::Server> take_bound_server();

// Binds `server` to host:port (port 0: one the system picks) and listens with the system's
// default backlog (SOMAXCONN) rather than the HTTP library's 5, which drops connections
// under a burst, and with TCP_NODELAY on its connections. Returns the bound port, or a
// value <= 0 when binding failed.
int bind_with_system_backlog(httplib::Server& server, const char* host, int port);

// Creates `dir` and any missing parents, each new one readable by the user alone (0700);
// existing directories keep their mode.
void create_private_directories(const std::string& dir);

// A random UUID version 4 from the system's secure random source.
std::string uuid4();

}  // namespace orvelle::constants
