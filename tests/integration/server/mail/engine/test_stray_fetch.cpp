// FETCH responses for UIDs that were not asked for: a server reports flag changes made by
// other sessions (our own texts requests among them) during a UID FETCH. Pages, syncs and
// texts must answer for exactly the UIDs they asked about, through a proxy that slips such a
// response into every UID FETCH, and against Dovecot while another session flips flags.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "integration/server/mail/engine/engine_support.hpp"
#include "support/folder_pages.hpp"
#include "support/script_proxy.hpp"

using namespace engine_test;
using ::testing::Contains;
using ::testing::Not;

namespace {

class StrayFetchTest : public EngineTest {
  protected:
    // Settings with one account "Work" whose IMAP server is at `port`.
    void use_imap_port(int port) {
        Json account = account_record("Work", Mailstack::alice);
        account["imap_connection"]["port"] = port;
        set_settings(Json::object(), Json::array({account}));
    }
};

}  // namespace

TEST_F(StrayFetchTest, PagesSyncsAndTextsIgnoreAFetchResponseForAUidNotAskedFor) {
    Admin admin;
    const std::string box = make_folder(admin, "Stray", 5);
    const auto uids = admin.uids(box);
    ASSERT_EQ(uids.size(), 5u);
    const std::uint64_t stray = uids[0];  // an unread message that no request below asks for
    orvelle::testkit::ScriptProxy proxy(
        orvelle::testkit::fault_proxy_script(),
        {"--target", stack().host() + ":" + std::to_string(stack().imap_port()), "--stray-uid",
         std::to_string(stray)});
    use_imap_port(proxy.port());

    // Header fetch of a page.
    // Each phase reports its own failure and the next one still runs.
    std::vector<mail::EmailHeaders> page;
    EXPECT_NO_THROW(page =
                        orvelle::testkit::folder_page("Work", box, std::nullopt, true, 2).emails);
    EXPECT_THAT(uids_of(page), ::testing::UnorderedElementsAre(uids[4], uids[3]));
    auto cache = mail::get_account("Work")->get_folder(box)->cache;
    EXPECT_FALSE(cache->get_headers(stray).has_value())
        << "no record for a message nobody asked for";

    // Flags fetch of a sync: the stray \Seen is no read UID. (The sync's own header fetch
    // asks for every UID, the stray one included, so there its flags are an answer.)
    std::vector<std::uint64_t> read;
    EXPECT_NO_THROW(
        read = mail::sync_folder_emails("Work", box, std::nullopt, std::nullopt, {uids[4], uids[3]})
                   .sync.read_uids);
    EXPECT_TRUE(read.empty());

    // Part fetch of a texts request: the text of the one message, and the other message is
    // not fetched in the form that marks it read.
    recorder().clear();
    std::vector<std::pair<std::uint64_t, mail::EmailText>> texts;
    EXPECT_NO_THROW(texts = mail::get_folder_email_texts("Work", box, {uids[4]}));
    EXPECT_EQ(texts.size(), 1u);
    if (!texts.empty()) {
        EXPECT_EQ(texts[0].first, uids[4]);
        EXPECT_THAT(texts[0].second.text.value_or(""), ::testing::HasSubstr("Hello there"));
    }
    EXPECT_EQ(recorder().count("fetch", "BODY[1] | " + std::to_string(stray)), 0);
    EXPECT_THAT(admin.flags(box, stray), Not(Contains("\\Seen")));
    EXPECT_THAT(admin.flags(box, uids[4]), Contains("\\Seen"));

    EXPECT_GE(proxy.count_events("inject"), 4)
        << "the proxy slipped its response into every UID FETCH";
}

// The real server: Dovecot tells a session about flags that another session changes while
// the first one's commands run (here without a UID, as it does until a client enables
// QRESYNC; such responses must be ignored, not filed under some message). A second session
// flips \Flagged on every message in a loop while pages, syncs and texts run; each answers
// for what it asked, and no message that no texts request read is marked read.
TEST_F(StrayFetchTest, PagesAndTextsWhileAnotherSessionFlipsFlags) {
    Admin admin;
    const std::string box = make_folder(admin, "Flip", 24);
    const auto uids = admin.uids(box);
    ASSERT_EQ(uids.size(), 24u);
    use_imap_port(stack().imap_port());

    std::atomic<bool> stop{false};
    std::atomic<int> flips{0};
    std::string flipper_error;
    std::thread flipper([&] {
        try {
            Admin other;
            other->select_folder(box);
            while (!stop.load()) {
                other->add_flags(uids, {"\\Flagged"});
                other->remove_flags(uids, {"\\Flagged"});
                flips.fetch_add(1);
            }
        } catch (const std::exception& error) {
            flipper_error = error.what();
        }
    });

    std::set<std::uint64_t> opened;
    std::string failure;
    for (int round = 0; round < 6 && failure.empty(); ++round) {
        try {
            // Pages of 4 from the top; each must hold exactly the next 4 UIDs.
            for (int page_number = 0; page_number < 3; ++page_number) {
                auto page = uids_of(
                    orvelle::testkit::folder_page("Work", box, std::nullopt, page_number == 0, 4)
                        .emails);
                std::sort(page.rbegin(), page.rend());
                std::vector<std::uint64_t> expected(uids.rbegin() + 4 * page_number,
                                                    uids.rbegin() + 4 * page_number + 4);
                EXPECT_EQ(page, expected) << "round " << round << " page " << page_number;
            }
            // One message per round is read; the sync asks about the top four.
            const std::uint64_t to_open = uids[uids.size() - 1 - round];
            auto texts = mail::get_folder_email_texts("Work", box, {to_open});
            opened.insert(to_open);
            EXPECT_EQ(texts.size(), 1u) << "round " << round;
            if (!texts.empty()) {
                EXPECT_EQ(texts[0].first, to_open);
            }
            const std::set<std::uint64_t> asked = {uids[23], uids[22], uids[21], uids[20]};
            auto sync =
                mail::sync_folder_emails("Work", box, std::nullopt, std::nullopt,
                                         std::vector<std::uint64_t>(asked.begin(), asked.end()));
            for (auto uid : sync.sync.read_uids)
                EXPECT_TRUE(asked.count(uid) && opened.count(uid))
                    << "UID " << uid << " reported read in round " << round;
            // Start again from an empty cache, so that every round fetches headers.
            mail::reset_accounts();
            mail::bust_all_caches();
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    stop.store(true);
    flipper.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(flipper_error, "");
    EXPECT_GT(flips.load(), 0);
    for (auto uid : uids) {
        if (opened.count(uid)) continue;
        EXPECT_THAT(admin.flags(box, uid), Not(Contains("\\Seen")))
            << "UID " << uid << " was never opened";
    }
}
