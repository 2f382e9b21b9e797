// Syncs that answer an unchanged folder from one CONDSTORE STATUS, against Dovecot: random
// sequences of server changes made by another session (arrivals, expunges, \Seen set and
// cleared, other flags, UIDVALIDITY changes, the cache emptied), each followed by a sync of
// the same folder through two accounts, one whose connections show CONDSTORE and one whose
// connections hide it (the full path of SEARCH, STATUS and FETCH every time). Both must
// answer alike: new records, deleted UIDs, read UIDs for the same unread UIDs, counts,
// handed-out UIDs and the \Seen flags written to the cache.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <random>

#include "integration/server/mail/engine/engine_support.hpp"
#include "support/folder_pages.hpp"

using namespace engine_test;

namespace {

// The same Dovecot under a second host name: its own cache rows ("{user}@{host}") and its
// own connections, which the recording client tells apart.
constexpr const char* FULL_HOST = "localhost";

std::vector<std::string> without_recent(std::vector<std::string> flags) {
    // \Recent goes to whichever session saw the message first, so it differs between the two.
    flags.erase(std::remove(flags.begin(), flags.end(), "\\Recent"), flags.end());
    return flags;
}

mail::EmailHeaders comparable(mail::EmailHeaders record) {
    record.account_name.clear();
    record.flags = without_recent(std::move(record.flags));
    return record;
}

class CondstoreSyncTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (stack().host() == FULL_HOST)
            GTEST_SKIP() << "the mail stack must listen on an address, not localhost";
        std::lock_guard<std::mutex> lock(recorder().hook_mutex);
        recorder().hidden_capabilities[FULL_HOST] = {"CONDSTORE"};
    }

    std::unique_ptr<mail::Account> full_account() {
        Json record = account_record("Full", Mailstack::alice);
        record["imap_connection"]["host"] = FULL_HOST;
        return std::make_unique<mail::Account>("Full", record);
    }

    int searches_on(const std::string& host) {
        int n = 0;
        for (const auto& c : recorder().commands())
            if (c.name == "search" && c.host == host) ++n;
        return n;
    }
};

// Runs one sync on both folders with the same arguments and compares everything a caller
// or a later request can see. True when both syncs failed.
bool expect_same_sync(mail::Folder& fast, mail::Folder& full, std::optional<std::int64_t> expected,
                      const std::vector<std::uint64_t>& unread, const std::string& step) {
    SCOPED_TRACE(step);
    // A count the front end expects can make the repair ask for UIDs that were expunged,
    // which fails the sync; then both must fail alike.
    auto sync = [&](mail::Folder& folder, std::string& error) {
        try {
            return folder.sync_emails(expected, unread);
        } catch (const std::exception& e) {
            error = e.what();
            return mail::SyncResult{};
        }
    };
    std::string fast_error, full_error;
    const auto a = sync(fast, fast_error);
    const auto b = sync(full, full_error);
    EXPECT_EQ(fast_error, full_error);
    if (!fast_error.empty()) return true;
    EXPECT_EQ(a.new_emails_empty_map, b.new_emails_empty_map);
    EXPECT_EQ(a.new_emails.size(), b.new_emails.size());
    for (std::size_t i = 0; i < std::min(a.new_emails.size(), b.new_emails.size()); ++i)
        EXPECT_EQ(comparable(a.new_emails[i]), comparable(b.new_emails[i])) << "record " << i;
    EXPECT_EQ(a.deleted_uids, b.deleted_uids);
    EXPECT_EQ(a.read_uids, b.read_uids);
    EXPECT_EQ(fast.count(), full.count());
    EXPECT_EQ(fast.email_uids(), full.email_uids());
    EXPECT_EQ(fast.seen_email_uids(), full.seen_email_uids());
    for (auto uid : a.read_uids) {
        auto x = fast.cache->get_headers(uid);
        auto y = full.cache->get_headers(uid);
        EXPECT_EQ(x.has_value(), y.has_value()) << uid;
        if (x && y) {
            EXPECT_EQ(without_recent(x->flags), without_recent(y->flags)) << uid;
        }
    }
    return false;
}

}  // namespace

