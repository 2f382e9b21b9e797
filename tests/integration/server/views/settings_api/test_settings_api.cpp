// The settings routes through the HTTP frame (token gate, JSON bodies, error bodies) with a
// real settings file, a real folders.db and an in-memory secret store: passwords land in the
// store and never in the file, the duplicate-name check runs before anything is stored, the
// cache is emptied only when a replacement changes system.sync_days, and accounts are dropped.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "orvelle/log.hpp"
#include "orvelle/secrets.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/server/mail/database.hpp"
#include "orvelle/server/mail/folder_cache.hpp"
#include "orvelle/server/mail/service.hpp"
#include "orvelle/server/views/settings_api.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/store.hpp"
#include "support/memory_keyring.hpp"

namespace fs = std::filesystem;
namespace mail = orvelle::mail;
using orvelle::Json;
using ::testing::HasSubstr;

namespace {

using orvelle::testing::MemoryKeyring;

// SetUp installs it as the session token and call() sends it, so requests made through call() pass
// the token gate.
const std::string TOKEN = "11111111-2222-4333-8444-555555555555";

// Builds an account record as the client would send it. A password left as nullopt gives no
// "password" key at all, while an empty string gives the key with an empty value; the password
// tests depend on that difference.
Json account(const std::string& name, const std::string& user,
             std::optional<std::string> imap_password = {},
             std::optional<std::string> smtp_password = {}) {
    Json imap = {{"username", user},
                 {"host", "imap.example.test"},
                 {"port", 993},
                 {"ssl", true},
                 {"ssl_verify_hostname", true}};
    if (imap_password) imap["password"] = *imap_password;
    Json smtp = {{"tls", false}, {"username", user}, {"host", "smtp.example.test"},
                 {"port", 465},  {"ssl", true},      {"ssl_verify_hostname", true}};
    if (smtp_password) smtp["password"] = *smtp_password;
    return Json{{"name", name},
                {"imap_connection", imap},
                {"smtp_connection", smtp},
                {"folders", Json::object()}};
}

// Requests go straight into App::handle, so no port is opened and no thread is started. Each test
// gets its own directory, App and secret store, but the environment, settings and account map are
// global and have to be reset around it.
class SettingsApi : public ::testing::Test {
  protected:
    void SetUp() override {
        orvelle::log::reset_for_tests(orvelle::log::Level::CRITICAL, {});
        // The process id and the test name keep the directories apart when several test processes
        // run at once.
        dir_ = fs::temp_directory_path() /
               ("orvelle-settings-api-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        auto& env = orvelle::constants::mutable_env();
        // A full copy taken before the first change; TearDown puts it back, since the environment
        // is shared by the whole process.
        saved_ = env;
        env.SESSION_TOKEN = TOKEN;
        // Nothing listens here. The number has to agree with the Host header that call() sends.
        env.SERVER_PORT = 4420;
        env.IS_APP = false;
        env.CACHE_ENABLED = true;
        env.APP_DIR = dir_.string();
        env.SETTINGS_FILE = (dir_ / "settings.json").string();
        env.FOLDER_CACHE_DB_FILE = (dir_ / "folders.db").string();
        env.WINDOW_CACHE_FILE = (dir_ / "window_position.json").string();
        orvelle::settings::reset_settings_for_tests();
        auto store = std::make_unique<MemoryKeyring>();
        // Taken before the move empties the unique_ptr. It lets the tests look into the store that
        // the secrets module now owns.
        keyring_ = store.get();
        orvelle::secrets::use_store(std::move(store));
        // Has to come after FOLDER_CACHE_DB_FILE is set, so that the tables are made in this
        // test's own database, where cache_rows() counts.
        mail::create_folder_cache_tables();
        mail::reset_accounts();
        app_ = std::make_unique<orvelle::server::App>();
        orvelle::views::register_settings_routes(*app_);
    }
    void TearDown() override {
        mail::reset_accounts();
        // The connections to folders.db are closed while the environment still names it and before
        // its directory is removed.
        mail::close_thread_connections();
        orvelle::constants::mutable_env() = saved_;
        orvelle::settings::reset_settings_for_tests();
        fs::remove_all(dir_);
    }

    // Builds the request the HTTP library would hand over and returns the frame's reply. The same
    // text serves as target and path, so it should hold no query or escapes. The content type is
    // sent only with a body.
    orvelle::server::Reply call(const std::string& method, const std::string& path,
                                const std::string& body = "",
                                const std::string& content_type = "application/json") {
        httplib::Request req;
        req.method = method;
        req.target = path;
        req.path = path;
        req.headers.emplace("Host", "127.0.0.1:4420");
        req.headers.emplace("Orvelle-Session-Token", TOKEN);
        if (!body.empty()) req.headers.emplace("Content-Type", content_type);
        req.body = body;
        return app_->handle(req);
    }
    orvelle::server::Reply put(const Json& body) {
        return call("PUT", "/api/settings", body.dump());
    }
    orvelle::server::Reply post(const Json& body) {
        return call("POST", "/api/settings", body.dump());
    }

    // Gives an empty string when the file does not exist, so a comparison with earlier text also
    // notices a file that appeared or vanished.
    std::string file_text() {
        std::ifstream in(orvelle::constants::env().SETTINGS_FILE);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    Json file_json() { return Json::parse(file_text()); }

    // A folder row with a header row, and an account in ACCOUNTS, to see what a save drops.
    void fill_cache_and_accounts() {
        // Storing a validity number for the folder leaves the one row that cache_rows() counts.
        mail::FolderCache cache("Work", "INBOX", "u@h");
        cache.set_uid_validity(5);
        // Connects what the settings hold, so the "Work" account must be saved before this helper
        // is called. With "Stale" added by hand below, ACCOUNTS then has two entries.
        mail::connect_all();
        std::lock_guard<std::mutex> lock(mail::GET_ACCOUNTS_LOCK);
        mail::ACCOUNTS.emplace("Stale",
                               std::make_shared<mail::Account>("Stale", account("Stale", "s")));
    }
    // Opens a connection of its own, so it sees what the code under test has committed and not
    // what is pending on another connection.
    int cache_rows() {
        SQLite::Database db(orvelle::constants::env().FOLDER_CACHE_DB_FILE);
        return db.execAndGet("SELECT COUNT(*) FROM folder_cache_item").getInt();
    }
    // Reads the size under the mutex that also guards the insert above, as ACCOUNTS is shared
    // between threads.
    std::size_t accounts_held() {
        std::lock_guard<std::mutex> lock(mail::GET_ACCOUNTS_LOCK);
        return mail::ACCOUNTS.size();
    }

    fs::path dir_;
    orvelle::constants::Environment saved_;
    MemoryKeyring* keyring_ = nullptr;
    std::unique_ptr<orvelle::server::App> app_;
};

}  // namespace

TEST_F(SettingsApi, GetGivesTheRecordWithDefaultsAndTheFilePath) {
    auto reply = call("GET", "/api/settings");
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json body = Json::parse(reply.body);
    EXPECT_EQ(body.begin().key(), "settings");
    EXPECT_EQ(body.at("settings_file"), orvelle::constants::env().SETTINGS_FILE);
    // Nothing has been saved in this test, so the 50 comes from the defaults.
    EXPECT_EQ(body.at("settings").at("system").at("batch_size"), 50);
    EXPECT_EQ(call("GET", "/api/settings").status, 200);
    // Built by hand because call() adds the token each time. The Host header is the same, which
    // leaves the missing token as the reason for the 401.
    auto no_token = app_->handle([] {
        httplib::Request r;
        r.method = "GET";
        r.target = r.path = "/api/settings";
        r.headers.emplace("Host", "127.0.0.1:4420");
        return r;
    }());
    EXPECT_EQ(no_token.status, 401);
}

TEST_F(SettingsApi, PutMovesPasswordsIntoTheSecretStoreAndNeverIntoTheFile) {
    struct Case {
        const char* name;
        std::optional<std::string> imap_password;
        std::optional<std::string> smtp_password;
        std::map<std::string, std::string> stored;  // service -> password, for user "me"
    };
    // The cases run in order against one store, and each starts from what the one before left. The
    // second leaves both passwords alone, one sent empty and one not sent; the third replaces the
    // IMAP one while the empty SMTP one stays.
    const std::vector<Case> cases = {
        {"both passwords",
         "imap-secret",
         "smtp-secret",
         {{"Orvelle account: imap.example.test", "imap-secret"},
          {"Orvelle account: smtp.example.test", "smtp-secret"}}},
        {"an empty password keeps the stored one",
         "",
         std::nullopt,
         {{"Orvelle account: imap.example.test", "imap-secret"},
          {"Orvelle account: smtp.example.test", "smtp-secret"}}},
        {"a new password replaces it",
         "changed",
         "",
         {{"Orvelle account: imap.example.test", "changed"},
          {"Orvelle account: smtp.example.test", "smtp-secret"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = put(Json{
            {"accounts", Json::array({account("Work", "me", c.imap_password, c.smtp_password)})}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Json::parse(reply.body), (Json{{"saved", true}}));
        for (const auto& [service, password] : c.stored)
            EXPECT_EQ(keyring_->get_password(service, "me"), password) << service;
        // Rules out the key as well as the value: even an empty "password" field in the file would
        // fail here.
        EXPECT_THAT(file_text(), ::testing::Not(HasSubstr("password")));
        EXPECT_THAT(file_text(), ::testing::Not(HasSubstr("secret")));
        Json got = Json::parse(call("GET", "/api/settings").body);
        EXPECT_FALSE(got["settings"]["accounts"][0]["imap_connection"].contains("password"));
        EXPECT_FALSE(got["settings"]["accounts"][0]["smtp_connection"].contains("password"));
    }
}

TEST_F(SettingsApi, RefusedBodiesStoreAndWriteNothing) {
    // Saved without a password, so there is a file to compare with while the secret store is still
    // empty. The check for an empty store after each refusal depends on that.
    ASSERT_EQ(put(Json{{"accounts", Json::array({account("Work", "me")})}}).status, 200);
    const std::string before = file_text();
    struct Case {
        const char* name;
        std::string method;
        std::string body;
        // Left empty where the wording is not pinned; then only the status, the store and the file
        // are checked.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"duplicate names", "PUT",
         Json{{"accounts",
               Json::array({account("Same", "a", std::string("pw-a")), account("Same", "b")})}}
             .dump(),
         "Cannot have duplicate account names!"},
        {"accounts not a list", "PUT", R"({"accounts": {"name": "x"}})", ""},
        {"an account that is not a record", "POST", R"({"accounts": ["x"]})", ""},
        {"a body that is not an object", "PUT", R"([1, 2])", ""},
        // Refused by validation after the passwords were taken out of the body: they must not
        // have reached the secret store either.
        {"an invalid port beside a password", "PUT",
         Json{{"accounts", Json::array({[] {
                   Json bad = account("Work", "me", std::string("pw-port"));
                   // Only the port is spoiled, so the password itself could be stored and the
                   // refusal has to come from validating the rest of the record.
                   bad["imap_connection"]["port"] = "not a number";
                   return bad;
               }()})}}
             .dump(),
         ""},
        {"an invalid batch size beside a password", "PUT",
         Json{{"accounts", Json::array({account("Work", "me", std::string("pw-batch"))})},
              {"system", {{"batch_size", "many"}}}}
             .dump(),
         ""},
        // A typed password that could be filed under no entry is refused, not dropped.
        {"a password in a record without a host", "PUT",
         Json{{"accounts", Json::array({[] {
                   Json bad = account("Work", "me", std::string("pw-nohost"));
                   // The service name of a stored password is built from the host, as in "Orvelle
                   // account: imap.example.test", so without one there is no entry to put it
                   // under.
                   bad["imap_connection"].erase("host");
                   return bad;
               }()})}}
             .dump(),
         "Cannot move the password of accounts.imap_connection into the secret store: the record "
         "needs a host "
         "and a username"},
        {"an update refused by validation", "POST",
         Json{{"accounts", Json::array({account("Work", "me", std::string("pw-update"))})},
              {"system", {{"batch_size", "many"}}}}
             .dump(),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call(c.method, "/api/settings", c.body);
        EXPECT_EQ(reply.status, 500) << reply.body;
        if (!c.message.empty()) {
            Json body = Json::parse(reply.body);
            EXPECT_EQ(body.at("error_name"), "ValueError");
            EXPECT_EQ(body.at("error_message"), c.message);
        }
        // Checked after every case, on a store that is never emptied in between, so the label in
        // the trace of the first failure names the body that leaked.
        EXPECT_TRUE(keyring_->entries.empty());
        EXPECT_EQ(file_text(), before);
    }
}

TEST_F(SettingsApi, ReplacingEmptiesTheCacheOnlyWhenSyncDaysChanged) {
    // Emptying the cache and dropping the accounts are separate effects. A PUT drops the accounts
    // each time but empties the cache only for a changed sync_days; a POST does neither, even when
    // it changes sync_days from 30 to 3.
    struct Case {
        const char* name;
        std::string method;
        Json before_system;
        Json body;
        bool cache_emptied;
        bool accounts_dropped;
        // A PUT without "system" does not keep the old value: sync_days goes from 30 to 0. The
        // cache still keeps its row, because the body named no new number of days.
        int sync_days_after;
    };
    const Json accounts = Json::array({account("Work", "me")});
    const std::vector<Case> cases = {
        {"PUT with sync_days unchanged",
         "PUT",
         {{"sync_days", 30}},
         {{"accounts", accounts}, {"system", {{"sync_days", 30}}}},
         false,
         true,
         30},
        {"PUT changing sync_days",
         "PUT",
         {{"sync_days", 30}},
         {{"accounts", accounts}, {"system", {{"sync_days", 7}}}},
         true,
         true,
         7},
        {"PUT leaving system out",
         "PUT",
         {{"sync_days", 30}},
         {{"accounts", accounts}},
         false,
         true,
         0},
        {"POST changing sync_days",
         "POST",
         {{"sync_days", 30}},
         {{"system", {{"sync_days", 3}}}},
         false,
         false,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written past the route, so that preparing a case does not itself drop accounts or empty
        // the cache. It comes before the fill because connect_all() needs the "Work" account in
        // the settings.
        orvelle::settings::overwrite_settings(
            Json{{"accounts", accounts}, {"system", c.before_system}});
        fill_cache_and_accounts();
        // Confirms the starting state with ASSERT, since a later count of 0 would prove nothing if
        // the row or the accounts had never been there.
        ASSERT_EQ(cache_rows(), 1);
        ASSERT_EQ(accounts_held(), 2u);
        auto reply = call(c.method, "/api/settings", c.body.dump());
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Json::parse(reply.body), (Json{{"saved", true}}));
        EXPECT_EQ(cache_rows(), c.cache_emptied ? 0 : 1);
        EXPECT_EQ(accounts_held(), c.accounts_dropped ? 0u : 2u);
        EXPECT_EQ(orvelle::settings::get_system_setting("sync_days"), c.sync_days_after);
        // The cases share one database and one account map, so both are cleared to let the next
        // case count only what its own fill puts there.
        mail::bust_all_caches();
        mail::reset_accounts();
    }
}

TEST_F(SettingsApi, CacheAndWindowRoutes) {
    struct Case {
        bool cache_enabled;
        int rows_after;
    };
    // With the cache turned off the route still answers "deleted": true, but the row stays. The
    // reply alone therefore does not tell whether anything was removed.
    for (const Case c : {Case{true, 0}, Case{false, 1}}) {
        SCOPED_TRACE(c.cache_enabled);
        mail::bust_all_caches();
        mail::FolderCache("Work", "INBOX", "u@h").set_uid_validity(1);
        orvelle::constants::mutable_env().CACHE_ENABLED = c.cache_enabled;
        auto reply = call("DELETE", "/api/settings/cache");
        // Put back before the ASSERT, which may leave the test early, and before the next round
        // and cache_rows() go on with the cache turned on.
        orvelle::constants::mutable_env().CACHE_ENABLED = true;
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Json::parse(reply.body), (Json{{"deleted", true}}));
        EXPECT_EQ(cache_rows(), c.rows_after);
    }
    // Server mode: nothing to measure, nothing written.
    auto reply = call("POST", "/api/settings/window");
    // SetUp sets IS_APP to false, which is what makes this server mode. The request succeeds with
    // status 200, and "saved": false is how the caller learns that no position was kept.
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Json::parse(reply.body), (Json{{"saved", false}}));
    EXPECT_FALSE(fs::exists(orvelle::constants::env().WINDOW_CACHE_FILE));
}
