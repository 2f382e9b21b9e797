// Accounts and folders against Dovecot: folder listing, the registry, paging, search folders,
// sync_days, syncs of every kind, and a restart that starts from the cache.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "integration/server/mail/engine/engine_support.hpp"
#include "support/folder_pages.hpp"
#include "unit/server/mail/connection/log_capture.hpp"

using namespace engine_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// The tests prepare and change mailboxes through an Admin session, which plays the other mail
// client, and act on the same folders through Account and Folder objects. A folder object keeps
// the UID list it loaded, so the Admin's changes stay unknown to it until a sync. Results are
// checked from up to three sides: what the call returned, what the cache holds, and which commands
// the recorder counted. Where commands are counted after a clear, the place of that clear decides
// what the count covers.
std::vector<std::uint64_t> range_desc(std::uint64_t high, std::uint64_t low) {
    std::vector<std::uint64_t> out;
    // The test for zero ends the loop when low is 0; without it the unsigned counter would wrap
    // round to its highest value and never fall below low.
    for (auto uid = high; uid >= low && uid > 0; --uid) out.push_back(uid);
    return out;
}

// Records come cached ones first, then fetched ones in the server's order: compare as sets.
std::vector<std::uint64_t> sorted_desc(std::vector<std::uint64_t> uids) {
    // Sorting through reverse iterators gives descending order. The list is a copy, so the
    // caller's order stays available for checks that depend on it.
    std::sort(uids.rbegin(), uids.rend());
    return uids;
}

