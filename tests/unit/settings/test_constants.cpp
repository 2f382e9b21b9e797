/*
 * Checks how the process environment is turned into the application's constants, and how its HTTP
 * server is bound. Most tests call compute_environment with two injected inputs, a lookup function
 * made by env_of and a SystemFacts record, so neither the real variables nor the real platform
 * affect them. The results are compared field by field. The last test is different in kind: it
 * starts a real server on a loopback port and inspects the sockets of its own process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "orvelle/settings/constants.hpp"

using namespace orvelle::constants;

namespace {

// The map is captured by copy, so the lookup stays valid after the argument is gone. An absent
// name gives nullopt and an empty value gives "", a difference that several switches depend on.
Getenv env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// The second field is the home directory, from which the default APP_DIR "/home/u/.config/Orvelle"
// is derived.
SystemFacts linux_facts() {
    return SystemFacts{"Linux", "/home/u", "/opt/none"};
}

}  // namespace

// The value is neither trimmed nor case-folded, so " on" and "ON" leave a switch off. The three
// variables are set together because they share this rule.
TEST(Environment, SwitchesAreOnOnlyForExactOn) {
    struct Row {
        const char* value;  // nullptr: unset
        bool expected;
    } rows[] = {{"on", true},    {"ON", false}, {"On", false},  {"1", false},
                {"true", false}, {"", false},   {" on", false}, {nullptr, false}};
    for (const auto& row : rows) {
        std::map<std::string, std::string> vars;
        // A null row leaves the map empty, which tests "unset" and not "set to nothing".
        if (row.value) {
            for (const char* name : {"ORVELLE_DEBUG", "ORVELLE_DEBUG_SMTP", "ORVELLE_DEBUG_LOCKS"})
                vars[name] = row.value;
        }
        auto e = compute_environment(env_of(vars), linux_facts());
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        EXPECT_EQ(e.DEBUG, row.expected);
        EXPECT_EQ(e.DEBUG_SMTP, row.expected);
        EXPECT_EQ(e.DEBUG_LOCKS, row.expected);
    }
}

// Unset means on here, unlike the debug switches, but a set value must still be exactly "on". "ON"
// therefore turns the cache off.
TEST(Environment, CacheDefaultsOnButOnlyExactOnKeepsIt) {
    EXPECT_TRUE(compute_environment(env_of({}), linux_facts()).CACHE_ENABLED);
    EXPECT_TRUE(
        compute_environment(env_of({{"ORVELLE_CACHE", "on"}}), linux_facts()).CACHE_ENABLED);
    EXPECT_FALSE(
        compute_environment(env_of({{"ORVELLE_CACHE", "off"}}), linux_facts()).CACHE_ENABLED);
    EXPECT_FALSE(
        compute_environment(env_of({{"ORVELLE_CACHE", "ON"}}), linux_facts()).CACHE_ENABLED);
}

// Unset and empty differ: no variable means app mode, while "" counts as some other mode.
TEST(Environment, AppModeOnlyForExactAppOrUnset) {
    struct Row {
        const char* value;
        bool is_app;
    } rows[] = {{nullptr, true}, {"app", true}, {"APP", false}, {"", false}, {"server", false}};
    for (const auto& row : rows) {
        std::map<std::string, std::string> vars;
        if (row.value) vars["ORVELLE_MODE"] = row.value;
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        EXPECT_EQ(compute_environment(env_of(vars), linux_facts()).IS_APP, row.is_app);
    }
}

// Needs Darwin, app mode and the switch at once. Each row that expects false breaks just one of
// the three conditions.
TEST(Environment, FramelessOnlyOnMacInAppModeWithSwitch) {
    struct Row {
        const char* platform;
        const char* mode;       // nullptr: unset (app)
        const char* frameless;  // nullptr: unset (defaults on)
        bool expected;
    } rows[] = {
        {"Darwin", nullptr, nullptr, true}, {"Darwin", "app", "on", true},
        {"Darwin", "app", "off", false},    {"Darwin", "server", "on", false},
        {"Linux", "app", "on", false},      {"Windows", "app", "on", false},
    };
    for (const auto& row : rows) {
        std::map<std::string, std::string> vars;
        if (row.mode) vars["ORVELLE_MODE"] = row.mode;
        if (row.frameless) vars["ORVELLE_FRAMELESS"] = row.frameless;
        SystemFacts facts{row.platform, "/home/u", "/opt/none"};
        auto e = compute_environment(env_of(vars), facts);
        SCOPED_TRACE(std::string(row.platform) + " " + (row.mode ? row.mode : "-") + " " +
                     (row.frameless ? row.frameless : "-"));
        EXPECT_EQ(e.FRAMELESS, row.expected);
    }
}

// An unlisted platform raises an error instead of falling back to some toolkit.
TEST(Environment, GuiLibByPlatformAndUnknownPlatformFails) {
    EXPECT_EQ(compute_environment(env_of({}), SystemFacts{"Linux", "/h", ""}).GUI_LIB, "gtk");
    EXPECT_EQ(compute_environment(env_of({}), SystemFacts{"Darwin", "/h", ""}).GUI_LIB, "cocoa");
    EXPECT_EQ(compute_environment(env_of({}), SystemFacts{"Windows", "/h", ""}).GUI_LIB,
              "winforms");
    EXPECT_THROW(compute_environment(env_of({}), SystemFacts{"FreeBSD", "/h", ""}), std::exception);
}

// The same overrides are evaluated twice, and only ORVELLE_DEBUG differs. Without it they are
// ignored, so a stray variable cannot redirect lookups in normal use.
TEST(Environment, OutsideServiceOverridesNeedDebug) {
    const std::map<std::string, std::string> overrides = {
        {"ORVELLE_ISPDB_URL", "https://127.0.0.1:1"},
        {"ORVELLE_AVATAR_URL", "https://127.0.0.1:2"},
        {"ORVELLE_SITE_ICON_URL", "https://127.0.0.1:3"},
        {"ORVELLE_DNS_SERVER", "127.0.0.1:5353"}};
    auto without = compute_environment(env_of(overrides), linux_facts());
    // rfind with position 0 tests for a prefix: the built-in address must be there and use https.
    EXPECT_EQ(without.ISPDB_URL.rfind("https://", 0), 0u);
    EXPECT_EQ(without.ISPDB_URL.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(without.AVATAR_URL.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(without.SITE_ICON_URL.find("127.0.0.1"), std::string::npos);
    // There is no built-in DNS server, so an ignored override leaves this empty.
    EXPECT_EQ(without.DNS_SERVER, "");

    auto debug = overrides;
    debug["ORVELLE_DEBUG"] = "on";
    auto with = compute_environment(env_of(debug), linux_facts());
    EXPECT_EQ(with.ISPDB_URL, "https://127.0.0.1:1");
    EXPECT_EQ(with.AVATAR_URL, "https://127.0.0.1:2");
    EXPECT_EQ(with.SITE_ICON_URL, "https://127.0.0.1:3");
    EXPECT_EQ(with.DNS_SERVER, "127.0.0.1:5353");
}

// The updater follows the same debug rule. With debug on, the override replaces the list of update
// addresses and is not added to it.
TEST(Environment, UpdateServerOverrideNeedsDebug) {
    auto without = compute_environment(
        env_of({{"ORVELLE_UPDATE_SERVER_URL", "http://127.0.0.1:9/"}}), linux_facts());
    EXPECT_NE(without.UPDATE_SERVER_URL, "http://127.0.0.1:9/");
    auto with = compute_environment(
        env_of({{"ORVELLE_UPDATE_SERVER_URL", "http://127.0.0.1:9/"}, {"ORVELLE_DEBUG", "on"}}),
        linux_facts());
    EXPECT_EQ(with.UPDATE_SERVER_URL, "http://127.0.0.1:9/");
    // An assertion, because the next line reads element 0.
    ASSERT_EQ(with.UPDATER_CONFIG.UPDATE_URLS.size(), 1u);
    EXPECT_EQ(with.UPDATER_CONFIG.UPDATE_URLS[0], "http://127.0.0.1:9/");
    EXPECT_EQ(with.UPDATER_CONFIG.COMPANY_NAME, "Tesbrin");
    EXPECT_EQ(with.UPDATER_CONFIG.MAX_DOWNLOAD_RETRIES, 3);
    EXPECT_EQ(with.UPDATER_CONFIG.PUBLIC_KEY.size(), 43u);
}

// Every path below is built from APP_DIR, so moving that one directory moves the caches, settings
// and log with it.
TEST(Environment, PathsFollowAppDir) {
    auto e = compute_environment(env_of({{"ORVELLE_APP_DIR", "/tmp/orv"}}), linux_facts());
    EXPECT_EQ(e.APP_DIR, "/tmp/orv");
    EXPECT_EQ(e.CACHE_DIR, "/tmp/orv/cache");
    EXPECT_EQ(e.ICON_CACHE_DIR, "/tmp/orv/cache/icons");
    EXPECT_EQ(e.CONTACTS_CACHE_DB_FILE, "/tmp/orv/cache/contacts.db");
    EXPECT_EQ(e.FOLDER_CACHE_DB_FILE, "/tmp/orv/cache/folders.db");
    EXPECT_EQ(e.WINDOW_CACHE_FILE, "/tmp/orv/cache/window_position.json");
    EXPECT_EQ(e.SETTINGS_FILE, "/tmp/orv/settings.json");
    EXPECT_EQ(e.LOG_FILE, "/tmp/orv/Orvelle.log");
    // Without the variable the directory comes from the home directory in the facts.
    EXPECT_EQ(compute_environment(env_of({}), linux_facts()).APP_DIR, "/home/u/.config/Orvelle");
    // Running from the source tree: both roots are absolute and the client root is inside it.
    EXPECT_FALSE(e.FROZEN);
    // Compared with each other and not with a fixed path, since the location of the source tree
    // varies.
    EXPECT_EQ(e.CLIENT_ROOT, e.META_FILE_ROOT + "/orvelle/client");
    EXPECT_EQ(e.SERVER_PORT, 4420);
}

// Each call to compute_environment makes a new token, so code that needs one stable token must
// keep a single result.
TEST(Environment, SessionTokensAreFreshVersion4Uuids) {
    auto a = compute_environment(env_of({}), linux_facts()).SESSION_TOKEN;
    auto b = compute_environment(env_of({}), linux_facts()).SESSION_TOKEN;
    EXPECT_NE(a, b);
    for (const auto& t : {a, b}) {
        // Guards the fixed indexes below. In the 8-4-4-4-12 layout the hyphens are at 8, 13, 18
        // and 23, index 14 holds the version digit and index 19 the variant, one of 8, 9, a or b.
        ASSERT_EQ(t.size(), 36u);
        EXPECT_EQ(t[14], '4');
        EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
        for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(t[i], '-');
        for (char c : t) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f')) << t;
    }
}

namespace {

// The file descriptors of this process's TCP sockets whose local port is `port` and that
// have a peer (accepted connections).
std::vector<int> accepted_sockets(int port) {
    std::vector<int> found;
    // Linux lists the open descriptors of the process here, with the descriptor number as the
    // entry's name.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t size = sizeof local;
        // Fails for descriptors that are not sockets, such as plain files, which are then skipped.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
            local.sin_family != AF_INET)
            continue;
        // The previous call may have changed size, so it is set again before it is reused.
        size = sizeof peer;
        // The listening socket has this local port but no peer, and the client's end has the port
        // as its peer's and not its own. Only the accepted side meets both conditions.
        if (ntohs(local.sin_port) == port &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0)
            found.push_back(fd);
    }
    return found;
}

}  // namespace

TEST(BoundServer, AcceptedConnectionsSendWithoutNagleDelay) {
    // Replies go out as a head and a body; with Nagle's algorithm on, the body's tail waits
    // for the client's delayed ACK.
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide. The return value
    // is the port to connect to.
    const int port = bind_with_system_backlog(server, "127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    httplib::Client client("127.0.0.1", port);
    // Keep-alive holds the accepted connection open after the reply, so it can still be found
    // among the descriptors.
    client.set_keep_alive(true);
    auto reply = client.Get("/");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
    auto sockets = accepted_sockets(port);
    // With no socket found, the loop below would pass without checking anything.
    ASSERT_FALSE(sockets.empty());
    for (int fd : sockets) {
        int nodelay = 0;
        socklen_t size = sizeof nodelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
        EXPECT_NE(nodelay, 0) << "fd " << fd;
    }
    // stop() makes listen_after_bind return in the serving thread, and only then can join finish.
    client.stop();
    server.stop();
    serving.join();
}
