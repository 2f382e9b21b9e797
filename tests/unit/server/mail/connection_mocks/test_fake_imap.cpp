// Fake mode: the simulated IMAP server on its shared folder table, driven through the
// same connection pool that real accounts use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "orvelle/platform/fake_data/faker.hpp"
#include "orvelle/server/mail/connection.hpp"
#include "orvelle/server/mail/connection_mocks.hpp"
#include "unit/server/mail/connection/log_capture.hpp"

namespace mail = orvelle::mail;
namespace imap = orvelle::imap;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Uids = std::vector<std::uint64_t>;

namespace {

// Items as a client requests them. The answer uses different keys for the BODY.PEEK entries: the
// .PEEK part is dropped and a partial range keeps just its start.
const std::vector<std::string> HEADER_ITEMS = {
    "FLAGS",
    "ENVELOPE",
    "RFC822.SIZE",
    "BODYSTRUCTURE",
    "BODY.PEEK[1]<0.1024>",
    "BODY.PEEK[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)]"};

// Gives each test a fresh folder table and a pool whose connections come from the fake factories.
// The log capture is a member, so it exists before SetUp runs and also sees lines logged there.
// Waits are recorded in a vector instead of being slept, which keeps the tests fast and lets them
// count the waits.
class FakeMode : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("ORVELLE_FAKE_SLEEP");
        // The folder table is shared by all fake clients, so without this reset the UIDs and
        // folders left by one test would show up in the next.
        mail::reset_fake_folders();
        mail::bootstrap_fake_connections();
        mail::set_password_lookup(
            [](auto&, auto&, auto&) { return std::optional<std::string>("fake-secret-pw"); });
        mail::set_fake_sleep_function(
            [this](std::chrono::milliseconds wait) { waits.push_back(wait); });
        mail::ImapConnectionSettings s;
        s.host = "imap.example.test";
        s.username = "demo";
        // Built last, once the factories, password lookup and sleep function it may rely on are in
        // place. Port, SSL and timeout keep their defaults.
        pool = std::make_unique<mail::ImapConnectionPool>("Demo", s);
    }
    void TearDown() override {
        // The pool goes first, while the fake hooks are still installed. The sleep function
        // captures this fixture, so it must be replaced before the fixture is destroyed.
        pool.reset();
        ::unsetenv("ORVELLE_FAKE_SLEEP");
        mail::set_fake_sleep_function({});
        mail::reset_password_lookup();
        mail::reset_connection_factories();
    }

    // The borrowed connection is a temporary, so it returns to the pool as soon as the search has
    // finished.
    Uids search(const std::string& folder) {
        return pool->get_connection(folder)->search({imap::Value::atom("ALL")});
    }

    orvelle::testkit::LogCapture capture;
    std::vector<std::chrono::milliseconds> waits;
    std::unique_ptr<mail::ImapConnectionPool> pool;
};

}  // namespace

TEST_F(FakeMode, FolderListLeavesOutTheAliasFolders) {
    auto folders = pool->get_connection()->list_folders();
    std::vector<std::string> names;
    for (auto& entry : folders) {
        EXPECT_TRUE(entry.flags.empty());
        EXPECT_FALSE(entry.delimiter.has_value());
        names.push_back(entry.name);
    }
    // The order matters here: these are the listed folders of a freshly reset table.
    EXPECT_THAT(names, ElementsAre("Invoices", "Feedback", "Orvelle Bugs", "Another Folder",
                                   "Waiting", "Needs Reply"));

    // A folder first named by an operation joins the table, after the others.
    search("Projects/2026");
    EXPECT_EQ(pool->get_connection()->list_folders().back().name, "Projects/2026");
    auto debug = capture.messages("DEBUG");
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Creating fake folder: Projects/2026"),
              debug.end());
    // The inbox was logged as created like the others, yet it is missing from the names above:
    // alias folders exist in the table and are only left out of the listing.
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Creating fake folder: inbox"), debug.end());
}

TEST_F(FakeMode, SearchAnswersTheFolderUidsWhateverTheCriteria) {
    const Uids one_to_nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<std::vector<imap::Value>> criteria = {
        {imap::Value::atom("ALL")},
        {imap::Value::atom("UNSEEN")},
        {imap::Value::atom("OR"), imap::Value::atom("SUBJECT"), imap::Value::str("x"),
         imap::Value::atom("FROM"), imap::Value::str("y")},
        {imap::Value::atom("X-GM-RAW"), imap::Value::str("has:attachment")},
    };
    // The last name is not in the initial table. Searching it creates the folder, which starts
    // with the same nine UIDs as the predefined ones.
    for (const std::string folder : {"inbox", "Invoices", "never seen before"}) {
        for (const auto& c : criteria) {
            SCOPED_TRACE(folder);
            EXPECT_EQ(pool->get_connection(folder)->search(c), one_to_nine);
        }
    }
}

