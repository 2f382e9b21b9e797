// The contacts store on a real SQLite file.
#include <gtest/gtest.h>

#include <thread>

#include "orvelle/server/mail/contacts.hpp"
#include "orvelle/server/mail/database.hpp"
#include "orvelle/settings/constants.hpp"
#include "unit/server/mail/message/support.hpp"

namespace orvelle::mail {
namespace {

using testing::LogCapture;

// Gives each test its own database file and starts it with no sets carried over. The contacts sets
// are shared state that outlives a fixture object, so they are cleared before and after a test;
// otherwise pairs remembered from one file would be taken as known in the next.
class ContactsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The setting must name the temporary file before the table is created, because
        // create_contacts_table takes no path and the tests read the result back from path().
        constants::mutable_env().CONTACTS_CACHE_DB_FILE = path();
        create_contacts_table();
        clear_contact_sets();
    }
    void TearDown() override { clear_contact_sets(); }
    std::string path() const { return dir_.path() + "/contacts.db"; }

    std::vector<std::string> rows() {
        SQLite::Statement q(database_connection(path()),
                            "SELECT id, name, email FROM contacts ORDER BY id");
        std::vector<std::string> out;
        while (q.executeStep())
            out.push_back(std::to_string(q.getColumn(0).getInt64()) + " " +
                          (q.getColumn(1).isNull() ? "NULL" : q.getColumn(1).getString()) + " " +
                          (q.getColumn(2).isNull() ? "NULL" : q.getColumn(2).getString()));
        return out;
    }

    testing::TempDir dir_;
};

// Matching is case-sensitive and tied to position: "noreply@" is refused but "NoReply@" passes,
// "reply+abc" is refused but "ann.reply" passes. The word "via" counts when it stands between
// blanks, so "Navia" is accepted.
TEST(IsValidContact, RulesInOrder) {
    struct Case {
        std::optional<std::string> name;
        std::string email;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"Ann", "ann@example.test", true},
        {std::nullopt, "ann@example.test", false},
        {"", "ann@example.test", false},
        {"Ann", "noreply@example.test", false},
        {"Ann", "mail-no-reply@example.test", false},
        {"Ann", "donotreply@example.test", false},
        {"Ann", "NoReply@example.test", true},
        {"Ann", "reply+abc@example.test", false},
        {"Ann", "ann.reply@example.test", true},
        {"Ann", "bounce-123@example.test", false},
        {"Ann", "Bounce@example.test", true},
        {"Ann via Service", "ann@example.test", false},
        {"Ann Via Service", "ann@example.test", true},
        {"Navia", "ann@example.test", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_contact(c.name, c.email), c.valid)
            << c.name.value_or("null") << " " << c.email;
}

TEST_F(ContactsTest, HarvestSkipsInvalidAndKnownPairs) {
    LogCapture logs(log::Level::DEBUG);
    add_contacts({{std::nullopt, "x@example.test"},
                  {"Ann", "ann@example.test"},
                  {"News", "no-reply@example.test"}});
    // The first pair is already known and is dropped without a log line. The second differs in the
    // case of its address, which makes it a new pair and gives it row 2.
    add_contacts({{"Ann", "ann@example.test"}, {"Ann", "ANN@example.test"}});
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"1 Ann ann@example.test", "2 Ann ANN@example.test"}));
    // Five pairs went in and four messages come out, in the order of the pairs. The missing one is
    // the known pair, and the sorted-out pairs used up no row ids.
    auto debug = logs.messages("DEBUG");
    EXPECT_EQ(debug, (std::vector<std::string>{
                         "Not saving invalid contact: (None x@example.test)",
                         "Saving contact: Contact(id=None, name='Ann', email='ann@example.test')",
                         "Not saving invalid contact: (News no-reply@example.test)",
                         "Saving contact: Contact(id=None, name='Ann', email='ANN@example.test')",
                     }));
}

TEST_F(ContactsTest, AHarvestIsStoredWholeOrNotAtAll) {
    // Ann appears twice within one harvest, so the second one has to be recognised before the
    // first is committed. A plain insert of both would break the UNIQUE constraint and lose Bob
    // too.
    add_contacts(
        {{"Ann", "ann@example.test"}, {"Bob", "bob@example.test"}, {"Ann", "ann@example.test"}});
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"1 Ann ann@example.test", "2 Bob bob@example.test"}));
    EXPECT_EQ(get_contacts()->size(), 2u) << "the sets see what the harvest stored";
    // The harvest's commit did not wait for the disk; later saves on the connection do.
    SQLite::Database& db = database_connection(path());
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    // SQLite reports 2 for FULL. The setting belongs to the connection, so a harvest that lowers
    // it for its own commit has to put it back.
    EXPECT_EQ(db.execAndGet("PRAGMA synchronous").getInt(), 2);

    // Another program stored a pair behind the sets' back: the harvest that meets it fails,
    // and the pair before it in the same harvest is not stored either.
    {
        // A connection opened here bypasses the sets, which still lack Dan. The harvest below
        // therefore tries to insert him and meets the constraint in the database.
        SQLite::Database other(path(), SQLite::OPEN_READWRITE);
        other.exec("INSERT INTO contacts (name, email) VALUES ('Dan', 'dan@example.test')");
    }
    const auto before = get_contacts();
    EXPECT_THROW(add_contacts({{"Cid", "cid@example.test"}, {"Dan", "dan@example.test"}}),
                 IntegrityError);
    EXPECT_EQ(rows(), (std::vector<std::string>{"1 Ann ann@example.test", "2 Bob bob@example.test",
                                                "3 Dan dan@example.test"}));
    // Compares the returned handles, not their contents: a failed harvest must leave the computed
    // set in place.
    EXPECT_EQ(get_contacts(), before);
    // Cid was inserted and then rolled back. Had the sets remembered him, this harvest would skip
    // him as known and the count would stay at 3.
    add_contacts({{"Cid", "cid@example.test"}});
    EXPECT_EQ(rows().size(), 4u);
}

