// Connections that keep their folder selected, against Dovecot: which commands a page, a
// sync and a folder switch send, that a new folder's first SELECT answers its existence
// check, that a switch expunges nothing, that a sync after a
// UIDVALIDITY change on a kept session starts the folder over, and texts read
// while pages of the same folder are served, with no NOOP and without messages that
// another session expunged, in parallel only on free sessions that have the folder.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <set>
#include <thread>

#include "integration/server/mail/engine/engine_support.hpp"
#include "orvelle/server/mail/service.hpp"

using namespace engine_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

std::vector<std::string> names_of(const std::vector<Command>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands)
        out.push_back(c.name + (c.name == "select_folder" ? " " + c.detail : ""));
    return out;
}

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> uids) {
    std::sort(uids.begin(), uids.end());
    return uids;
}

}  // namespace

TEST_F(EngineTest, PagesAndSyncsOnAKeptSelectionSendNoSelect) {
    Admin admin;
    const std::string box = make_folder(admin, "Kept", 120);
    auto account = alice_account();
    auto folder = account->get_folder(box);
    ASSERT_EQ(folder->get_emails(true, 50).size(), 50u);
    folder->sync_emails();  // stores UIDVALIDITY

    struct Row {
        const char* what;
        std::function<void()> run;
        std::vector<std::string> commands;
    };
    const std::vector<Row> rows = {
        {"next page", [&] { EXPECT_EQ(folder->get_emails(false, 50).size(), 50u); }, {"fetch"}},
        // Dovecot announces CONDSTORE: an unchanged folder is answered after one STATUS.
        {"no-change sync",
         [&] { EXPECT_TRUE(folder->sync_emails().new_emails_empty_map); },
         {"folder_status"}},
        {"sync checking read state",
         [&] { folder->sync_emails(std::nullopt, {folder->email_uids().back()}); },
         {"folder_status", "fetch"}},
        {"same check again",
         [&] { folder->sync_emails(std::nullopt, {folder->email_uids().back()}); },
         {"folder_status"}},
        {"last page", [&] { EXPECT_EQ(folder->get_emails(false, 50).size(), 20u); }, {"fetch"}},
    };
    for (const auto& row : rows) {
        recorder().clear();
        row.run();
        EXPECT_EQ(names_of(recorder().commands()), row.commands) << row.what;
    }
    EXPECT_EQ(recorder().max_alive(Mailstack::alice), 1) << "one session pages, syncs and checks";
}

TEST_F(EngineTest, AFirstLoadFromTheServerAnswersTheExistenceCheck) {
    Admin admin;
    const std::string box = make_folder(admin, "Cold", 30);
    auto account = alice_account();
    recorder().clear();
    auto folder = account->get_folder(box);
    ASSERT_TRUE(folder->exists());
    ASSERT_EQ(folder->get_emails(true, 10).size(), 10u);
    folder->sync_emails();

    // The SELECT of the first load proves the folder is there: a new account sends no
    // LIST and pages, syncs and checks on one session.
    EXPECT_EQ(recorder().count("folder_exists"), 0);
    EXPECT_EQ(recorder().count("select_folder"), 1);
    EXPECT_EQ(recorder().max_alive(Mailstack::alice), 1);

    // A missing folder: its SELECT is refused, the LIST says so, and nothing of the load stays.
    recorder().clear();
    auto missing = account->get_folder(unique("NoSuchFolder"));
    EXPECT_FALSE(missing->exists());
    EXPECT_EQ(recorder().count("folder_exists"), 1);
    EXPECT_EQ(missing->count(), 0u);
    EXPECT_TRUE(missing->email_uids().empty());
    EXPECT_TRUE(missing->get_emails(true).empty());

    // A folder the server lists but refuses to select (a parent that exists only as
    // \Noselect): the failed load is no error of the request; the folder starts empty.
    const std::string parent = unique("Parent");
    admin->create_folder(parent + "/Child");
    recorder().clear();
    auto unselectable = account->get_folder(parent);
    EXPECT_TRUE(unselectable->exists());
    EXPECT_EQ(unselectable->count(), 0u);
    EXPECT_EQ(recorder().count("folder_exists"), 1);

    // A list from the cache (the sync above stored it) says nothing of the server: the
    // folder of a new account object asks with a LIST, and selects nothing before a page.
    recorder().clear();
    auto other = alice_account();
    auto again = other->get_folder(box);
    EXPECT_TRUE(again->exists());
    EXPECT_EQ(again->count(), 30u);
    EXPECT_THAT(names_of(recorder().commands()), ElementsAre("folder_exists"));
}

TEST_F(EngineTest, ANewFolderOnAServerThatTakesNoSessionTriesItOnce) {
    // The load's failed connect stands for the check's: a second try would wait for the same
    // unreachable server (a time-out each), and the request fails either way.
    int attempts = 0;
    mail::set_imap_client_factory(
        [&](const mail::AccountImapOptions&) -> std::unique_ptr<imap::ImapProtocolClient> {
            ++attempts;
            throw orvelle::OSError("Connection timed out");
        });
    auto account = alice_account();
    EXPECT_THROW(account->get_folder("INBOX"), mail::ImapConnectionError);
    EXPECT_EQ(attempts, 1);
}