bool has(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

// The expected list is built from the Admin's own listing, minus \Noselect folders and alias
// targets, and compared with the account's listing including its order.
TEST_F(EngineTest, FolderListLeavesOutNoselectAndAliasedFoldersInServerOrder) {
    Admin admin;
    const std::string parent = unique("Parent");
    admin->create_folder(parent + "/Child");  // the parent exists only as \Noselect
    const std::string aliased = make_folder(admin, "Aliased", 0);
    Json folders = Json::object();
    folders["inbox"] = "INBOX";
    folders["sent"] = "Sent";
    folders["archive"] = aliased;
    auto account = alice_account(folders);

    // Suites running beside this one create and delete folders on the same mailbox, so only
    // folders that existed both before and after the account's listing are compared.
    std::vector<std::string> expected;
    bool saw_noselect_parent = false;
    for (const auto& entry : admin->list_folders()) {
        // The comparison in has() is exact, so both spellings of the flag are looked for.
        const bool noselect = has(entry.flags, "\\Noselect") || has(entry.flags, "\\NoSelect");
        // The variable stays false when the parent isn't listed at all, so the assertion below
        // covers a missing entry as well as a missing flag.
        if (entry.name == parent) saw_noselect_parent = noselect;
        if (noselect || entry.name == "INBOX" || entry.name == "Sent" || entry.name == aliased)
            continue;
        expected.push_back(entry.name);
    }
    ASSERT_TRUE(saw_noselect_parent) << "the test needs a \\Noselect parent";
    const auto raw = account->get_folders();
    // The exclusions are checked on the raw list, because the filtering below would hide a folder
    // that should have been left out.
    for (const auto& left_out : {parent, aliased, std::string("INBOX"), std::string("Sent")})
        EXPECT_FALSE(has(raw, left_out)) << left_out;
    auto listed = raw;
    std::vector<std::string> after;
    for (const auto& entry : admin->list_folders()) after.push_back(entry.name);
    // A folder deleted meanwhile is missing from the second listing and drops out of expected,
    // then out of listed; one created meanwhile was never in expected and drops out of listed.
    // Erasing keeps the order of the rest, so the comparison still checks the order.
    std::erase_if(expected, [&](const std::string& name) { return !has(after, name); });
    std::erase_if(listed, [&](const std::string& name) { return !has(expected, name); });
    EXPECT_EQ(listed, expected);
    // This shows that the filtering has not emptied both lists and made their equality
    // meaningless.
    EXPECT_TRUE(has(listed, parent + "/Child"));

    // Capabilities come over the wire once per account.
    EXPECT_FALSE(account->get_capabilities().empty());
    account->get_capabilities();
    EXPECT_EQ(recorder().count("capabilities"), 1);
}

// The comparisons are between pointers, so they check that the same object is returned and not
// merely an equal one.
TEST_F(EngineTest, RegistryKeepsOneObjectPerFolderAndSearch) {
    Admin admin;
    const std::string box = make_folder(admin, "Registry", 2);
    Json folders = Json::object();
    folders["archive"] = box;
    auto account = alice_account(folders);

    auto by_alias = account->get_folder("archive");
    auto by_name = account->get_folder(box);
    EXPECT_EQ(by_alias, by_name);
    EXPECT_EQ(by_name->alias_name, "archive");
    EXPECT_EQ(by_name->to_string(), "Folder(Work/" + box + ")");

    auto search = account->get_folder(box, std::string("invoice"));
    EXPECT_EQ(account->get_folder(box, std::string("invoice")), search);
    EXPECT_NE(search, by_name) << "a search is a folder object of its own";
    EXPECT_EQ(search->cache, by_name->cache) << "a search folder shares its base folder's cache";
    // An empty search text counts as no search and leads to the base folder.
    EXPECT_EQ(account->get_folder(box, std::string("")), by_name);

    // A name no alias maps is the server name itself, case and all.
    auto inbox_upper = account->get_folder("INBOX");
    EXPECT_EQ(inbox_upper->name, "INBOX");
    EXPECT_EQ(inbox_upper->alias_name, "INBOX");

    // ensure_folder_exists: no CREATE for an existing folder, one for a missing one.
    recorder().clear();
    EXPECT_EQ(account->ensure_folder_exists("archive"), box);
    EXPECT_EQ(recorder().count("create_folder"), 0);
    const std::string fresh = unique("Fresh");
    // The object is made before the folder exists on the server. It must answer exists()
    // differently after the creation, so the first negative answer may not stick.
    auto missing = account->get_folder(fresh);
    EXPECT_FALSE(missing->exists());
    EXPECT_EQ(account->ensure_folder_exists(fresh), fresh);
    EXPECT_TRUE(missing->exists());
    EXPECT_EQ(account->ensure_folder_exists(fresh), fresh);
    // The count covers both calls for the fresh name since the clear above: the first creates the
    // folder, the second finds it there.
    EXPECT_EQ(recorder().count("create_folder"), 1);
    EXPECT_EQ(admin.uids(fresh).size(), 0u);

    account->reset();
    // After a reset the registry builds a new object for the same name, so a pointer taken earlier
    // is no longer the one that later callers get.
    EXPECT_NE(account->get_folder(box), by_name);
}

// With 120 messages and pages of 50, the pages hold 50, 50, 20 and 0 records. The last, empty one
// must not cause a FETCH.
TEST_F(EngineTest, PagesGoFromNewestToOldestWithOneFetchEach) {
    Admin admin;
    const std::string box = make_folder(admin, "Paging", 120);
    auto uids = admin.uids(box);
    ASSERT_EQ(uids.size(), 120u);
    // The messages were appended in one go to a new folder, so their UIDs are consecutive and each
    // page's range can be computed from the highest: top - 119 is the oldest message.
    const std::uint64_t top = uids.back();
    auto account = alice_account();
    auto folder = account->get_folder(box);

    recorder().clear();
    struct Page {
        std::vector<std::uint64_t> uids;
    };
    const std::vector<Page> pages = {{range_desc(top, top - 49)},
                                     {range_desc(top - 50, top - 99)},
                                     {range_desc(top - 100, top - 119)},
                                     {{}}};
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        // Only the first call resets. The later ones rely on the folder object remembering which
        // UIDs it has handed out.
        auto records = orvelle::testkit::page_of(*folder, i == 0, 50);
        EXPECT_EQ(sorted_desc(uids_of(records)), pages[i].uids);
        EXPECT_EQ(folder->count(), 120u);
    }
    EXPECT_EQ(recorder().count("fetch"), 3) << "one FETCH per page that had records";
    EXPECT_EQ(recorder().count("search"), 0) << "the UID list was loaded when the folder was made";
    const auto header_fetch = recorder().commands();
    for (const auto& c : header_fetch) {
        if (c.name != "fetch") continue;
        EXPECT_THAT(c.detail,
                    HasSubstr("FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[1]<0.1024> "
                              "BODY.PEEK[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)] |"));
    }

    // The records are complete: subject, folder names, and \Seen left alone by the PEEK fetch.
    auto first = orvelle::testkit::page_of(*folder, true, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].subject, "Message 120");
    EXPECT_EQ(first[0].folder_name, box);
    EXPECT_EQ(first[0].account_name, "Work");
    EXPECT_TRUE(first[0].flags.empty());
    EXPECT_EQ(recorder().count("fetch"), 3) << "a page after reset comes from the cache";

    // Batch size 0 or absent: the setting.
    set_system(Json{{"batch_size", 30}});
    EXPECT_EQ(orvelle::testkit::page_of(*folder, true, 0).size(), 30u);
    EXPECT_EQ(orvelle::testkit::page_of(*folder, true).size(), 30u);
}