TEST_F(ContactsTest, SavesAndDeletesShowInBothViews) {
    // Asking for both views first makes them exist as empty sets, so the save that follows has to
    // bring them up to date.
    EXPECT_TRUE(get_contacts()->empty());
    EXPECT_TRUE(get_contacts(with_id)->empty());
    Contact ann{std::nullopt, "Ann", "ann@example.test"};
    save_contact(ann);
    // The save writes the new row id back into the object. This is an ASSERT because the id is
    // dereferenced two lines further on.
    ASSERT_TRUE(ann.id);
    EXPECT_EQ(*get_contacts(), (ContactSet{{"Ann", "ann@example.test"}}));
    EXPECT_EQ(*get_contacts(with_id), (ContactRowSet{{*ann.id, "Ann", "ann@example.test"}}));

    ann.name = "Ann B.";
    // With an id present the save updates that row. The old pair must leave the set, and the table
    // still holds one row.
    save_contact(ann);
    EXPECT_EQ(*get_contacts(), (ContactSet{{"Ann B.", "ann@example.test"}}));
    EXPECT_EQ(rows().size(), 1u);

    delete_contact(ann);
    EXPECT_TRUE(get_contacts()->empty());
    EXPECT_TRUE(get_contacts(with_id)->empty());
}

TEST_F(ContactsTest, DuplicatePairRaisesAndChangesNothing) {
    Contact ann{std::nullopt, "Ann", "ann@example.test"};
    save_contact(ann);
    auto before_pairs = get_contacts();
    auto before_rows = get_contacts(with_id);
    Contact again{std::nullopt, "Ann", "ann@example.test"};
    try {
        save_contact(again);
        FAIL() << "no error";
    } catch (const IntegrityError& e) {
        EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos)
            << e.what();
    }
    // A failed insert leaves the object without an id, so a later save would still treat it as
    // new.
    EXPECT_FALSE(again.id);
    // The same computed sets, not recomputed ones, and the table as it was.
    EXPECT_EQ(get_contacts(), before_pairs);
    EXPECT_EQ(get_contacts(with_id), before_rows);
    EXPECT_EQ(rows(), std::vector<std::string>{"1 Ann ann@example.test"});
    // The rolled-back transaction leaves the connection usable.
    Contact bob{std::nullopt, "Bob", "bob@example.test"};
    save_contact(bob);
    EXPECT_EQ(rows().size(), 2u);

    // An update into an existing pair fails the same way.
    bob.name = "Ann", bob.email = "ann@example.test";
    EXPECT_THROW(save_contact(bob), IntegrityError);
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"1 Ann ann@example.test", "2 Bob bob@example.test"}));
}

// Harvests race on shared pairs, so the check for a known pair and its insert must act as one step
// across threads. The expected total is 1 for Ann, 20 for the rounds and 16 for the threads' own
// pairs: 37.
TEST_F(ContactsTest, ConcurrentHarvestOfTheSameNewPairStoresItOnce) {
    constexpr int threads = 16;
    std::vector<std::thread> pool;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            try {
                for (int round = 0; round < 20; ++round)
                    add_contacts({{"Ann", "ann@example.test"},
                                  {"Person " + std::to_string(round),
                                   "p" + std::to_string(round) + "@example.test"},
                                  {"Own " + std::to_string(t),
                                   "own" + std::to_string(t) + "@example.test"}});
            } catch (...) {
                // An exception leaving a thread function would end the whole process, so it is
                // counted here and checked after the join.
                ++failures;
            }
            // Connections belong to the thread that opened them, so the worker closes its own
            // before it ends, after a failure as well.
            close_thread_connections();
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(rows().size(), 1u + 20u + threads);
    EXPECT_EQ(get_contacts()->size(), 1u + 20u + threads);
}

TEST_F(ContactsTest, ConnectionsEnforceForeignKeysAndWaitForLocks) {
    SQLite::Database& db = database_connection(path());
    EXPECT_EQ(db.execAndGet("PRAGMA foreign_keys").getInt(), 1);
    // The value is in milliseconds: a connection waits up to 30 seconds for a lock before it
    // reports the database as busy.
    EXPECT_EQ(db.execAndGet("PRAGMA busy_timeout").getInt(), 30000);
    // Another thread gets a connection of its own.
    SQLite::Database* other = nullptr;
    std::thread([&] {
        other = &database_connection(path());
        EXPECT_EQ(other->execAndGet("PRAGMA foreign_keys").getInt(), 1);
        close_thread_connections();
    }).join();
    // The other connection is already closed, so its pointer serves for comparing addresses and
    // must not be dereferenced.
    EXPECT_NE(other, &db);
    // Closing connections in the other thread must leave this thread's connection open and at the
    // same address.
    EXPECT_EQ(&database_connection(path()), &db);
}

}  // namespace
}  // namespace orvelle::mail