TEST_F(EngineTest, FolderSwitchOnOneSessionExpungesNothing) {
    Admin admin;
    const std::string a = make_folder(admin, "SwitchA", 3);
    const std::string b = make_folder(admin, "SwitchB", 2);
    auto account = alice_account();
    auto folder_a = account->get_folder(a);
    auto folder_b = account->get_folder(b);
    const auto uids_a = admin.uids(a);

    // A message of A marked deleted by another client, not expunged: leaving A for B must
    // not expunge it (SELECT of another folder closes A without expunging, unlike CLOSE).
    admin->select_folder(a);
    admin->add_flags({uids_a.front()}, {"\\Deleted"});
    admin->unselect_folder();

    recorder().clear();
    EXPECT_EQ(folder_a->get_emails(true, 10).size(), 3u);
    EXPECT_EQ(folder_b->get_emails(true, 10).size(), 2u);
    folder_a->sync_emails();  // each first sync also fetches the newest records
    folder_b->sync_emails();
    EXPECT_THAT(names_of(recorder().commands()),
                ElementsAre("select_folder " + a, "fetch", "select_folder " + b, "fetch",
                            "capabilities", "select_folder " + a, "folder_status", "search",
                            "fetch", "select_folder " + b, "folder_status", "search", "fetch"));
    EXPECT_EQ(recorder().max_alive(Mailstack::alice), 1) << "one session switches between the two";
    EXPECT_EQ(admin.uids(a), uids_a);
    EXPECT_EQ(folder_a->count(), 3u);
}

TEST_F(EngineTest, SyncAfterUidValidityChangeOnAKeptSelection) {
    Admin admin;
    const std::string box = make_folder(admin, "KeptValidity", 8);
    set_system(Json{{"batch_size", 5}});
    auto account = alice_account();
    auto folder = account->get_folder(box);
    folder->sync_emails();
    folder->get_emails(true);
    const auto local = folder->cache->get_uid_validity();
    ASSERT_TRUE(local.has_value());

    // The folder is emptied and refilled under a new UIDVALIDITY while the engine's session
    // has it selected.
    const auto before = admin.uids(box);
    admin->select_folder(box);
    admin->add_flags(before, {"\\Deleted"});
    admin->expunge(before);
    admin->unselect_folder();
    for (int i = 1; i <= 6; ++i)
        admin->append(box, simple_message("Again " + std::to_string(i)), {});
    ASSERT_EQ(run(doveadm("mailbox update -u " + std::string(Mailstack::alice) +
                          " --uid-validity " + std::to_string(*local + 77) + " " + box)),
              0);

    auto kept = folder->sync_emails();
    EXPECT_EQ(folder->cache->get_uid_validity(), *local + 77);

    EXPECT_EQ(sorted(folder->email_uids()), admin.uids(box));
    EXPECT_THAT(kept.deleted_uids, ElementsAreArray(before));
    ASSERT_EQ(kept.new_emails.size(), 5u);
    std::vector<std::string> subjects;
    for (const auto& r : kept.new_emails) subjects.push_back(r.subject);
    std::sort(subjects.begin(), subjects.end());
    EXPECT_THAT(subjects, ElementsAre("Again 2", "Again 3", "Again 4", "Again 5", "Again 6"));
}

TEST_F(EngineTest, TextsUnderParallelPagesUseSessionsThatHaveTheFolder) {
    Admin admin;
    const std::string box = make_folder(admin, "KeptTexts", 200);
    const auto uids = admin.uids(box);
    work_account_with_first_page(box, 20);

    std::atomic<bool> failed{false};
    std::thread pager([&] {
        try {
            for (int i = 0; i < 9; ++i) {
                auto page = mail::get_folder_emails("Work", box, std::nullopt);
                if (page.emails.size() != 20u) failed = true;
            }
        } catch (...) {
            failed = true;
        }
    });
    std::vector<std::thread> readers;
    std::vector<std::vector<std::pair<std::uint64_t, mail::EmailText>>> texts(4);
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            try {
                std::vector<std::uint64_t> batch(uids.begin() + r * 10, uids.begin() + r * 10 + 10);
                texts[r] = mail::get_folder_email_texts("Work", box, batch);
            } catch (...) {
                failed = true;
            }
        });
    }
    pager.join();
    for (auto& t : readers) t.join();
    ASSERT_FALSE(failed);
    for (int r = 0; r < 4; ++r) {
        ASSERT_EQ(texts[r].size(), 10u) << "reader " << r;
        for (const auto& [uid, text] : texts[r]) {
            ASSERT_TRUE(text.text.has_value());
            EXPECT_THAT(*text.text, ::testing::HasSubstr("Hello there")) << uid;
        }
    }
    // Every session selected the folder once at most, and a second round of texts on the
    // sessions that have it selected sends no SELECT at all.
    EXPECT_LE(recorder().count("select_folder"), recorder().max_alive(Mailstack::alice));
    recorder().clear();
    auto again = mail::get_folder_email_texts("Work", box, {uids[0], uids[1]});
    EXPECT_EQ(again.size(), 2u);
    EXPECT_EQ(recorder().count("select_folder"), 0);
    EXPECT_EQ(recorder().count("fetch"), 1);
}

