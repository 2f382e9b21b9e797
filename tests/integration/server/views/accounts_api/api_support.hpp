// The HTTP frame without a socket, for the account-setup and contacts routes: requests go
// through App::handle (token gate, routing, JSON bodies, error bodies) with an in-memory
// secret store and the test's own application directory.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "orvelle/json.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/keyring/keyring.hpp"
#include "orvelle/secrets.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/server/mail/connection.hpp"
#include "orvelle/server/mail/database.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/store.hpp"
#include "support/memory_keyring.hpp"

namespace orvelle::testing {

// Runs route tests without a listening socket. `SetUp` points the process-wide environment at a
// directory of the test's own, installs an in-memory keyring and builds the `App`; `call` then
// turns its arguments into a request, hands it to `App::handle` and converts the reply into an
// `Answer`. `TearDown` puts the saved environment back and removes the directory. A derived
// fixture has to run `ApiTest::SetUp` before it registers routes or changes the environment, since
// `app_` and `saved_` are set there.
inline const std::string TOKEN = "11111111-2222-4333-8444-555555555555";

// `raw` keeps the reply's exact text, so a test can compare key order as well as values; `body`
// stays null for other content types.
struct Answer {
    int status;
    Json body;  // parsed when the reply is JSON
    std::string raw;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
};

class ApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log::reset_for_tests(log::Level::CRITICAL, {});
        // The process id and test name keep test processes that run at the same time out of each
        // other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("orvelle-api-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_ / "cache" / "icons");
        auto& env = constants::mutable_env();
        // Must be copied before the first assignment below, or `TearDown` would restore test
        // values.
        saved_ = env;
        env.SESSION_TOKEN = TOKEN;
        env.SERVER_PORT = 4420;
        env.IS_APP = false;
        env.APP_DIR = dir_.string();
        env.CACHE_DIR = (dir_ / "cache").string();
        env.ICON_CACHE_DIR = (dir_ / "cache" / "icons").string();
        env.SETTINGS_FILE = (dir_ / "settings.json").string();
        env.CONTACTS_CACHE_DB_FILE = (dir_ / "cache" / "contacts.db").string();
        env.FOLDER_CACHE_DB_FILE = (dir_ / "cache" / "folders.db").string();
        settings::reset_settings_for_tests();
        auto store = std::make_unique<MemoryKeyring>();
        // Taken before the move, because the secrets module owns the keyring afterwards. The
        // pointer is for looking into the store, not for deleting it.
        keyring_ = store.get();
        secrets::use_store(std::move(store));
        app_ = std::make_unique<server::App>();
    }
    void TearDown() override {
        // The app goes first and this thread's connections are closed next, so that the database
        // files are no longer in use when their directory is removed.
        app_.reset();
        mail::reset_connection_factories();
        mail::close_thread_connections();
        constants::mutable_env() = saved_;
        settings::reset_settings_for_tests();
        std::filesystem::remove_all(dir_);
    }

    Answer call(const std::string& method, const std::string& path, const std::string& body = "",
                bool with_token = true, const std::string& content_type = "application/json") {
        httplib::Request req;
        req.method = method;
        req.target = path;
        // No HTTP parser runs here, so `path` receives the text exactly as given, with percent
        // escapes still in place.
        req.path = path;
        req.headers.emplace("Host", "127.0.0.1:4420");
        if (with_token) req.headers.emplace("Orvelle-Session-Token", TOKEN);
        if (!body.empty()) req.headers.emplace("Content-Type", content_type);
        req.body = body;
        server::Reply reply = app_->handle(req);
        Answer answer{reply.status, Json(), reply.body, reply.content_type, reply.headers};
        if (reply.content_type == "application/json") answer.body = Json::parse(reply.body);
        return answer;
    }
    Answer post(const std::string& path, const Json& body) {
        return call("POST", path, body.dump());
    }

    std::filesystem::path dir_;
    constants::Environment saved_;
    MemoryKeyring* keyring_ = nullptr;
    std::unique_ptr<server::App> app_;
};

}  // namespace orvelle::testing