// A folder missing on the server is no error: every request on it gives an empty answer.
TEST_F(EngineTest, MissingFolderPagesEmptyAndSyncsToThreeEmptyLists) {
    auto account = alice_account();
    auto folder = account->get_folder(unique("Nowhere"));
    EXPECT_FALSE(folder->exists());
    EXPECT_TRUE(orvelle::testkit::page_of(*folder, true).empty());
    EXPECT_EQ(folder->count(), 0u);
    // An expected count of 3 and two supposedly unread UIDs are passed on purpose. Neither may
    // lead to inferred messages or to UIDs reported as deleted or read.
    auto sync = folder->sync_emails(3, {1, 2});
    EXPECT_TRUE(sync.new_emails.empty());
    EXPECT_FALSE(sync.new_emails_empty_map) << "a missing folder answers [] rather than {}";
    EXPECT_TRUE(sync.deleted_uids.empty());
    EXPECT_TRUE(sync.read_uids.empty());
    EXPECT_EQ(mail::new_emails_json(sync), Json::array());
}

TEST_F(EngineTest, SearchFoldersAndSyncDays) {
    Admin admin;
    const std::string box = unique("Search");
    admin->create_folder(box);
    admin->append(box, simple_message("Your invoice 17"), {});
    admin->append(box, simple_message("Lunch", "the invoice is attached"), {});
    admin->append(box, simple_message("Unrelated"), {});
    auto account = alice_account();
    // One message matches by subject and one by body, so both halves of the OR are needed to reach
    // the count of 2.
    auto search = account->get_folder(box, std::string("invoice"));
    EXPECT_EQ(search->count(), 2u);
    EXPECT_EQ(recorder().count("search", "OR SUBJECT invoice BODY invoice"), 1);
    // The base folder still counts all three messages, so the search result has not replaced its
    // UID list although both share one cache.
    EXPECT_EQ(account->get_folder(box)->count(), 3u);

    // sync_days: messages whose arrival lies 30 days back are left out of a 7-day window.
    const std::string dated = unique("Dated");
    admin->create_folder(dated);
    for (int i = 0; i < 2; ++i) admin->append(dated, simple_message("recent"), {});
    // Old arrivals: Maildir files whose modification time is the arrival time.
    const fs::path maildir =
        fs::path(stack().dir()) / "home" / Mailstack::alice / "Maildir" / ("." + dated) / "cur";
    ASSERT_TRUE(fs::exists(maildir)) << maildir;
    // The age is 30 * 86400 = 2592000 seconds, far enough outside the 7-day window that time zones
    // and the running time of the test do not matter.
    const std::time_t old = std::time(nullptr) - 30 * 86400;
    for (int i = 0; i < 3; ++i) {
        // In Maildir naming, the part after the colon holds the flags; \"2,\" with nothing behind
        // it means a message without flags.
        const fs::path file =
            maildir / (std::to_string(old) + ".old" + std::to_string(i) + ".test:2,");
        std::ofstream(file) << simple_message("old " + std::to_string(i));
        // Both access and modification time are set, after the stream has been closed at the end
        // of its statement; a later write would renew the modification time.
        utimbuf times{old, old};
        ::utime(file.c_str(), &times);
        ::chown(file.c_str(), std::stoi(stack().get("MAILTEST_MAIL_UID")),
                std::stoi(stack().get("MAILTEST_MAIL_GID")));
    }
    // The server must have picked up the three files first. Otherwise the count of 2 below would
    // also come out if it had simply ignored them.
    ASSERT_EQ(admin.uids(dated).size(), 5u);
    set_system(Json{{"sync_days", 7}});
    // A new account is made for each setting, because a folder object loads its UID list when it
    // is made and would keep the list of the earlier window.
    auto week = alice_account()->get_folder(dated);
    EXPECT_EQ(week->count(), 2u);
    EXPECT_EQ(recorder().count("search", "SINCE"), 1);
    // Zero switches the window off, so the old messages count again: 2 + 3 = 5.
    set_system(Json{{"sync_days", 0}});
    EXPECT_EQ(alice_account()->get_folder(dated)->count(), 5u);
}