TEST_F(EngineTest, TextsOnAKeptSelectionSendOnlyTheFetchAndLeaveOutWhatWasExpungedElsewhere) {
    Admin admin;
    const std::string box = make_folder(admin, "KeptRead", 30);
    const auto uids = admin.uids(box);
    work_account_with_first_page(box, 30);
    const std::vector<std::uint64_t> batch(uids.begin(), uids.begin() + 6);
    ASSERT_EQ(mail::get_folder_email_texts("Work", box, {uids[10]}).size(), 1u);

    // A body part of a UID never changes: no NOOP ahead of the FETCH.
    recorder().clear();
    auto texts = mail::get_folder_email_texts("Work", box, batch);
    EXPECT_THAT(names_of(recorder().commands()), ElementsAre("fetch"));
    ASSERT_EQ(texts.size(), 6u);

    // The session that reads has not heard of these expunges when its FETCH runs; the server
    // answers their bodies with NIL, which must not come back as empty texts.
    admin->select_folder(box);
    admin->add_flags({uids[1], uids[3]}, {"\\Deleted"});
    admin->expunge({uids[1], uids[3]});
    admin->unselect_folder();
    texts = mail::get_folder_email_texts("Work", box, batch);
    std::vector<std::uint64_t> returned;
    for (const auto& [uid, text] : texts) {
        returned.push_back(uid);
        ASSERT_TRUE(text.text.has_value()) << uid;
        EXPECT_THAT(*text.text, ::testing::HasSubstr("Hello there")) << uid;
    }
    EXPECT_THAT(returned, ElementsAre(uids[0], uids[2], uids[4], uids[5]));
}

TEST_F(EngineTest, TextsReadPartNumbersInParallelOnlyOnFreeSessionsThatHaveTheFolder) {
    Admin admin;
    const std::string box = unique("KeptLanes");
    admin->create_folder(box);
    // Even messages have plain text as part 1 and HTML as part 2, odd ones plain text alone:
    // two sets of part numbers, so two FETCHes for a request of one of each.
    for (int i = 0; i < 4; ++i) {
        const std::string headers =
            "From: a@example.test\r\nTo: alice@example.test\r\nSubject: Lanes " +
            std::to_string(i) + "\r\nMIME-Version: 1.0\r\n";
        admin->append(
            box,
            i % 2 ? headers + "Content-Type: text/plain; charset=utf-8\r\n\r\nHello there\r\n"
                  : headers +
                        "Content-Type: multipart/alternative; boundary=alt\r\n\r\n"
                        "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello there\r\n"
                        "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                        "<p>Hello there</p>\r\n--alt--\r\n",
            {});
    }
    const auto uids = admin.uids(box);
    ASSERT_EQ(uids.size(), 4u);
    work_account_with_first_page(box, 20);
    auto fetch_sessions = [] {
        std::set<int> sessions;
        for (const auto& c : recorder().commands())
            if (c.name == "fetch") sessions.insert(c.session);
        return sessions;
    };
    // A reader that holds on to its session: a second one that could run beside it does.
    {
        std::lock_guard<std::mutex> lock(recorder().hook_mutex);
        recorder().fetch_hook = [](const std::vector<std::string>& items, imap::FetchResult&) {
            if (!items.empty() && items[0].starts_with("BODY["))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
    }

    // One session has the folder: both part numbers are read on it, one after the other.
    recorder().clear();
    auto texts = mail::get_folder_email_texts("Work", box, {uids[0], uids[1]});
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(recorder().count("fetch"), 2);
    EXPECT_EQ(fetch_sessions().size(), 1u);
    EXPECT_EQ(recorder().count("select_folder"), 0);

    // Two borrowers at once leave the folder selected on two sessions: both read.
    {
        auto account = mail::get_account("Work");
        auto first = account->get_imap_connection(box);
        auto second = account->get_imap_connection(box);
    }
    recorder().clear();
    texts = mail::get_folder_email_texts("Work", box, {uids[2], uids[3]});
    ASSERT_EQ(texts.size(), 2u);
    for (const auto& [uid, text] : texts) {
        EXPECT_EQ(text.html.has_value(), uid == uids[2]) << uid;
        ASSERT_TRUE(text.text.has_value()) << uid;
        EXPECT_THAT(*text.text, ::testing::HasSubstr("Hello there")) << uid;
    }
    EXPECT_EQ(recorder().count("fetch"), 2);
    EXPECT_EQ(fetch_sessions().size(), 2u);
    EXPECT_EQ(recorder().count("select_folder"), 0);
    EXPECT_LE(recorder().max_alive(Mailstack::alice), 2);
}
