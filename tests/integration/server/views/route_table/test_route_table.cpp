// Walks the route table of the real boot, served over a loopback socket, so that every route,
// those added later included, meets the frame's rules: the token, requests from other sites,
// the body size and the JSON depth.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "orvelle/log.hpp"
#include "orvelle/platform/keyring/keyring.hpp"
#include "orvelle/secrets.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/server/views/boot.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/store.hpp"

namespace fs = std::filesystem;
using orvelle::server::MAX_REQUEST_BODY;
using orvelle::server::RouteInfo;
using orvelle::server::RouteKind;

namespace {

// Installed as the session token before boot and sent by the tests that must get past the token
// check.
const std::string TOKEN = "11111111-2222-4333-8444-555555555555";

// A secret store that holds nothing and counts the attempts to write to it, so a test can show
// that no refused request got as far as saving a password.
class NoKeyring : public orvelle::keyring::Keyring {
  public:
    std::string name() const override { return "none"; }
    std::optional<std::string> get_password(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    void set_password(const std::string&, const std::string&, const std::string&) override {
        ++writes;
    }
    bool delete_password(const std::string&, const std::string&) override { return false; }
    int writes = 0;
};

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that the server can bind the same number.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A concrete path for a pattern: every parameter filled with something it matches.
std::string concrete(const std::string& pattern) {
    std::string out;
    // "/send/<uid>" becomes "/send/x", while a parameter that starts with "<int:" becomes "1",
    // since a letter would not pass for a number. Every '<' needs its '>': the loop jumps to just
    // past the closing bracket.
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '<') {
            size_t end = pattern.find('>', i);
            out += pattern.compare(i, 5, "<int:") == 0 ? "1" : "x";
            i = end + 1;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

// Methods whose requests get an explicit "Content-Length: 0" when a test sends no body, and which
// the body limit test walks.
bool reads_body(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The status stays 0 when the connection fails or too little comes back to hold a status line, so
// it matches none of the codes the tests expect.
struct RawReply {
    int status = 0;
    std::string head;
    std::string body;
};

// One request written byte for byte; the server may answer before the body is all sent.
RawReply send_raw(int port, const std::string& head, const std::string& chunk = "",
                  int chunks = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Bounds each recv to 15 seconds, so a server that goes silent ends the read loop with
    // whatever has arrived instead of hanging the test.
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    RawReply reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return reply;
    }
    auto send_all = [fd](const std::string& data) {
        for (size_t sent = 0; sent < data.size();) {
            // The server may close its end while the body is still being written. Without
            // MSG_NOSIGNAL that write would raise SIGPIPE and end the whole test process; with it,
            // send just returns an error.
            ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    };
    // A failed send is no failure of the test: the server may have refused the request early, and
    // its reply is read below all the same.
    if (send_all(head)) {
        // The sending happens in the loop condition, so it stops at the first failed chunk. No
        // closing zero-length chunk follows, so a refusal has to come from the size reached and
        // not from the end of the body.
        for (int i = 0; i < chunks && send_all(chunk); ++i) {
        }
    }
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        auto end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto at = data.find("Content-Length: ");
        // The position test accepts the length only from the head, not from similar text in the
        // body; 16 is the length of "Content-Length: ". A reply without that header is read until
        // the server closes or the timeout passes.
        if (at != std::string::npos && at < end &&
            data.size() >= end + 4 + std::stoul(data.substr(at + 16)))
            break;
    }
    ::close(fd);
    auto end = data.find("\r\n\r\n");
    // In "HTTP/1.1 413 ..." the three status digits start at offset 9.
    if (data.size() > 12) reply.status = std::stoi(data.substr(9, 3));
    reply.head = data.substr(0, end);
    if (end != std::string::npos) reply.body = data.substr(end + 4);
    return reply;
}

// One booted server is shared by all tests of the suite, hence the static members. The tests look
// at replies and the route list and change no settings between them, so their order does not
// matter.
class RouteTable : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        orvelle::log::reset_for_tests(orvelle::log::Level::CRITICAL, {});
        dir_ = fs::temp_directory_path() / ("orvelle-route-table-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "cache");
        auto& env = orvelle::constants::mutable_env();
        env.SESSION_TOKEN = TOKEN;
        // The port goes to the server and to port_ at once, because the raw requests and their
        // Host header must name the port the server listens on.
        env.SERVER_PORT = port_ = free_port();
        env.IS_APP = false;
        env.DEBUG = false;
        env.APP_DIR = dir_.string();
        env.CACHE_DIR = (dir_ / "cache").string();
        env.ICON_CACHE_DIR = (dir_ / "cache" / "icons").string();
        env.SETTINGS_FILE = (dir_ / "settings.json").string();
        env.FOLDER_CACHE_DB_FILE = (dir_ / "cache" / "folders.db").string();
        env.CONTACTS_CACHE_DB_FILE = (dir_ / "cache" / "contacts.db").string();
        env.WINDOW_CACHE_FILE = (dir_ / "cache" / "window_position.json").string();
        // Nothing in this walk may reach past the loopback interface.
        env.UPDATE_SERVER_URL = "http://127.0.0.1:9";
        env.UPDATER_CONFIG.UPDATE_URLS = {env.UPDATE_SERVER_URL};
        orvelle::settings::reset_settings_for_tests();
        auto keyring = std::make_unique<NoKeyring>();
        // Taken before the move, since the unique_ptr is empty afterwards. The secrets module owns
        // the store from then on; keyring_ only looks at it.
        keyring_ = keyring.get();
        orvelle::secrets::use_store(std::move(keyring));

        app_ = new orvelle::server::App();
        auto steps = orvelle::views::boot_steps();
        // This step is taken out of the boot, as the store to use has just been installed by hand.
        steps.prepare_secrets = nullptr;
        app_->boot(steps);
        // serve() blocks, so it gets its own thread. Exceptions are caught there because one
        // leaving a thread would end the process; a server that failed to start shows up in the
        // polling below instead.
        std::thread([] {
            try {
                app_->serve();
            } catch (const std::exception&) {
            }
        }).detach();
        httplib::Client client("127.0.0.1", port_);
        // Up to 200 tries with 25 ms between them, so about five seconds of waiting before the
        // suite is failed.
        for (int i = 0; i < 200; ++i) {
            if (auto r = client.Get("/ping"); r && r->status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "the server did not answer";
    }
    static void TearDownTestSuite() {
        // The serving thread is detached and cannot be joined, so the App is stopped but not
        // deleted: the thread may still be leaving serve() at this point.
        app_->stop();
        fs::remove_all(dir_);
    }

    // Closes the head with the blank line, so a caller adds a body simply by appending to the
    // result. A body's length has to be among the headers passed in.
    static std::string head(const std::string& method, const std::string& target,
                            const std::vector<std::string>& headers) {
        std::string out = method + " " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        for (const auto& h : headers) out += h + "\r\n";
        return out + "\r\n";
    }

    static std::vector<RouteInfo> routes() { return app_->routes(); }

    static inline fs::path dir_;
    static inline int port_ = 0;
    static inline orvelle::server::App* app_ = nullptr;
    static inline NoKeyring* keyring_ = nullptr;
};

}  // namespace

TEST_F(RouteTable, HoldsTheRoutesOfEveryFamily) {
    std::map<std::string, RouteKind> seen;
    for (const auto& r : routes()) seen[r.method + " " + r.pattern] = r.kind;
    // Checked with count() first because the seen[...] lookups below would quietly insert a
    // default kind for a missing route.
    for (const char* expected : {"GET /ping", "GET /", "POST /create-send", "GET /open-link",
                                 "GET /api/folders", "PUT /api/settings", "GET /select-files"})
        EXPECT_TRUE(seen.count(expected)) << expected;
    EXPECT_EQ(seen["GET /"], RouteKind::page);
    EXPECT_EQ(seen["GET /send/<uid>"], RouteKind::page);
    EXPECT_EQ(seen["POST /create-send"], RouteKind::action);
    EXPECT_EQ(seen["GET /open-link"], RouteKind::action);
    // Pages are exempt from the refusal of other sites, so a page route that took a changing
    // method would open that method to them.
    for (const auto& r : routes()) {
        if (r.kind == RouteKind::page) {
            EXPECT_EQ(r.method, "GET") << r.pattern;
        }
    }
}

TEST_F(RouteTable, ApiRoutesRefuseAMissingOrWrongToken) {
    for (const auto& r : routes()) {
        if (r.pattern.rfind("/api", 0) != 0) continue;
        std::string path = concrete(r.pattern);
        // For "/api/folders" the rest is "/folders", which gives the targets "/%61pi/folders",
        // "//api/folders" and "/api%2Ffolders". Each spells the same path in a way that a plain
        // prefix check on "/api" could miss.
        std::string rest = path.substr(4);
        struct Row {
            std::string label, target;
            std::vector<std::string> headers;
        } rows[] = {
            {"no token", path, {}},
            {"wrong token", path, {"Orvelle-Session-Token: " + std::string(TOKEN.size(), '0')}},
            {"empty token", path, {"Orvelle-Session-Token: "}},
            {"wrong header, right query",
             path + "?Orvelle-Session-Token=" + TOKEN,
             {"Orvelle-Session-Token: x"}},
            {"escaped a", "/%61pi" + rest, {}},
            {"double slash", "/" + path, {}},
            {"escaped slash", "/api%2F" + rest.substr(1), {}},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(r.method + " " + r.pattern + " / " + row.label);
            auto headers = row.headers;
            if (reads_body(r.method)) headers.push_back("Content-Length: 0");
            RawReply reply = send_raw(port_, head(r.method, row.target, headers));
            // Both codes count as a refusal: a respelled target may match no route at all and end
            // in 404 instead of 401.
            EXPECT_TRUE(reply.status == 401 || reply.status == 404)
                << reply.status << " " << reply.body;
        }
    }
}

TEST_F(RouteTable, OnlyPagesAnswerOtherSites) {
    const std::vector<std::pair<std::string, std::string>> foreign = {
        {"cross-site", "Sec-Fetch-Site: cross-site"},
        {"same-site", "Sec-Fetch-Site: same-site"},
        {"foreign origin", "Origin: http://evil.example"},
        {"opaque origin", "Origin: null"},
    };
    for (const auto& r : routes()) {
        if (r.kind == RouteKind::page) continue;
        for (const auto& [label, header] : foreign) {
            SCOPED_TRACE(r.method + " " + r.pattern + " / " + label);
            // The right token is sent along, so the foreign origin is the only thing left to
            // refuse, and the expected code is 403 rather than 401.
            std::vector<std::string> headers{header, "Orvelle-Session-Token: " + TOKEN};
            if (reads_body(r.method)) headers.push_back("Content-Length: 0");
            RawReply reply = send_raw(port_, head(r.method, concrete(r.pattern), headers));
            EXPECT_EQ(reply.status, 403) << reply.body;
        }
    }
}

TEST_F(RouteTable, BodiesAreBoundedInSizeAndDepth) {
    // One complete chunk of a chunked body: the size in hex, "100000" for 1 MiB, then that many
    // spaces, then the line end.
    const std::string chunk = [] {
        std::string data(1 << 20, ' ');
        char size[16];
        std::snprintf(size, sizeof size, "%x\r\n", 1 << 20);
        return size + data + "\r\n";
    }();
    // Well-formed JSON, 100000 levels deep but only 200000 bytes long, so its depth is what earns
    // the 400. It has to stay below MAX_REQUEST_BODY, or the answer would be 413.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string auth = "Orvelle-Session-Token: " + TOKEN;
    const std::string json = "Content-Type: application/json";
    int checked = 0;
    for (const auto& r : routes()) {
        if (!reads_body(r.method)) continue;
        ++checked;
        SCOPED_TRACE(r.method + " " + r.pattern);
        const std::string path = concrete(r.pattern);
        // Only the head is sent, so the refusal has to come from the declared length, before a
        // single body byte arrives.
        RawReply declared = send_raw(
            port_, head(r.method, path,
                        {auth, json, "Content-Length: " + std::to_string(MAX_REQUEST_BODY + 1)}));
        EXPECT_EQ(declared.status, 413) << declared.body;
        // The HTTP server reads no chunked body for DELETE at all, so none can pile up there.
        if (r.method != "DELETE") {
            // The shift rounds the limit down to whole MiB and two chunks are added, so the total
            // passes the limit even when it is no round number. A limit of 10 MiB would mean 12
            // chunks.
            RawReply chunked =
                send_raw(port_, head(r.method, path, {auth, json, "Transfer-Encoding: chunked"}),
                         chunk, static_cast<int>(MAX_REQUEST_BODY >> 20) + 2);
            EXPECT_EQ(chunked.status, 413) << chunked.body;
        }
        RawReply nested = send_raw(
            port_,
            head(r.method, path, {auth, json, "Content-Length: " + std::to_string(deep.size())}) +
                deep);
        EXPECT_EQ(nested.status, 400) << nested.body;
    }
    // Without this the test would pass on a table in which no route reads a body.
    EXPECT_GT(checked, 0);
    EXPECT_EQ(keyring_->writes, 0);
}

TEST_F(RouteTable, EveryReplyForbidsSniffing) {
    for (const auto& r : routes()) {
        if (r.method != "GET") continue;
        SCOPED_TRACE(r.pattern);
        // Actions are refused before they run, so walking the table opens nothing; pages render.
        RawReply reply =
            send_raw(port_, head("GET", concrete(r.pattern), {"Origin: http://evil.example"}));
        // The status is left unchecked, because the header must be on refusals and rendered pages
        // alike.
        EXPECT_NE(reply.head.find("X-Content-Type-Options: nosniff"), std::string::npos)
            << reply.head;
    }
}

// Compressing on loopback costs far more than it saves: the HTTP library's brotli at its
// slowest setting held the main page's script back by most of a second.
TEST_F(RouteTable, RepliesTravelUncompressedWhateverTheClientAccepts) {
    // Sent to every target because /api/settings would otherwise answer with a refusal, and the
    // test would see only the error body's headers.
    const std::string token_header = "Orvelle-Session-Token: " + TOKEN;
    for (const char* target : {"/ping", "/", "/api/settings", "/static/dist/version.json"}) {
        SCOPED_TRACE(target);
        RawReply reply = send_raw(
            port_, head("GET", target, {"Accept-Encoding: br, gzip, deflate", token_header}));
        EXPECT_EQ(reply.head.find("Content-Encoding"), std::string::npos) << reply.head;
    }
}