// Pages go on below what was given also when a sync changed the list in between: new
// messages (given by the sync), expunges among the given and the not yet given ones.
TEST_F(EngineTest, PagingGoesOnBelowWhatWasGivenAcrossSyncs) {
    Admin admin;
    const std::string box = make_folder(admin, "Deep", 120);
    const auto uids = admin.uids(box);
    ASSERT_EQ(uids.size(), 120u);
    auto account = alice_account();
    auto folder = account->get_folder(box);
    folder->sync_emails();  // stores UIDVALIDITY
    auto ids = [](const std::vector<mail::EmailHeaders>& records) {
        return sorted_desc(uids_of(records));
    };
    // The loop compares before it decrements, so a low of 0 works with an unsigned index: slice(2,
    // 0) gives uids[2], uids[1], uids[0] and stops.
    auto slice = [&](std::size_t high, std::size_t low) {  // uids[high] down to uids[low]
        std::vector<std::uint64_t> out;
        for (std::size_t i = high + 1; i-- > low;) out.push_back(uids[i]);
        return out;
    };

    EXPECT_EQ(ids(orvelle::testkit::page_of(*folder, true, 50)), slice(119, 70));
    EXPECT_TRUE(folder->sync_emails().new_emails_empty_map);
    EXPECT_EQ(ids(orvelle::testkit::page_of(*folder, false, 50)), slice(69, 20));

    // One arrival and two expunges among the given: fewer given UIDs at the top than before.
    admin->append(box, simple_message("New 1"), {});
    admin->select_folder(box);
    // uids[100] and uids[90] were on the first page; uids[5] has not been given yet and must be
    // missing from the last page.
    admin->add_flags({uids[100], uids[90], uids[5]}, {"\\Deleted"});
    admin->expunge({uids[100], uids[90], uids[5]});
    admin->unselect_folder();
    const auto now = admin.uids(box);
    // 120 messages, plus one arrival, minus three expunged ones.
    ASSERT_EQ(now.size(), 118u);
    const std::uint64_t new1 = now.back();
    auto sync = folder->sync_emails();
    EXPECT_EQ(ids(sync.new_emails), (std::vector<std::uint64_t>{new1}));
    EXPECT_THAT(sync.deleted_uids, ElementsAre(uids[5], uids[90], uids[100]));

    // After the sync, 99 of the 118 UIDs count as given: the arrival and 98 of the first 100. The
    // other 19 must all come now. Paging by a fixed offset of 100 would skip uids[19].
    auto rest = slice(19, 0);
    rest.erase(std::find(rest.begin(), rest.end(), uids[5]));
    EXPECT_EQ(ids(orvelle::testkit::page_of(*folder, false, 50)), rest);
    EXPECT_TRUE(orvelle::testkit::page_of(*folder, false, 50).empty());
    // A reset starts again at the top of the current list, so the message that came by sync is now
    // part of the first page, and the next page continues below these three.
    EXPECT_EQ(ids(orvelle::testkit::page_of(*folder, true, 3)),
              (std::vector<std::uint64_t>{new1, uids[119], uids[118]}));
    EXPECT_EQ(ids(orvelle::testkit::page_of(*folder, false, 2)), slice(117, 116));
}