TEST_F(FakeMode, HeaderFetchAnswersExactlyTheRequestedItems) {
    auto connection = pool->get_connection("inbox");
    auto result = connection->fetch({3, 4}, HEADER_ITEMS);
    ASSERT_EQ(result.size(), 2u);
    for (std::uint64_t uid : {3u, 4u}) {
        SCOPED_TRACE(uid);
        const auto& items = result.at(uid);
        std::vector<std::string> keys;
        for (auto& [key, value] : items) keys.push_back(key);
        EXPECT_THAT(keys, ::testing::UnorderedElementsAre(
                              "FLAGS", "ENVELOPE", "RFC822.SIZE", "BODYSTRUCTURE", "BODY[1]<0>",
                              "BODY[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)]", "SEQ"));
        // The sequence number was not requested but is added to each message, and it equals the
        // UID.
        EXPECT_EQ(items.at("SEQ"), imap::Value::num(uid));
        EXPECT_EQ(items.at("RFC822.SIZE"), imap::Value::num(100));
        EXPECT_EQ(items.at("FLAGS"), imap::Value::make_list({imap::Value::atom("\\Seen")}));
        EXPECT_EQ(items.at("BODY[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)]"),
                  imap::Value::str(""));
        EXPECT_EQ(
            items.at("BODYSTRUCTURE"),
            imap::Value::make_list({imap::Value::str("TEXT"), imap::Value::str("PLAIN"),
                                    imap::Value::nil(), imap::Value::nil(), imap::Value::nil(),
                                    imap::Value::str("UTF-8"), imap::Value::num(100)}));
        const auto& preview = items.at("BODY[1]<0>");
        ASSERT_TRUE(preview.is_string());
        EXPECT_FALSE(preview.text.empty());
        // The request allows 1024 bytes, but the simulated preview is a single paragraph of at
        // most 500.
        EXPECT_LE(preview.text.size(), 500u);
        EXPECT_EQ(preview.text.find('\n'), std::string::npos) << "only the first paragraph";

        // RFC 3501 shape: date subject from sender reply-to to cc bcc in-reply-to message-id
        const auto& envelope = items.at("ENVELOPE");
        ASSERT_TRUE(envelope.is_list());
        ASSERT_EQ(envelope.list.size(), 10u);
        EXPECT_TRUE(std::regex_match(
            envelope.list[0].text,
            std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} -0000)")))
            << envelope.list[0].text;
        const auto& subject = envelope.list[1].text;
        // Words are separated by single spaces, so a subject with two spaces counts as three
        // words, the lower limit.
        const auto words = std::count(subject.begin(), subject.end(), ' ') + 1;
        EXPECT_GE(words, 3);
        EXPECT_LE(words, 8);
        const auto& from = envelope.list[2];
        ASSERT_TRUE(from.is_list());
        ASSERT_GE(from.list.size(), 1u);
        ASSERT_LE(from.list.size(), 3u);
        // Sender and reply-to repeat the from list, so all three must compare equal.
        EXPECT_EQ(envelope.list[3], from);
        EXPECT_EQ(envelope.list[4], from);
        for (const auto& address : from.list) {
            ASSERT_EQ(address.list.size(), 4u);
            const std::string& name = address.list[0].text;
            EXPECT_TRUE(address.list[1].is_nil());
            // An address is name, route, mailbox, host. The fake splits the display name at its
            // first space: for a name "Ann Lee" the mailbox would be "Ann" and the host "Lee".
            EXPECT_EQ(address.list[2].text, name.substr(0, name.find(' ')));
            EXPECT_EQ(address.list[3].text, name.substr(name.find(' ') + 1));
        }
        // Positions 5 to 7 are to, cc and bcc, which the fake leaves empty.
        for (int i : {5, 6, 7}) EXPECT_TRUE(envelope.list[i].is_nil());
        EXPECT_EQ(envelope.list[8], imap::Value::str("abc"));
        // The message id joins folder name and UID, such as "inbox_3". Other tests use this to
        // tell which folder a fetch was answered from.
        EXPECT_EQ(envelope.list[9], imap::Value::str("inbox_" + std::to_string(uid)));
    }
}

