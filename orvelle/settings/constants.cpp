#include "orvelle/settings/constants.hpp"

#include <httplib.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/desktop/desktop.hpp"
#include "orvelle/settings/atomic_file.hpp"

#ifndef ORVELLE_SOURCE_DIR
#error "ORVELLE_SOURCE_DIR must name the project root"
#endif
#ifndef ORVELLE_WEBSITE_URL
#define ORVELLE_WEBSITE_URL "https://orvelle.example"
#endif
#ifndef ORVELLE_UPDATE_SERVER_URL
#define ORVELLE_UPDATE_SERVER_URL "https://updates.orvelle.example"
#endif
#ifndef ORVELLE_ISPDB_URL
#define ORVELLE_ISPDB_URL "https://autoconfig.thunderbird.net"
#endif
#ifndef ORVELLE_AVATAR_URL
#define ORVELLE_AVATAR_URL "https://www.gravatar.com"
#endif
#ifndef ORVELLE_SITE_ICON_URL
#define ORVELLE_SITE_ICON_URL "https://icons.duckduckgo.com"
#endif
#ifndef ORVELLE_UPDATE_PUBLIC_KEY
#define ORVELLE_UPDATE_PUBLIC_KEY ""
#endif

namespace fs = std::filesystem;

namespace orvelle::constants {

namespace {
Environment& storage() {
    static Environment e;
    return e;
}
std::shared_ptr<httplib::Server> bound_server;
}  // namespace

const Environment& env() {
    return storage();
}
Environment& mutable_env() {
    return storage();
}

std::shared_ptr<httplib::Server> take_bound_server() {
    return std::move(bound_server);
}

std::string uuid4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw OSError("The secure random source failed");
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

int bind_with_system_backlog(httplib::Server& server, const char* host, int port) {
    auto fd = std::make_shared<socket_t>(INVALID_SOCKET);
    // A reply goes out as two writes (head, then body); with Nagle's algorithm the body's
    // last segment waits for the client's delayed ACK of the head, up to 40 ms on Linux.
    // Accepted sockets inherit the option from the listening one.
    server.set_tcp_nodelay(true);
    server.set_socket_options([fd](socket_t sock) {
        httplib::default_socket_options(sock);
        *fd = sock;
    });
    int bound =
        port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) return bound;
    // listen() again on a listening socket only changes its backlog.
    if (::listen(*fd, SOMAXCONN) != 0)
        throw OSError(std::string("Cannot set the listening backlog: ") + std::strerror(errno));
    return bound;
}

void create_private_directories(const std::string& dir) {
    fs::path path = fs::absolute(dir);
    fs::path current;
    for (const auto& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            throw OSError("Cannot create directory " + current.string() + ": " +
                          std::strerror(errno));
    }
    if (!fs::is_directory(path))
        throw OSError("Cannot create directory " + path.string() + ": not a directory");
}

std::optional<std::string> process_getenv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool switch_on(const Getenv& getenv, const char* name, bool default_value) {
    auto v = getenv(name);
    if (!v) return default_value;
    return *v == "on";
}

SystemFacts detect_system() {
    SystemFacts facts;
    struct utsname u {};
    if (uname(&u) == 0) facts.platform = u.sysname;
    facts.home_dir = desktop::home_directory().value_or("");
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) facts.executable_dir = exe.parent_path().string();
    return facts;
}