// The steps build on each other: each sync starts from the list, cache rows and handed-out UIDs
// that the one before it left behind.
TEST_F(EngineTest, SyncsFindNewDeletedAndReadMessages) {
    Admin admin;
    const std::string box = make_folder(admin, "Sync", 60);
    auto uids = admin.uids(box);
    auto account = alice_account();
    auto folder = account->get_folder(box);
    ASSERT_EQ(folder->count(), 60u);

    // First sync without a cached UIDVALIDITY: no warning, all known UIDs deleted, the
    // batch_size highest UIDs new.
    {
        orvelle::testkit::LogCapture log;
        auto sync = folder->sync_emails();
        EXPECT_THAT(sync.deleted_uids, ElementsAreArray(uids));
        EXPECT_EQ(sorted_desc(uids_of(sync.new_emails)), range_desc(uids.back(), uids.back() - 49));
        EXPECT_THAT(log.messages("WARNING"), ::testing::IsEmpty());
    }
    EXPECT_EQ(folder->count(), 60u);
    const auto cached_row = folder->cache->get_folder_cache_item();
    ASSERT_TRUE(cached_row.uids.has_value());

    // Nothing changed: {} and the cached list left as it was.
    {
        orvelle::testkit::LogCapture log;
        // The empty answer has two forms: {} for an unchanged folder, marked by
        // new_emails_empty_map, and [] in other cases, such as a missing folder.
        auto sync = folder->sync_emails();
        EXPECT_TRUE(sync.new_emails.empty());
        EXPECT_TRUE(sync.new_emails_empty_map);
        EXPECT_EQ(mail::new_emails_json(sync), Json::object());
        EXPECT_TRUE(sync.deleted_uids.empty());
        EXPECT_TRUE(sync.read_uids.empty());
        for (const auto& line : log.messages("DEBUG"))
            EXPECT_THAT(line, ::testing::Not(HasSubstr("Saving")));
    }

    // Expunged and read elsewhere; a UID the server no longer has is not asked about.
    admin->select_folder(box);
    admin->add_flags({uids[0], uids[1]}, {"\\Deleted"});
    admin->expunge({uids[0], uids[1]});
    admin->add_flags({uids[59]}, {"\\Seen"});
    admin->unselect_folder();
    // The first sync fetched this record as one of the 50 highest. It has to be in the cache now,
    // or the check of its cached flags below would prove nothing.
    EXPECT_TRUE(folder->cache->get_headers(uids[59]).has_value());
    recorder().clear();
    // The three UIDs stand for the three outcomes: uids[59] was read elsewhere, uids[0] is gone
    // and uids[58] is still unread. Only the first may come back as read.
    auto sync = folder->sync_emails(std::nullopt, {uids[59], uids[0], uids[58]});
    EXPECT_THAT(sync.deleted_uids, ElementsAre(uids[0], uids[1]));
    EXPECT_THAT(sync.read_uids, ElementsAre(uids[59]));
    EXPECT_EQ(folder->count(), 58u);
    EXPECT_EQ(recorder().count("fetch", std::to_string(uids[0])), 0);
    auto cached = folder->cache->get_headers(uids[59]);
    ASSERT_TRUE(cached.has_value());
    EXPECT_THAT(cached->flags, ElementsAre("\\Seen"));
    EXPECT_EQ(folder->cache->get_uids(), admin.uids(box)) << "a changed list is cached";

    // One new message while the front end expects three: the two below it are inferred.
    admin->append(box, simple_message("Late arrival"), {});
    const auto now = admin.uids(box);
    // One message arrived but three are expected, so the two next lower UIDs are added. The
    // expunged ones were the lowest, so these are uids[59] and uids[58], consecutive with the
    // arrival.
    sync = folder->sync_emails(3);
    EXPECT_EQ(sorted_desc(uids_of(sync.new_emails)),
              (std::vector<std::uint64_t>{now.back(), now.back() - 1, now.back() - 2}));
    EXPECT_EQ(sync.new_emails.back().subject, "Late arrival")
        << "the fetched one after the two cached ones";
    EXPECT_EQ(folder->count(), 59u);
    // Inferred messages count as handed out too, so a later page does not give them again.
    EXPECT_TRUE(folder->seen_email_uids().count(now.back() - 2));
}

TEST_F(EngineTest, ChangedUidValidityEmptiesTheCacheAndRestarts) {
    Admin admin;
    const std::string box = make_folder(admin, "Validity", 8);
    // The batch is smaller than the folder's 8 messages, so the final count can tell refetched
    // records (5) from ones that survived in the cache (8).
    set_system(Json{{"batch_size", 5}});
    auto account = alice_account();
    auto folder = account->get_folder(box);
    folder->sync_emails();
    // The page puts records into the cache, so that there is something for the changed UIDVALIDITY
    // to invalidate.
    orvelle::testkit::page_of(*folder, true);
    const auto before = admin.uids(box);
    auto local = folder->cache->get_uid_validity();
    ASSERT_TRUE(local.has_value());
    ASSERT_TRUE(folder->cache->get_headers(before.back()).has_value());

    // The new value is higher than the old one, as IMAP requires when a folder's UIDs lose their
    // validity.
    const std::int64_t remote = *local + 1000;
    ASSERT_EQ(run(doveadm("mailbox update -u " + std::string(Mailstack::alice) +
                          " --uid-validity " + std::to_string(remote) + " " + box)),
              0);
    orvelle::testkit::LogCapture log;
    auto sync = folder->sync_emails();
    EXPECT_THAT(log.messages("WARNING"),
                ::testing::Contains(fmt::format("Found invalid UIDVALIDITY (local={}, remote={})",
                                                *local, remote)));
    EXPECT_THAT(log.messages("WARNING"),
                ::testing::Contains("[FolderCache(Work/" + box + ")]: busting the cache!"));
    // All eight messages still exist on the server. They are reported as deleted because records
    // held under the old UIDVALIDITY can no longer be matched to UIDs, so the caller has to drop
    // them and start again from the new records.
    EXPECT_THAT(sync.deleted_uids, ElementsAreArray(before));
    EXPECT_EQ(sync.new_emails.size(), 5u);
    EXPECT_EQ(folder->cache->get_uid_validity(), remote);
    // Only the five refetched records are cached; the rest went with the bust.
    EXPECT_EQ(folder->cache->batch_get_headers(before).size(), 5u);
}