// Without a partial range the whole text comes back. Paragraphs are joined by single newlines, so
// one newline means two paragraphs, the minimum expected here.
TEST_F(FakeMode, BodyFetchGivesAllParagraphsAndSeq) {
    auto result = pool->get_connection("Invoices")->fetch({7}, {"BODY.PEEK[1]"});
    ASSERT_EQ(result.size(), 1u);
    std::vector<std::string> keys;
    for (auto& [key, value] : result.at(7)) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("BODY[1]", "SEQ"));
    const auto& body = result.at(7).at("BODY[1]").text;
    const auto paragraphs = std::count(body.begin(), body.end(), '\n') + 1;
    EXPECT_GE(paragraphs, 2);
    EXPECT_LE(paragraphs, 9);
}

// The key drops .PEEK and cuts a range such as <0.1024> to its start, <0>. Names already in answer
// form pass through unchanged, and so does <0.>, which has no length after the dot.
TEST(FakeImapKeys, MakeKeyNormalisesLikeAServerAnswers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"BODY.PEEK[1]<0.1024>", "BODY[1]<0>"},
        {"BODY.PEEK[1.2]<0.7>", "BODY[1.2]<0>"},
        {"BODY.PEEK[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)]",
         "BODY[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)]"},
        {"BODY[1]", "BODY[1]"},
        {"BODY[1]<0>", "BODY[1]<0>"},
        {"BODY[1]<0.>", "BODY[1]<0.>"},
        {"FLAGS", "FLAGS"},
        {"RFC822.SIZE", "RFC822.SIZE"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mail::make_key(in), out) << in;
}