TEST_F(CondstoreSyncTest, RandomServerChangesGiveTheSameAnswersOnBothPaths) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        std::mt19937 random(seed);
        auto pick = [&](std::size_t n) {
            return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
        };

        Admin admin;
        const std::string box = make_folder(admin, "Condstore", 12);
        set_system(Json{{"batch_size", 4}});
        auto fast_account = alice_account();
        auto full_account_ = full_account();
        auto fast = fast_account->get_folder(box);
        auto full = full_account_->get_folder(box);
        recorder().clear();

        auto server_uids = [&] { return admin.uids(box); };
        auto some_uids = [&](std::size_t most) {
            auto uids = server_uids();
            std::vector<std::uint64_t> out;
            for (std::size_t i = 0, n = 1 + pick(most); i < n && !uids.empty(); ++i)
                out.push_back(uids[pick(uids.size())]);
            return out;
        };
        auto change_flags = [&](bool add, const std::string& flag) {
            auto uids = some_uids(3);
            if (uids.empty()) return;
            admin->select_folder(box);
            if (add)
                admin->add_flags(uids, {flag});
            else
                admin->remove_flags(uids, {flag});
            admin->unselect_folder();
        };

        int unchanged_steps = 0;
        bool last_failed = true;  // no full sync yet
        for (int step = 0; step < 40; ++step) {
            std::string what;
            switch (pick(9)) {
                case 0:
                case 1:
                    what = "nothing";
                    ++unchanged_steps;
                    break;
                case 2: {
                    what = "arrival";
                    const int n = 1 + static_cast<int>(pick(3));
                    for (int i = 0; i < n; ++i)
                        admin->append(box, simple_message(fmt::format("New {} {}", step, i)),
                                      pick(2) ? std::vector<std::string>{"\\Seen"}
                                              : std::vector<std::string>{});
                    break;
                }
                case 3: {
                    what = "expunge";
                    auto uids = some_uids(2);
                    if (uids.empty()) break;
                    admin->select_folder(box);
                    admin->add_flags(uids, {"\\Deleted"});
                    admin->expunge(uids);
                    admin->unselect_folder();
                    break;
                }
                case 4:
                    what = "read elsewhere";
                    change_flags(true, "\\Seen");
                    break;
                case 5:
                    what = "unread elsewhere";
                    change_flags(false, "\\Seen");
                    break;
                case 6:
                    what = "starred elsewhere";
                    change_flags(pick(2), "\\Flagged");
                    break;
                case 7: {
                    what = "UIDVALIDITY change";
                    const std::int64_t next =
                        admin->folder_status(box, {"UIDVALIDITY"}).at("UIDVALIDITY") + 1 +
                        static_cast<std::int64_t>(pick(50));
                    ASSERT_EQ(run(doveadm(fmt::format("mailbox update -u {} --uid-validity {} {}",
                                                      Mailstack::alice, next, box))),
                              0);
                    break;
                }
                case 8:
                    what = "cache emptied";  // both accounts' rows live in the one folders.db
                    mail::bust_all_caches();
                    break;
            }
            // The front end asks about UIDs it shows as unread: some the server has, one it
            // never had, sometimes one twice; now and then it names the count it expects.
            std::vector<std::uint64_t> unread = some_uids(4);
            unread.push_back(999999);
            if (!unread.empty() && pick(3) == 0) unread.push_back(unread.front());
            std::optional<std::int64_t> expected;
            if (pick(4) == 0) expected = static_cast<std::int64_t>(fast->count() + pick(3));
            const int searched_before = searches_on(stack().host());
            const bool failed = expect_same_sync(*fast, *full, expected, unread,
                                                 fmt::format("step {}: {}", step, what));
            if (HasFailure()) return;
            // Nothing changed since the last sync that went through: one STATUS answered it,
            // without a SEARCH.
            if (what == "nothing" && !last_failed) {
                EXPECT_EQ(searches_on(stack().host()), searched_before) << "step " << step;
            }
            last_failed = failed;
            if (pick(3) == 0) {
                // A page in between moves the handed-out UIDs that later syncs add to.
                const bool reset = pick(4) == 0;
                auto a = orvelle::testkit::page_of(*fast, reset, 3);
                auto b = orvelle::testkit::page_of(*full, reset, 3);
                ASSERT_EQ(a.size(), b.size()) << "page after step " << step;
                for (std::size_t i = 0; i < a.size(); ++i)
                    EXPECT_EQ(comparable(a[i]), comparable(b[i]));
            }
        }
        EXPECT_GT(unchanged_steps, 0);
        EXPECT_GE(searches_on(FULL_HOST), 40) << "the full path searches at every sync";
    }
}