TEST_F(EngineTest, NewMailDeliveredBySmtpAppearsInTheNextSync) {
    // Bob's INBOX receives what the SMTP server accepts for him.
    auto account = std::make_unique<mail::Account>("Home", account_record("Home", Mailstack::bob));
    auto inbox = account->get_folder("INBOX");
    // This sync sets the baseline; without it the next one would be a first sync and return older
    // messages as new.
    inbox->sync_emails();
    const auto before = inbox->count();
    const std::string subject = unique("Delivered");
    {
        auto smtp = account->get_smtp_connection();
        smtp->sendmail(
            Mailstack::alice, {Mailstack::bob},
            simple_message(subject, "through SMTP", "Alice Example <alice@example.test>"));
        smtp.quit();
    }
    // Other suites may deliver to the same INBOX meanwhile: look for this message.
    auto sync = inbox->sync_emails();
    int found = 0;
    // Each comparison adds 0 or 1, so found also shows a message that was returned twice.
    for (const auto& record : sync.new_emails) found += record.subject == subject;
    EXPECT_EQ(found, 1);
    EXPECT_GE(inbox->count(), before + 1);
    // Contacts were harvested from the new message.
    auto contacts = mail::get_contacts();
    // The name and address come from the message's From header, not from the envelope sender given
    // to sendmail, which is a different address.
    EXPECT_TRUE(contacts->count({"Alice Example", "alice@example.test"}));
}

// The inner scope destroys the first account and folder, so the second pair can only know what was
// written to the cache.
TEST_F(EngineTest, RestartStartsFromTheCachedListAndRecordsWithoutSearching) {
    Admin admin;
    const std::string box = make_folder(admin, "Restart", 30);
    {
        auto account = alice_account();
        auto folder = account->get_folder(box);
        folder->sync_emails();
        orvelle::testkit::page_of(*folder, true, 30);
    }
    recorder().clear();
    auto account = alice_account();
    auto folder = account->get_folder(box);
    auto page = orvelle::testkit::page_of(*folder, true, 30);
    EXPECT_EQ(page.size(), 30u);
    EXPECT_EQ(folder->count(), 30u);
    EXPECT_EQ(recorder().count("search"), 0);
    EXPECT_EQ(recorder().count("fetch"), 0);
    // Its first sync searches.
    folder->sync_emails();
    EXPECT_EQ(recorder().count("search"), 1);
}

TEST_F(EngineTest, SpamAndTrashAliasesHarvestNoContacts) {
    Admin admin;
    struct Case {
        const char* alias;
        bool harvested;
    };
    for (const Case c : {Case{"trash", false}, Case{"spam", false}, Case{"archive", true}}) {
        SCOPED_TRACE(c.alias);
        // Contacts are looked up in one common collection, so each case uses an address of its own
        // and cannot pass or fail through another case's contact.
        const std::string person = unique("person");
        const std::string box = unique("Harvest");
        admin->create_folder(box);
        admin->append(box, simple_message("hi", "body", "Some One <" + person + "@example.test>"),
                      {});
        Json folders = Json::object();
        folders[c.alias] = box;
        auto account = alice_account(folders);
        // Fetching the page is what triggers the harvest. The folder is requested by its alias, on
        // which the outcome depends.
        orvelle::testkit::page_of(*account->get_folder(c.alias), true);
        EXPECT_EQ(mail::get_contacts()->count({"Some One", person + "@example.test"}) == 1,
                  c.harvested);
    }
}