TEST_F(FakeMode, MoveBetweenFoldersAddsAndRemovesUids) {
    {
        auto connection = pool->get_connection("inbox");
        // The target assigns its own UIDs: archive holds 1 to 9, so the two copies become 10 and
        // 11 instead of keeping 2 and 5.
        connection->copy({2, 5}, "archive");
        connection->delete_messages({2, 5});
        connection->expunge({2, 5});
    }
    EXPECT_EQ(search("inbox"), (Uids{1, 3, 4, 6, 7, 8, 9}));
    EXPECT_EQ(search("archive"), (Uids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    auto debug = capture.messages("DEBUG");
    // The log line gives the number of UIDs changed, followed by the folder's full list after the
    // change.
    EXPECT_NE(
        std::find(debug.begin(), debug.end(), "Added 2 UIDs: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]"),
        debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Removed 2 UIDs: [1, 3, 4, 6, 7, 8, 9]"),
              debug.end());

    // Shared by every client: another pool sees the same table.
    mail::ImapConnectionSettings s;
    s.host = "other.example.test";
    s.username = "other";
    mail::ImapConnectionPool other("Other", s);
    // 9 initial messages plus the 2 copied through the first pool, although host and user differ.
    EXPECT_EQ(other.get_connection("archive")->search({imap::Value::atom("ALL")}).size(), 11u);
}

TEST_F(FakeMode, CopiedMessagesNeverReuseAUidTheFolderHolds) {
    {
        auto connection = pool->get_connection("Waiting");
        connection->delete_messages({1, 2, 3, 4});  // 5..9 remain: 5 UIDs, highest 9
        // The new UID is the highest one plus one, 9 + 1 = 10. Counting the messages instead would
        // give 5 + 1 = 6, which the folder still holds. Source and target may be the same folder.
        connection->copy({5}, "Waiting");
    }
    auto uids = search("Waiting");
    EXPECT_EQ(uids, (Uids{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(std::set<std::uint64_t>(uids.begin(), uids.end()).size(), uids.size());

    // Emptied completely, the next copy starts at 1.
    {
        auto connection = pool->get_connection("Feedback");
        // Deleting alone takes the UIDs out of the table; no expunge is needed. With no highest
        // UID left, numbering restarts and the two copies get 1 and 2.
        connection->delete_messages({1, 2, 3, 4, 5, 6, 7, 8, 9});
        connection->copy({1, 2}, "Feedback");
    }
    EXPECT_EQ(search("Feedback"), (Uids{1, 2}));
}

TEST_F(FakeMode, UidValidityIsStableForTheLifeOfTheTable) {
    // The last folder does not exist yet, so asking for its status must create it and fix its
    // value at the same time.
    for (const std::string folder : {"inbox", "Needs Reply", "created by status"}) {
        auto first = pool->get_connection()->folder_status(folder, {"UIDVALIDITY"});
        ASSERT_EQ(first.size(), 1u);
        const auto validity = first.at("UIDVALIDITY");
        EXPECT_GE(validity, 1);
        EXPECT_LE(validity, 9);
        // Each status call borrows a connection anew, so the value has to come from the shared
        // table and not from one client.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(pool->get_connection()->folder_status(folder, {"UIDVALIDITY"}), first)
                << folder;
    }
}

TEST_F(FakeMode, UnsimulatedOperationsFailAtOnceWithoutRetry) {
    auto connection = pool->get_connection();
    // Shows that the connection works first, so the exceptions below come from the operations
    // themselves.
    connection->noop();
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"create_folder", [&] { connection->create_folder("New"); }},
        {"append", [&] { connection->append("sent", "Subject: x\r\n\r\nbody", {"\\Seen"}); }},
        {"add_flags", [&] { connection->add_flags({1}, {"\\Flagged"}); }},
        {"remove_flags", [&] { connection->remove_flags({1}, {"\\Flagged"}); }},
        {"find_special_folder", [&] { connection->find_special_folder("\\Sent"); }},
        {"unselect_folder", [&] { connection->unselect_folder(); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        EXPECT_THROW(operation(), mail::NotImplementedError);
    }
    // The missing operations must surface as plain exceptions, without the wrapper logging
    // anything at CRITICAL level.
    EXPECT_TRUE(capture.messages("CRITICAL").empty());
}

TEST_F(FakeMode, ReturnedBorrowsKeepTheirFolderAndTheNextBorrowersFolderWins) {
    // The simulated server knows no UNSELECT; connections now keep their folder, so
    // returning one must not try it.
    search("inbox");
    EXPECT_TRUE(capture.messages("WARNING").empty());
    // Read after the borrow inside search() has ended, so its connection is counted as free again.
    EXPECT_EQ(pool->free_count(), 10u);
    auto result = pool->get_connection("sent")->fetch({1}, {"ENVELOPE"});
    // The message id names the folder that answered, which proves that "sent" was selected even if
    // the connection had last been used for the inbox.
    EXPECT_EQ(result.at(1).at("ENVELOPE").list[9], imap::Value::str("sent_1"));
    result = pool->get_connection("inbox")->fetch({1}, {"ENVELOPE"});
    EXPECT_NE(result.at(1).at("ENVELOPE").list[9], imap::Value::str("sent_1"));
}

TEST_F(FakeMode, WaitsOnlyWithFakeSleepOn) {
    struct Case {
        const char* name;
        std::function<void(mail::ImapConnectionWrapper&)> call;
        // Whether the operation is expected to wait when the switch is on. Listing folders is the
        // one entry here that does not.
        bool waits;
    };
    const std::vector<Case> operations = {
        {"noop", [](auto& c) { c.noop(); }, true},
        {"capabilities", [](auto& c) { EXPECT_TRUE(c.capabilities().empty()); }, true},
        {"list_folders", [](auto& c) { c.list_folders(); }, false},
        {"folder_exists", [](auto& c) { EXPECT_TRUE(c.folder_exists("anything")); }, true},
        {"select_folder", [](auto& c) { c.select_folder("inbox"); }, true},
        {"folder_status", [](auto& c) { c.folder_status("inbox", {"UIDVALIDITY"}); }, true},
        {"search", [](auto& c) { c.search({imap::Value::atom("ALL")}); }, true},
        {"fetch", [](auto& c) { c.fetch({1}, {"FLAGS"}); }, true},
        {"copy", [](auto& c) { c.copy({1}, "trash"); }, true},
        {"delete_messages", [](auto& c) { c.delete_messages({9}); }, true},
        {"expunge", [](auto& c) { c.expunge({9}); }, true},
    };
    // The variable is changed while the pool is alive, so the switch has to be read at each wait
    // and not once at start. The folder table is not reset between the two passes: in the second,
    // UID 9 is already gone from the inbox, and deleting or expunging it must still succeed and
    // wait once.
    for (const bool sleep_on : {false, true}) {
        if (sleep_on) ::setenv("ORVELLE_FAKE_SLEEP", "on", 1);
        auto connection = pool->get_connection();
        connection->select_folder("inbox");  // connects (login waits) and selects
        for (const auto& op : operations) {
            SCOPED_TRACE(::testing::Message() << op.name << " sleep=" << sleep_on);
            // Drops the waits of connecting, selecting and the previous operation, so that exactly
            // one entry can be expected below.
            waits.clear();
            op.call(*connection);
            if (sleep_on && op.waits) {
                ASSERT_EQ(waits.size(), 1u);
                EXPECT_TRUE(waits[0] == std::chrono::seconds(1) ||
                            waits[0] == std::chrono::seconds(2));
            } else {
                EXPECT_TRUE(waits.empty());
            }
        }
    }
    // "ON", "1" and "true" are not "on".
    for (const char* value : {"ON", "1", "true"}) {
        ::setenv("ORVELLE_FAKE_SLEEP", value, 1);
        waits.clear();
        mail::random_sleep();
        EXPECT_TRUE(waits.empty()) << value;
    }
}

// Runs without the fixture, so it installs and removes the variable and the sleep function itself.
TEST(FakeSleep, DrawsOneSecondThreeTimesInFour) {
    ::setenv("ORVELLE_FAKE_SLEEP", "on", 1);
    int ones = 0, twos = 0;
    mail::set_fake_sleep_function([&](std::chrono::milliseconds wait) {
        if (wait == std::chrono::seconds(1))
            ++ones;
        else if (wait == std::chrono::seconds(2))
            ++twos;
        else
            ADD_FAILURE() << wait.count();
    });
    for (int i = 0; i < 4000; ++i) mail::random_sleep();
    // The installed function refers to the local counters and must be gone before they are.
    mail::set_fake_sleep_function({});
    ::unsetenv("ORVELLE_FAKE_SLEEP");
    EXPECT_EQ(ones + twos, 4000);
    // About 3000 of the 4000 draws should be one second, and 2800 to 3200 are accepted. The
    // standard deviation is near 0.007, so chance alone practically never leaves this range.
    EXPECT_NEAR(ones / 4000.0, 0.75, 0.05);
}

TEST_F(FakeMode, SmtpSendsAlwaysSucceed) {
    mail::SmtpConnectionSettings s;
    s.host = "smtp.example.test";
    s.username = "demo";
    for (const bool ssl : {true, false}) {
        s.ssl = ssl;
        // Exactly one of the two encryption modes is on in each round. There is no expectation
        // below because an exception from connecting or sending would itself fail the test.
        s.tls = !ssl;
        mail::SmtpConnection smtp("Demo", s);
        auto connection = smtp.get_connection();
        connection->sendmail("demo@example.test", {"a@example.test", "b@example.test"},
                             "Subject: hi\r\n\r\nhello");
    }
}

TEST_F(FakeMode, CreatingAClientLogsItsOptionsButNoPassword) {
    // Runs one operation so that a client really gets created; its log line is looked for below.
    pool->get_connection()->noop();
    auto debug = capture.messages("DEBUG");
    // SetUp sets only host and user name, so the port, SSL and timeout values in this line are the
    // defaults of the settings.
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        "Creating fake IMAP: (imap.example.test, port=993, ssl=True, "
                        "ssl_verify_hostname=True, timeout=10)"),
              debug.end())
        << capture.all_text();
    // Searches the whole captured log, not just the creation line, for the password that the
    // lookup in SetUp returns.
    EXPECT_EQ(capture.all_text().find("fake-secret-pw"), std::string::npos);
}

// ---- the fake-data generator ------------------------------------------------------------

TEST(Faker, SameSeedSameTextAndShapesHold) {
    // Both generators start from the same seed and are asked for the same things in the same
    // order. An extra draw on one side would shift all of its later values.
    orvelle::fake_data::Faker a(42), b(42);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(a.name(), b.name());
        EXPECT_EQ(a.paragraph(), b.paragraph());
    }
    orvelle::fake_data::Faker f(7);
    for (int words = 1; words <= 12; ++words) {
        auto sentence = f.sentence(words);
        // The full stop is attached to the last word, so counting spaces still gives the number of
        // words: none for a one-word sentence.
        EXPECT_EQ(std::count(sentence.begin(), sentence.end(), ' ') + 1, words) << sentence;
        // The cast is needed because std::isupper is undefined for negative char values.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(sentence[0]))) << sentence;
        EXPECT_EQ(sentence.back(), '.');
    }
    for (int i = 0; i < 100; ++i) {
        auto name = f.name();
        // Exactly one space, since the envelope addresses are built by splitting a name into two
        // parts there.
        ASSERT_EQ(std::count(name.begin(), name.end(), ' '), 1) << name;
        // Both limits belong to the range, so 2 and 9 are valid results.
        auto n = f.integer(2, 9);
        EXPECT_GE(n, 2);
        EXPECT_LE(n, 9);
    }
    EXPECT_EQ(f.paragraphs(4).size(), 4u);
}
