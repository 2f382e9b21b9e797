// GET and POST /api/update over a real HTTP socket, against the loopback HTTPS channel:
// the reply shapes the settings page relies on, and failures as JSON error bodies.
#include <gtest/gtest.h>

#include "integration/update/channel.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/server/views/update_api.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/update.hpp"
#include "support/log_capture.hpp"

namespace orvelle {
namespace {

using namespace testkit;

// The same value goes into the environment and into the header that call() sends; the two must
// agree.
const std::string TOKEN = "11111111-2222-4333-8444-555555555555";

// Two servers run here: call() talks plain HTTP to the application, and the application in turn
// fetches from the HTTPS channel. A test therefore sees both the reply to the client and the
// effect on the installed bundle.
class UpdateRoutes : public ::testing::Test {
  protected:
    void SetUp() override {
        channel = std::make_unique<ChannelServer>(dir.path);
        install = dir.path / "apps";
        bundle = install / "Orvelle";
        make_bundle(bundle, "1.0.0", "installed");

        auto listener = std::make_shared<httplib::Server>();
        // Bound before the settings are filled in, because SERVER_PORT needs the number. The App
        // then gets this same listener, already bound.
        port = listener->bind_to_any_port(constants::SERVER_HOST);
        ASSERT_GT(port, 0);
        auto& env = constants::mutable_env();
        saved = env;
        env.SESSION_TOKEN = TOKEN;
        env.SERVER_PORT = port;
        env.IS_APP = false;
        env.FROZEN = true;
        env.CLIENT_ROOT = bundle.string();
        env.UPDATER_CONFIG.PUBLIC_KEY = key.public_key_text();
        env.UPDATER_CONFIG.UPDATE_URLS = {channel->url()};
        reset_update_client_for_tests();

        app = std::make_unique<server::App>(listener);
        server::BootSteps steps;
        // Only the update routes are registered, so the rest of the API takes no part in these
        // tests.
        steps.register_api.push_back(views::register_update_routes);
        app->boot(steps);
        // serve() blocks until stop(), so it gets a thread of its own.
        serving = std::thread([this] { app->serve(); });
        // Tries up to 200 times with 10 ms pauses, about two seconds plus the time of the
        // attempts. Running out of tries is no failure here; the test's own requests would show
        // it.
        for (int i = 0; i < 200 && !ping(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void TearDown() override {
        // The order matters: stop() lets serve() return, the join makes sure the thread has
        // finished, and only then are the settings it may be reading restored.
        app->stop();
        serving.join();
        reset_update_client_for_tests();
        constants::mutable_env() = saved;
    }

    bool ping() {
        httplib::Client c(constants::SERVER_HOST, port);
        auto r = c.Get("/ping");
        // The result is empty when the connection fails, so it is tested before its status is
        // read.
        return r && r->status == 200;
    }
    std::pair<int, std::string> call(const std::string& method) {
        httplib::Client c(constants::SERVER_HOST, port);
        // A POST answers only after the archive has been downloaded, extracted and swapped in, so
        // the reply may take a while.
        c.set_read_timeout(std::chrono::seconds(30));
        httplib::Headers headers = {{"Orvelle-Session-Token", TOKEN}};
        auto r = method == "GET" ? c.Get("/api/update", headers)
                                 : c.Post("/api/update", headers, "", "text/plain");
        // Status 0 stands for no reply at all, with the transport error as the text, so a failed
        // comparison prints the cause.
        if (!r) return {0, httplib::to_string(r.error())};
        return {r->status, r->body};
    }

    TempDir dir;
    SigningKey key;
    std::unique_ptr<ChannelServer> channel;
    fs::path install, bundle;
    int port = 0;
    constants::Environment saved;
    std::unique_ptr<server::App> app;
    std::thread serving;
};

TEST_F(UpdateRoutes, NoUpdate) {
    Release r;
    r.version = "1.0.0";
    publish(*channel, key, dir.path, r);
    LogCapture log(log::Level::WARNING);
    // No update is a normal answer to GET but a 404 to POST, which has nothing to apply. Bodies
    // are compared as text, so the order of the keys counts too.
    EXPECT_EQ(call("GET"), std::make_pair(200, std::string(R"({"update":null})")));
    EXPECT_EQ(call("POST"),
              std::make_pair(404, std::string(R"({"status_code":404,"error_name":"Not Found",)"
                                              R"("error_message":"No update found!"})")));
    EXPECT_EQ(read_file(bundle / "orvelle"), "binary installed");
}

TEST_F(UpdateRoutes, UpdateOfferedThenApplied) {
    publish(*channel, key, dir.path, Release{});
    EXPECT_EQ(call("GET"),
              std::make_pair(200, std::string(R"({"update":"1.1.0","current_version":"1.0.0"})")));
    EXPECT_EQ(channel->requests(channel_dir() + "Orvelle-1.1.0.tar.zst"), 0)
        << "a check must not download";
    // The reply comes after the swap, so the new files can be checked at once without waiting.
    EXPECT_EQ(call("POST"), std::make_pair(200, std::string(R"({"update_ready":true})")));
    EXPECT_EQ(read_file(bundle / "orvelle"), "binary new 1.1.0");
    EXPECT_EQ(listing(install), std::vector<std::string>{"Orvelle"});
    // The running program still reports its own version until it restarts.
    EXPECT_EQ(call("GET"),
              std::make_pair(200, std::string(R"({"update":"1.1.0","current_version":"1.0.0"})")));
}

TEST_F(UpdateRoutes, NotFrozenIsReadyWithoutDownloading) {
    constants::mutable_env().FROZEN = false;
    publish(*channel, key, dir.path, Release{});
    LogCapture log(log::Level::WARNING);
    // The reply is the same as after a real update; only the warning and the request count of 0
    // show that nothing was fetched.
    EXPECT_EQ(call("POST"), std::make_pair(200, std::string(R"({"update_ready":true})")));
    EXPECT_EQ(log.messages("WARNING"),
              std::vector<std::string>{"App not frozen, not fetching update"});
    EXPECT_EQ(channel->requests(channel_dir() + "Orvelle-1.1.0.tar.zst"), 0);
    EXPECT_EQ(read_file(bundle / "orvelle"), "binary installed");
}

TEST_F(UpdateRoutes, ChannelFailuresAreErrorBodiesAndLogged) {
    SigningKey stranger;
    Release r;
    r.signer = &stranger;
    // The manifest is in place and well formed, but signed with a key other than the configured
    // one, so both methods fail at the same check.
    publish(*channel, key, dir.path, r);
    LogCapture log(log::Level::WARNING);
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        auto [status, body] = call(method);
        // Fatal, because a body from another kind of reply might not be JSON and the parse below
        // would throw.
        ASSERT_EQ(status, 500) << body;
        auto json = nlohmann::json::parse(body);
        EXPECT_EQ(json["error_name"], "UpdateError");
        EXPECT_NE(json["error_message"].get<std::string>().find("signature does not match"),
                  std::string::npos);
    }
    // One entry for each method: the failure is logged every time, not only the first.
    EXPECT_EQ(
        log.count("Unexpected exception in view: The update manifest's signature does not match"),
        2u);
    EXPECT_EQ(read_file(bundle / "orvelle"), "binary installed");
}

}  // namespace
}  // namespace orvelle