TEST_F(EngineTest, AServerThatReportsWrongUidsIsRepairedOrRefused) {
    Admin admin;
    const std::string box = make_folder(admin, "Liar", 3);
    const auto uids = admin.uids(box);
    struct Case {
        const char* name;
        bool drop_one;  // also leave one message out of the answer
    };
    for (const Case c : {Case{"stale UIDs", false}, Case{"stale UIDs and a message short", true}}) {
        SCOPED_TRACE(c.name);
        // Records cached by the first case would answer the second one's page without a FETCH, and
        // the hook would never run.
        mail::bust_all_caches();
        {
            std::lock_guard<std::mutex> lock(recorder().hook_mutex);
            // The case is captured by value because the recorder keeps the hook beyond this block.
            // It is set under hook_mutex since the recording client uses it too.
            recorder().fetch_hook = [c](const std::vector<std::string>& items,
                                        imap::FetchResult& result) {
                if (items.size() < 4) return;  // header fetches only
                imap::FetchResult renamed;
                bool first = true;
                for (auto& [uid, data] : result) {
                    if (c.drop_one && first) {
                        first = false;
                        continue;
                    }
                    // Each record keeps its data but moves to a UID that was not requested: what
                    // belongs to UID 3 is reported as 1003.
                    renamed.emplace(uid + 1000, std::move(data));
                }
                result = std::move(renamed);
            };
        }
        auto account = alice_account();
        auto folder = account->get_folder(box);
        orvelle::testkit::LogCapture log;
        // Three answers for three requested UIDs can be matched by their order. With one missing,
        // two answers face three UIDs and nothing tells which is absent, so the page is refused.
        if (!c.drop_one) {
            auto page = orvelle::testkit::page_of(*folder, true);
            EXPECT_EQ(sorted_desc(uids_of(page)), sorted_desc(uids));
            EXPECT_EQ(page.front().subject, "Message 1")
                << "the lowest stale UID belongs to the lowest requested";
            ASSERT_EQ(log.messages("WARNING").size(), 1u);
            EXPECT_THAT(log.messages("WARNING")[0], HasSubstr("Corrected broken server UIDs"));
            EXPECT_EQ(folder->cache->batch_get_headers(uids).size(), 3u);
        } else {
            EXPECT_THROW(orvelle::testkit::page_of(*folder, true), orvelle::ValueError);
            EXPECT_TRUE(folder->cache->batch_get_headers(uids).empty()) << "nothing is cached";
            // A refused page hands out nothing, so its UIDs are still due in a later page.
            EXPECT_TRUE(folder->seen_email_uids().empty());
        }
    }
}

TEST_F(EngineTest, MessagesMovedAwayBeforeTheNextSyncAreLeftOutOfPagesAndParts) {
    Admin admin;
    const std::string box = make_folder(admin, "Leaving", 4);
    const std::string elsewhere = unique("Elsewhere");
    admin->create_folder(elsewhere);
    const auto uids = admin.uids(box);
    auto account = alice_account();
    auto folder = account->get_folder(box);  // the UID list is read here
    ASSERT_EQ(folder->count(), 4u);

    // Another client moves two messages, nothing of them cached yet: the newest (on the
    // first page) and one whose text is asked for below.
    admin->select_folder(box);
    // The folder object keeps listing all four UIDs after this, since it learns of the move only
    // through a sync.
    admin->move({uids[3], uids[0]}, elsewhere);
    admin->unselect_folder();

    auto page = orvelle::testkit::page_of(*folder, true);
    EXPECT_EQ(sorted_desc(uids_of(page)), (std::vector<std::uint64_t>{uids[2], uids[1]}));
    EXPECT_EQ(folder->cache->batch_get_headers(uids).size(), 2u)
        << "only records that exist are cached";
    EXPECT_TRUE(orvelle::testkit::page_of(*folder, false).empty())
        << "the gone UIDs are not asked for again";

    // The UID that is gone is simply absent from the result; it does not make the request fail for
    // the other one.
    auto parts = folder->get_email_parts({uids[0], uids[1]}, "1");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts.begin()->first, uids[1]);

    auto sync = folder->sync_emails();
    // This is the folder's first sync, which reports all known UIDs as deleted, so the two moved
    // ones are expected among others and not alone.
    EXPECT_THAT(sync.deleted_uids, ::testing::IsSupersetOf({uids[0], uids[3]}))
        << "the next sync reports them";
    EXPECT_EQ(folder->count(), 2u);
}