Environment compute_environment(const Getenv& getenv, const SystemFacts& system) {
    Environment e;
    // 1. The session token.
    e.SESSION_TOKEN = uuid4();

    // 2. Directories and files.
    if (auto dir = getenv("ORVELLE_APP_DIR"); dir && !dir->empty()) {
        e.APP_DIR = *dir;
    } else if (system.platform == "Darwin") {
        e.APP_DIR =
            (fs::path(system.home_dir) / "Library" / "Application Support" / APP_NAME).string();
    } else if (system.platform == "Windows") {
        e.APP_DIR = (fs::path(system.home_dir) / "AppData" / "Local" / APP_NAME).string();
    } else {
        auto xdg = getenv("XDG_CONFIG_HOME");
        fs::path base =
            xdg && !xdg->empty() ? fs::path(*xdg) : fs::path(system.home_dir) / ".config";
        e.APP_DIR = (base / APP_NAME).string();
    }
    fs::path app(e.APP_DIR);
    e.CACHE_DIR = (app / "cache").string();
    e.ICON_CACHE_DIR = (fs::path(e.CACHE_DIR) / "icons").string();
    e.CONTACTS_CACHE_DB_FILE = (fs::path(e.CACHE_DIR) / "contacts.db").string();
    e.FOLDER_CACHE_DB_FILE = (fs::path(e.CACHE_DIR) / "folders.db").string();
    e.WINDOW_CACHE_FILE = (fs::path(e.CACHE_DIR) / "window_position.json").string();
    e.SETTINGS_FILE = (app / "settings.json").string();
    e.LOG_FILE = (app / "Orvelle.log").string();

    // 3. Switches.
    e.DEBUG = switch_on(getenv, "ORVELLE_DEBUG");
    e.DEBUG_SMTP = switch_on(getenv, "ORVELLE_DEBUG_SMTP");
    e.DEBUG_LOCKS = switch_on(getenv, "ORVELLE_DEBUG_LOCKS");
    auto mode = getenv("ORVELLE_MODE");
    e.IS_APP = !mode || *mode == "app";
    e.CACHE_ENABLED = switch_on(getenv, "ORVELLE_CACHE", true);

    // 4. A packaged build carries its data files and the bundle marker beside the program.
    fs::path bundle(system.executable_dir);
    e.FROZEN = !system.executable_dir.empty() && fs::is_regular_file(bundle / BUNDLE_MARKER_FILE);
    if (e.FROZEN) {
        e.CLIENT_ROOT = fs::absolute(bundle).string();
        e.META_FILE_ROOT = e.CLIENT_ROOT;
    } else {
        fs::path root = fs::absolute(ORVELLE_SOURCE_DIR);
        e.CLIENT_ROOT = (root / "orvelle" / "client").string();
        e.META_FILE_ROOT = root.string();
    }

    // 5. Platform and window back end.
    e.PLATFORM = system.platform;
    e.FRAMELESS =
        e.IS_APP && e.PLATFORM == "Darwin" && switch_on(getenv, "ORVELLE_FRAMELESS", true);
    if (e.PLATFORM == "Darwin") {
        e.GUI_LIB = "cocoa";
    } else if (e.PLATFORM == "Linux") {
        e.GUI_LIB = "gtk";
    } else if (e.PLATFORM == "Windows") {
        e.GUI_LIB = "winforms";
    } else {
        throw OSError("Unsupported operating system: " + e.PLATFORM + " has no window back end");
    }

    // 6, 7. Configured URLs, with the debug-only update-server override.
    e.WEBSITE_URL = ORVELLE_WEBSITE_URL;
    e.UPDATE_SERVER_URL = ORVELLE_UPDATE_SERVER_URL;
    if (e.DEBUG) {
        if (auto url = getenv("ORVELLE_UPDATE_SERVER_URL")) e.UPDATE_SERVER_URL = *url;
    }
    // The outside services likewise, so that tests and development never leave the machine.
    e.ISPDB_URL = ORVELLE_ISPDB_URL;
    e.AVATAR_URL = ORVELLE_AVATAR_URL;
    e.SITE_ICON_URL = ORVELLE_SITE_ICON_URL;
    if (e.DEBUG) {
        if (auto url = getenv("ORVELLE_ISPDB_URL")) e.ISPDB_URL = *url;
        if (auto url = getenv("ORVELLE_AVATAR_URL")) e.AVATAR_URL = *url;
        if (auto url = getenv("ORVELLE_SITE_ICON_URL")) e.SITE_ICON_URL = *url;
        if (auto server = getenv("ORVELLE_DNS_SERVER")) e.DNS_SERVER = *server;
    }

    // 8. The update client's configuration.
    e.UPDATER_CONFIG.PUBLIC_KEY = ORVELLE_UPDATE_PUBLIC_KEY;
    e.UPDATER_CONFIG.UPDATE_URLS = {e.UPDATE_SERVER_URL};

    e.SERVER_PORT = DEFAULT_SERVER_PORT;
    return e;
}

void fix_environment() {
    // The copy that child processes are started with, taken while no other thread runs.
    desktop::startup_environment();
    Environment e = compute_environment(process_getenv, detect_system());

    // 9. In app mode without debug the system picks the port; the socket listens from now on.
    if (e.IS_APP && !e.DEBUG) {
        auto server = std::make_shared<httplib::Server>();
        int port = bind_with_system_backlog(*server, SERVER_HOST, 0);
        if (port <= 0) throw OSError("Cannot bind a listening socket on 127.0.0.1");
        e.SERVER_PORT = port;
        bound_server = std::move(server);
    }

    // 10. Directories, each only when missing: subjects, addresses and contacts live here, so
    // no other user of the machine may read them.
    for (const auto& dir : {e.APP_DIR, e.CACHE_DIR, e.ICON_CACHE_DIR}) {
        if (!fs::exists(dir)) create_private_directories(dir);
    }
    // Writes cut short by a crash or a kill leave their temporary files behind.
    for (const auto& dir :
         {fs::path(e.APP_DIR), fs::path(e.CACHE_DIR), fs::path(e.APP_DIR) / "secrets"})
        settings::remove_stale_temporary_files(dir);
    storage() = e;

    // 11. Logging.
    log::setup_logging(e.DEBUG, e.LOG_FILE);
    log::debug("App dir set to: " + e.APP_DIR);
}

}  // namespace orvelle::constants
