// The engine on the simulated IMAP server of fake mode: what the demo and the browser tests
// see. The simulated server has no UNSELECT, CREATE, STORE or APPEND, so this covers the
// read paths: folder list, pages, syncs and texts.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "orvelle/log.hpp"
#include "orvelle/server/mail/connection_mocks.hpp"
#include "orvelle/server/mail/contacts.hpp"
#include "orvelle/server/mail/database.hpp"
#include "orvelle/server/mail/folder.hpp"
#include "orvelle/server/mail/folder_cache.hpp"
#include "orvelle/server/mail/service.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/store.hpp"
#include "support/engine_reset.hpp"
#include "support/folder_pages.hpp"
#include "support/log_capture.hpp"

namespace mail = orvelle::mail;
namespace fs = std::filesystem;
using orvelle::Json;

namespace {

class FakeModeEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        orvelle::log::reset_for_tests(orvelle::log::Level::CRITICAL, {});
        dir_ = fs::temp_directory_path() / ("orvelle-fake-engine-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        auto& env = orvelle::constants::mutable_env();
        saved_ = env;
        env.FOLDER_CACHE_DB_FILE = (dir_ / "folders.db").string();
        env.CONTACTS_CACHE_DB_FILE = (dir_ / "contacts.db").string();
        env.SETTINGS_FILE = (dir_ / "settings.json").string();
        orvelle::settings::reset_settings_for_tests();
        mail::create_folder_cache_tables();
        mail::create_contacts_table();
        mail::bootstrap_fake_connections();
        mail::reset_fake_folders();
        mail::set_password_lookup(
            [](auto&, auto&, auto&) { return std::optional<std::string>("fake"); });
        Json connection = {{"username", "demo"},
                           {"host", "imap.example"},
                           {"port", 993},
                           {"ssl", true},
                           {"ssl_verify_hostname", true}};
        Json smtp = connection;
        smtp["tls"] = false;
        Json folders = {{"inbox", "inbox"},   {"archive", "archive"}, {"sent", "sent"},
                        {"drafts", "drafts"}, {"trash", "trash"},     {"spam", "spam"}};
        orvelle::settings::overwrite_settings(
            Json{{"accounts", Json::array({Json{{"name", "Demo"},
                                                {"imap_connection", connection},
                                                {"smtp_connection", smtp},
                                                {"folders", folders}}})}});
        mail::reset_accounts();
    }
    void TearDown() override {
        orvelle::testkit::reset_engine_globals(saved_);
        fs::remove_all(dir_);
    }
    fs::path dir_;
    orvelle::constants::Environment saved_;
};

}  // namespace

TEST_F(FakeModeEngine, ListsPagesSyncsAndReads) {
    auto all = mail::get_all_folders();
    ASSERT_EQ(all.meta.size(), 1u);
    for (const char* alias : {"inbox", "archive", "sent", "drafts", "trash", "spam"})
        EXPECT_EQ(std::count(all.folders.begin(), all.folders.end(), alias), 0)
            << alias << " is aliased";
    EXPECT_EQ(std::count(all.folders.begin(), all.folders.end(), "Invoices"), 1);

    auto page = orvelle::testkit::folder_page("Demo", "inbox", std::nullopt, true, 5);
    EXPECT_EQ(page.emails.size(), 5u);
    EXPECT_EQ(mail::to_json(page.meta), (Json{{"count", 9}, {"exists", true}}));
    for (const auto& record : page.emails) {
        EXPECT_EQ(record.folder_name, "inbox");
        EXPECT_EQ(record.parts.plain, std::optional<std::string>("1"));
    }
    EXPECT_EQ(orvelle::testkit::folder_page("Demo", "inbox", std::nullopt, false, 5).emails.size(),
              4u);

    auto sync = mail::sync_folder_emails("Demo", "inbox", std::nullopt);
    EXPECT_EQ(sync.meta.count, 9u);
    auto again = mail::sync_folder_emails("Demo", "inbox", std::nullopt);
    EXPECT_EQ(mail::new_emails_json(again.sync), Json::object());

    auto texts = mail::get_folder_email_texts("Demo", "inbox", {1, 2});
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].second.text.has_value());
    EXPECT_FALSE(texts[0].second.html.has_value());
    EXPECT_EQ(mail::to_json(texts[0].second).begin().key(), "cid_to_part");
}

// A star written to the cache while a texts request is between reading a record and adding
// \Seen to it must survive that write: the flag goes onto the record as it stands then.
// Another connection holds the cache's write lock from before the request starts; the star
// lands in that transaction, which commits once the request has read its copy and waits to
// write.
TEST_F(FakeModeEngine, ATextsRequestKeepsAStarWrittenWhileItRuns) {
    auto page = orvelle::testkit::folder_page("Demo", "inbox", std::nullopt, true, 3);
    ASSERT_FALSE(page.emails.empty());
    const std::uint64_t uid = page.emails.front().uid;
    auto cache = mail::get_account("Demo")->get_folder("inbox")->cache;
    {
        // The simulated server reports every message read: make this one unread in the cache.
        auto record = cache->get_headers(uid);
        ASSERT_TRUE(record);
        record->flags.clear();
        cache->set_headers(uid, *record);
    }

    SQLite::Database other(orvelle::constants::env().FOLDER_CACHE_DB_FILE, SQLite::OPEN_READWRITE);
    other.setBusyTimeout(30'000);
    other.exec("BEGIN IMMEDIATE");
    SQLite::Statement row(
        other,
        "SELECT h.id, h.data FROM folder_header_cache_item h JOIN folder_cache_item f "
        "ON f.id = h.folder_id WHERE f.folder_name = 'inbox' AND h.uid = ?");
    row.bind(1, static_cast<std::int64_t>(uid));
    ASSERT_TRUE(row.executeStep());
    const std::int64_t row_id = row.getColumn(0).getInt64();
    auto starred = mail::deserialize_headers(row.getColumn(1).getString());
    row.reset();
    ASSERT_TRUE(starred);
    starred->flags.push_back("\\Flagged");

    orvelle::testkit::LogCapture log;
    auto texts = std::async(std::launch::async, [&] {
        auto out = mail::get_folder_email_texts("Demo", "inbox", {uid});
        mail::close_thread_connections();
        return out;
    });
    // The request reads the record right after the part fetch and then waits for the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (log.count("Fetched 1 email parts") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(log.count("Fetched 1 email parts"), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    SQLite::Statement star(other, "UPDATE folder_header_cache_item SET data = ? WHERE id = ?");
    const std::string data = mail::serialize_headers(*starred);
    star.bind(1, static_cast<const void*>(data.data()), static_cast<int>(data.size()));
    star.bind(2, row_id);
    star.exec();
    other.exec("COMMIT");

    ASSERT_EQ(texts.get().size(), 1u);
    auto record = cache->get_headers(uid);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->flags, (std::vector<std::string>{"\\Flagged", "\\Seen"}));
}
