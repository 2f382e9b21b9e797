// The folder cache on a real SQLite file: row find-or-create, busting (and the switch that
// gates it), upserts of header rows, exact round trips of UID sets and header records
// (byte strings included), the reply texts a page splices, unreadable rows counting as
// misses, and two writers on one UID.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "orvelle/server/mail/database.hpp"
#include "orvelle/server/mail/folder_cache.hpp"
#include "orvelle/settings/constants.hpp"
#include "unit/server/mail/connection/log_capture.hpp"

namespace mail = orvelle::mail;
namespace fs = std::filesystem;
using orvelle::constants::mutable_env;

namespace {

// Checks the mail folder cache at two levels: the text forms of UID sets and header records as
// plain functions, and the cache object working on a temporary SQLite file. The record builder
// supplies a filled record that tests alter to steer it into one storage form or the other. The
// fixture points the process-wide environment at the temporary file before the tables are made,
// and restores it after the thread's connections are closed. Tests then write through the cache,
// and use separate raw connections to count rows or plant unreadable data. The last test leaves
// the fixture aside and exercises the reuse of prepared statements directly.
mail::EmailHeaders sample_record(std::uint64_t uid, std::string subject = "Hello") {
    mail::EmailHeaders r;
    r.uid = uid;
    // Offset from the UID, so that a record with the two numbers swapped does not compare equal.
    r.seq = uid + 1000;
    // The last two bytes are not valid UTF-8, so a record with these flags is stored as
    // MessagePack. A test that wants the reply text form has to replace both the flags and the
    // In-Reply-To below.
    r.flags = {"\\Seen", std::string("$Label\xff\xfe", 8)};
    r.size = 4321;
    r.excerpt = "first line\nsecond line";
    r.content_encoding = "quoted-printable";
    mail::PartDescription plain{"TEXT", "PLAIN",      "QUOTED-PRINTABLE", std::nullopt,
                                120,    "iso-8859-1", std::nullopt};
    mail::PartDescription image{"IMAGE", "PNG", "BASE64", "logo@x", 999, std::nullopt, "logo.png"};
    r.parts.parts = {{"1", plain}, {"2", image}};
    r.parts.attachments = {"2"};
    r.parts.plain = "1";
    r.parts.plain_found_first = true;
    r.account_name = "Work";
    r.server_folder_name = "INBOX";
    r.folder_name = "inbox";
    r.date = "2020-12-14T14:59:00+01:00";
    r.subject = std::move(subject);
    r.from = {{std::string("José"), "jose@example.test"}};
    // The second recipient has an empty address and the first no name: absent and empty must both
    // survive a round trip.
    r.to = {{std::nullopt, "a@example.test"}, {std::nullopt, ""}};
    // The explicit length counts all seven bytes, of which \x80 is not valid UTF-8 on its own.
    r.in_reply_to = std::string("<id\x80@x>", 7);
    r.message_id = "<m1@example.test>";
    r.references = std::vector<std::string>{"<a@x>", "<b@x>"};
    return r;
}

class FolderCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time from sharing a
        // database file.
        dir_ = fs::temp_directory_path() /
               ("orvelle-cache-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // The environment is shared by the whole process, so the old values are kept for TearDown
        // before anything is changed.
        saved_path_ = mutable_env().FOLDER_CACHE_DB_FILE;
        saved_enabled_ = mutable_env().CACHE_ENABLED;
        // Has to be set before the tables are created: that call takes no path and works on the
        // file the environment names.
        mutable_env().FOLDER_CACHE_DB_FILE = (dir_ / "folders.db").string();
        // With the switch off, busting does nothing, so tests start with it on whatever the
        // surrounding environment says.
        mutable_env().CACHE_ENABLED = true;
        mail::create_folder_cache_tables();
    }
    void TearDown() override {
        // Closes the connections this thread holds before their file is deleted. Threads that a
        // test starts make this call themselves.
        mail::close_thread_connections();
        mutable_env().FOLDER_CACHE_DB_FILE = saved_path_;
        mutable_env().CACHE_ENABLED = saved_enabled_;
        fs::remove_all(dir_);
    }

    // Counts through a connection of its own, read-only by SQLiteCpp's default, so it sees what
    // was committed to the file and not the state of the cache's connection.
    int count(const std::string& sql) {
        SQLite::Database db(mutable_env().FOLDER_CACHE_DB_FILE);
        return db.execAndGet(sql).getInt();
    }

    fs::path dir_;
    std::string saved_path_;
    bool saved_enabled_ = true;
};

}  // namespace

TEST(FolderCacheSerialisation, UidSetsRoundTripAndBadTextIsAMiss) {
    struct Case {
        const char* name;
        mail::UidSet uids;
        const char* text;
    };
    // Consecutive UIDs become first:last and the pieces are joined by commas: 1, 3, 5, 6, 7, 10
    // gives "1,3,5:7,10". The empty set is the empty text and must read back as an empty set, not
    // as a miss. The large case crosses 2^32 inside a run, where 32-bit arithmetic would wrap
    // 4294967296 to 0.
    const std::vector<Case> cases = {
        {"empty", {}, ""},
        {"one", {7}, "7"},
        {"a run", {1, 2, 3, 4}, "1:4"},
        {"gaps", {1, 3, 5, 6, 7, 10}, "1,3,5:7,10"},
        {"large",
         {4294967295ull, 4294967296ull, 1099511627776ull},
         "4294967295:4294967296,1099511627776"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mail::serialize_uids(c.uids), c.text);
        EXPECT_EQ(mail::deserialize_uids(c.text), c.uids);
    }
    // Only the writer's own ascending form is accepted: a dangling comma, a reversed range, UIDs
    // out of order, a repeated UID, a second colon, another separator or a sign makes the whole
    // text a miss rather than a partial set.
    for (const char* bad : {"x", "1,", ",1", "5:3", "3,2", "1:2:3", "1;2", "-1", "1,1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(mail::deserialize_uids(bad).has_value());
    }
}

TEST(FolderCacheSerialisation, HeaderRecordsRoundTripEveryFieldAndByte) {
    std::vector<mail::EmailHeaders> records;
    records.push_back(sample_record(1));
    auto no_refs = sample_record(2);
    // References have three distinct states: a list in the first record, null here and an empty
    // string in the third. The round trip must not merge them.
    no_refs.references = std::monostate{};
    no_refs.excerpt.reset();
    no_refs.date.reset();
    no_refs.parts.plain_found_first = false;
    no_refs.parts.html = "1";
    no_refs.parts.plain.reset();
    records.push_back(no_refs);
    auto empty_refs = sample_record(3);
    empty_refs.references = std::string();
    // The length is needed because the text starts with a NUL byte; without it the string would be
    // built empty.
    empty_refs.message_id = std::string("\0\x01\xc3", 3);
    records.push_back(empty_refs);
    for (const auto& record : records) {
        SCOPED_TRACE(record.uid);
        auto back = mail::deserialize_headers(mail::serialize_headers(record));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, record);
    }
    EXPECT_FALSE(mail::deserialize_headers("not msgpack at all").has_value());
    EXPECT_FALSE(mail::deserialize_headers("").has_value());
}

// A page from the cache splices each stored record into the reply: the text must be what
// the reply wrote from the record itself, for records stored now (reply form, or MessagePack
// when a byte string is not UTF-8) and for MessagePack rows of earlier versions.
TEST(FolderCacheSerialisation, ReplyTextIsTheRecordsOwnSerialisation) {
    struct Case {
        const char* name;
        mail::EmailHeaders record;
        bool reply_form;  // stored as reply text, not MessagePack
    };
    // The subject mixes non-ASCII letters, quotes, a backslash, a tab and a control character, so
    // a difference in JSON escaping between the stored text and the reply would show.
    auto utf8 = sample_record(1, "Grüße – 件名 \"quoted\" \\ back\tslash\x01");
    utf8.flags = {"\\Seen", "\\Flagged", "$Etikett-ä"};
    utf8.in_reply_to = "<é@x>";
    utf8.from = {{std::string("Zoë \"Z\" <x>"), "zoe@example.test"}};
    utf8.references = std::string();
    mail::EmailHeaders empty;  // every optional absent, every list empty
    auto no_flags = sample_record(3, "");
    no_flags.flags = {};
    // The sample's In-Reply-To is not UTF-8, and leaving it in would move this record to
    // MessagePack.
    no_flags.in_reply_to.reset();
    // An empty excerpt is not an absent one; the empty record above covers the absent case.
    no_flags.excerpt = "";
    no_flags.references = std::monostate{};
    auto bytes = sample_record(4);  // a flag and the In-Reply-To are not UTF-8
    // \xc3 opens a two-byte UTF-8 sequence and "(" cannot continue it. Flags and In-Reply-To are
    // replaced below so that the subject alone decides the storage form.
    auto bad_subject = sample_record(5, std::string("bad \xc3(", 6));
    bad_subject.flags = {"\\Seen"};
    bad_subject.in_reply_to.reset();
    const std::vector<Case> cases = {
        {"non-ASCII, escapes, several flags", utf8, true},
        {"empty record", empty, true},
        {"no flags, empty texts, null references", no_flags, true},
        {"bytes that are not UTF-8", bytes, false},
        {"a subject that is not UTF-8", bad_subject, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = orvelle::dump_json(mail::to_json(c.record));
        const std::string stored = mail::serialize_headers(c.record);
        // The first byte tells the two forms apart: reply text starts with the "#reply1" line,
        // MessagePack rows do not start with '#'.
        EXPECT_EQ(stored.front() == '#', c.reply_form);
        EXPECT_EQ(mail::header_reply_text(stored), expected);
        // The result is an optional compared with a record, so a miss fails here as well as a
        // differing field.
        EXPECT_EQ(mail::deserialize_headers(stored), c.record);
        // A row of an earlier version: MessagePack whatever the record holds.
        const auto old = orvelle::Json::to_msgpack(mail::to_json(c.record));
        EXPECT_EQ(mail::header_reply_text(std::string(old.begin(), old.end())), expected);
    }
    // In order: nothing at all, JSON without the marker line, a marked text cut off after its
    // first member name, and arbitrary text. Each must be a miss for both readers, so that a
    // broken row is never spliced into a reply.
    for (const char* bad :
         {"", "{\"old\": \"format\"}", "#reply1\n{\"uid\":", "not msgpack at all"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(mail::header_reply_text(bad).has_value());
        EXPECT_FALSE(mail::deserialize_headers(bad).has_value());
    }
}

// Reading a message's texts reads only the UID, flags and parts map of its record: they
// must be the whole record's, whatever the rest of the text holds.
TEST(FolderCacheSerialisation, PartsAndFlagsReadAloneAreTheWholeRecordsOwn) {
    auto html_first = sample_record(1, "Grüße \"parts\":{} \\");
    html_first.parts.html = "2";
    html_first.parts.plain_found_first = false;
    html_first.excerpt = "quote: \"flags\":[\"\\\\Deleted\"], \"parts\":{\"9\":{}} ends in \\";
    auto no_flags = sample_record(2, "");
    no_flags.flags = {};
    no_flags.in_reply_to.reset();
    mail::EmailHeaders empty;
    auto bytes = sample_record(4);  // stored as MessagePack: read whole
    for (const auto& record : {html_first, no_flags, empty, bytes}) {
        SCOPED_TRACE(record.uid);
        auto read = mail::read_parts_and_flags(mail::serialize_headers(record));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->uid, record.uid);
        EXPECT_EQ(read->flags, record.flags);
        EXPECT_EQ(read->parts, record.parts);
    }

    // Texts of other shapes than the writer's: spaces, another member order, a member's
    // name inside a string or a nested object.
    const std::string parts =
        R"({"1":{"type":"TEXT","subtype":"PLAIN","encoding":"7BIT","content_id":null,"size":3},)"
        R"("attachments":[],"plain":"1"})";
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    // The three members must stand at the top level, in whatever order or spacing. In "names in
    // strings", x holds an escaped "flags" that must not be taken for the member, and y is a
    // single backslash, written as two, so the quote after it does close the string. "cut after
    // the members read" has all three members complete and still must fail: the reader may not
    // stop checking once it has what it needs.
    const std::vector<Case> cases = {
        {"spaced", "{ \"uid\" : 7 , \"flags\" : [ \"\\\\Seen\" ] , \"parts\" : " + parts + " }",
         true},
        {"parts first", "{\"parts\":" + parts + ",\"flags\":[\"\\\\Seen\"],\"uid\":7}", true},
        {"names in strings",
         "{\"uid\":7,\"x\":\"\\\"flags\\\":[]\",\"flags\":[\"\\\\Seen\"],\"y\":\"\\\\\","
         "\"parts\":" +
             parts + "}",
         true},
        {"flags only nested",
         "{\"uid\":7,\"x\":{\"flags\":[\"\\\\Seen\"]},\"parts\":" + parts + "}", false},
        {"no parts", "{\"uid\":7,\"flags\":[\"\\\\Seen\"]}", false},
        {"flags not a list", "{\"uid\":7,\"flags\":\"\\\\Seen\",\"parts\":" + parts + "}", false},
        {"cut short", "{\"uid\":7,\"flags\":[\"\\\\Seen\"],\"parts\":{\"1\":{\"type\"", false},
        {"cut inside a string", "{\"uid\":7,\"x\":\"abc", false},
        {"cut after the members read",
         "{\"uid\":7,\"flags\":[\"\\\\Seen\"],\"parts\":" + parts + ",\"subject\":\"ab", false},
        {"not an object", "[1,2]", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker line makes the reader treat the text as the reply form; without it these
        // cases would not reach that path.
        auto read = mail::read_parts_and_flags("#reply1\n" + c.text);
        // An assertion rather than an expectation, because the checks below dereference the
        // result.
        ASSERT_EQ(read.has_value(), c.readable);
        if (!c.readable) continue;
        EXPECT_EQ(read->uid, 7u);
        EXPECT_EQ(read->flags, std::vector<std::string>{"\\Seen"});
        EXPECT_EQ(read->parts.plain, "1");
        EXPECT_EQ(read->parts.parts.at(0).second.size, 3);
        EXPECT_TRUE(read->subject.empty());
    }
}

// A flag change rewrites only the flags of a record stored as reply text; what it stores
// must be what writing the changed record whole would store.
TEST_F(FolderCacheTest, AFlagChangeStoresWhatWritingTheChangedRecordWould) {
    mail::FolderCache cache("Work", "INBOX", "alice@h");
    // The subject contains what looks like a flags member holding \Flagged. A rewrite that found
    // the flags by searching for their name could change the subject, or take the flag as already
    // set.
    auto tricky = sample_record(1, "flags in a subject: \"flags\":[\"\\\\Flagged\"]");
    tricky.flags = {"\\Answered", "$Etikett-ä"};
    tricky.in_reply_to.reset();
    auto none = sample_record(2);
    none.flags = {};
    none.in_reply_to.reset();
    auto seen_flagged = sample_record(3);
    // \Seen occurs twice so that the removal below shows whether one or both go.
    seen_flagged.flags = {"\\Seen", "\\Flagged", "\\Seen"};
    seen_flagged.in_reply_to.reset();
    auto bytes = sample_record(4);  // a flag that is not UTF-8: stored as MessagePack
    // A model of what the cache should hold: each step changes the cache and this map alike, then
    // compares the two.
    std::map<std::uint64_t, mail::EmailHeaders> expected{
        {1, tricky}, {2, none}, {3, seen_flagged}, {4, bytes}};
    cache.batch_set_headers(expected);
    // Makes sure that both storage forms really take part, since a flag change has to handle each.
    ASSERT_EQ(cache.get_header_cache_item(1)->data.front(), '#');
    ASSERT_NE(cache.get_header_cache_item(4)->data.front(), '#');

    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        for (const auto& [uid, record] : expected) {
            SCOPED_TRACE(uid);
            // Compares the stored bytes, not the parsed records, so a rewrite that only means the
            // same, with other spacing or member order, also fails.
            EXPECT_EQ(cache.get_header_cache_item(uid)->data, mail::serialize_headers(record));
        }
    };
    // UID 99 has no row and must not disturb the others. Record 3 already has \Flagged and must
    // not get it twice, which is why the model leaves it out.
    cache.add_flag({1, 2, 3, 4, 99}, "\\Flagged");
    for (auto uid : {1, 2, 4}) expected[uid].flags.push_back("\\Flagged");
    check("add");
    // Records 1 and 2 have no \Seen and stay as they are.
    cache.remove_flag({1, 2, 3, 4}, "\\Seen");
    for (auto uid : {3, 4}) {
        auto& flags = expected[uid].flags;
        // Only the first occurrence goes: record 3 turns from \Seen, \Flagged, \Seen into
        // \Flagged, \Seen.
        flags.erase(std::find(flags.begin(), flags.end(), "\\Seen"));
    }
    check("remove the first of two");
    // Record 2 holds just \Flagged by now, so removing \Draft and adding \Flagged again must both
    // leave its row unchanged.
    cache.remove_flag({2}, "\\Draft");
    cache.add_flag({2}, "\\Flagged");
    check("nothing to change");
}

TEST_F(FolderCacheTest, PageTextsComeFromTheFolderRowsOwnRecords) {
    mail::FolderCache cache("Work", "INBOX", "alice@h");
    mail::FolderCache other("Work", "Archive", "alice@h");
    auto utf8 = sample_record(2, "Grüße");
    utf8.flags = {"\\Seen"};
    utf8.in_reply_to.reset();
    // Record 1 keeps the sample's non-UTF-8 bytes and is stored as MessagePack, record 2 as reply
    // text, so the page has to produce the same kind of text from both.
    cache.batch_set_headers({{1, sample_record(1)}, {2, utf8}, {3, sample_record(3)}});
    other.set_headers(4, sample_record(4));
    {
        SQLite::Database db(mutable_env().FOLDER_CACHE_DB_FILE, SQLite::OPEN_READWRITE);
        // JSON without the marker line is neither of the two forms, so row 3 becomes unreadable.
        db.exec("UPDATE folder_header_cache_item SET data = '{\"old\": \"format\"}' WHERE uid = 3");
    }
    // Five UIDs are asked for and two come back: 3 is unreadable, 4 belongs to the Archive folder
    // and 5 was never stored. None of these is an error.
    auto texts = cache.batch_get_header_texts({1, 2, 3, 4, 5});
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts.at(1), orvelle::dump_json(mail::to_json(sample_record(1))));
    EXPECT_EQ(texts.at(2), orvelle::dump_json(mail::to_json(utf8)));
    // A folder that was never stored has no records, and reading makes no row.
    mail::FolderCache unknown("Work", "Nowhere", "alice@h");
    EXPECT_TRUE(unknown.batch_get_header_texts({1, 2}).empty());
    // The two rows are INBOX and Archive. Asking an unknown folder for its UIDs does make a row,
    // as the first-use test shows; reading page texts must not.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_cache_item"), 2);
}

// Request threads live from one connection to the next, and with them their database
// connections: a file deleted or replaced in the meantime is opened anew, not read (and
// written) through the old connection.
TEST_F(FolderCacheTest, AThreadsConnectionFollowsAFileReplacedUnderIt) {
    mail::FolderCache cache("Work", "INBOX", "alice@h");
    cache.set_headers(1, sample_record(1));
    ASSERT_TRUE(cache.get_headers(1).has_value());
    // The -wal and -shm files are SQLite's companions to the database file and go with it, so that
    // nothing of the old database is left beside the new one. Removing one that does not exist is
    // no error.
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(mutable_env().FOLDER_CACHE_DB_FILE + suffix);
    mail::create_folder_cache_tables();
    // An open handle to a deleted file keeps working on POSIX systems, so a connection kept
    // without checking would still find record 1 here.
    EXPECT_FALSE(cache.get_headers(1).has_value());
    cache.set_headers(2, sample_record(2));
    // The count opens the path anew: a write that went to the deleted file would give 0, and a
    // surviving old file 2.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_header_cache_item"), 1);
    // The recreated file must be readable and writable by its owner only, as it holds mail
    // headers. The mask leaves out the set-id and sticky bits.
    EXPECT_EQ(fs::status(mutable_env().FOLDER_CACHE_DB_FILE).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FolderCacheTest, FirstUseMakesTheRowWithNothingStored) {
    mail::FolderCache cache("Work", "INBOX", "alice@127.0.0.1");
    EXPECT_EQ(cache.to_string(), "FolderCache(Work/INBOX)");
    EXPECT_FALSE(cache.get_uids().has_value());
    EXPECT_FALSE(cache.get_uid_validity().has_value());
    // Nothing has been stored yet, but using the folder has made its row, with both values still
    // absent.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_cache_item"), 1);
    auto row = cache.get_folder_cache_item();
    EXPECT_EQ(row.to_string(), "alice@127.0.0.1/INBOX");

    // A stored empty set means a folder known to hold no messages, which must differ from UIDs
    // that were never stored.
    cache.set_uids({});
    ASSERT_TRUE(cache.get_uids().has_value());
    EXPECT_TRUE(cache.get_uids()->empty());
    cache.set_uids({1, 2, 3, 9});
    EXPECT_EQ(cache.get_uids(), (mail::UidSet{1, 2, 3, 9}));
    cache.set_uid_validity(1234567);
    EXPECT_EQ(cache.get_uid_validity(), 1234567);

    // A second account with the same IMAP user and host shares the rows.
    mail::FolderCache twin("Renamed", "INBOX", "alice@127.0.0.1");
    // The row is found by user@host and folder name; the account's display name plays no part in
    // it.
    EXPECT_EQ(twin.get_uid_validity(), 1234567);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_cache_item"), 1);
}

TEST_F(FolderCacheTest, HeaderWritesUpsertOneRowPerUid) {
    mail::FolderCache cache("Work", "INBOX", "alice@h");
    cache.set_headers(5, sample_record(5, "first"));
    cache.set_headers(5, sample_record(5, "second"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_header_cache_item"), 1);
    EXPECT_EQ(cache.get_headers(5)->subject, "second");

    cache.batch_set_headers(
        {{5, sample_record(5, "third")}, {6, sample_record(6)}, {7, sample_record(7)}});
    // The batch replaced the row of UID 5 and added 6 and 7.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_header_cache_item"), 3);
    // UIDs 4 and 8 have no row and are simply left out of the result, so a caller must compare
    // keys to learn what is missing.
    auto got = cache.batch_get_headers({4, 5, 6, 7, 8});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.at(5).subject, "third");
    EXPECT_EQ(got.at(6), sample_record(6));

    cache.delete_headers(6);
    cache.delete_headers(42);  // nothing there: no error
    cache.batch_delete_headers({7, 99});
    EXPECT_EQ(cache.batch_get_headers({5, 6, 7}).size(), 1u);
    EXPECT_FALSE(cache.get_header_cache_item(6).has_value());

    // Rows of another folder are not touched.
    mail::FolderCache other("Work", "Archive", "alice@h");
    // UID 5 exists in both folders: a UID identifies a message only within its folder.
    other.set_headers(5, sample_record(5, "archive"));
    EXPECT_EQ(cache.get_headers(5)->subject, "third");
}

TEST_F(FolderCacheTest, UnreadableRecordIsAMissAndTheNextWriteReplacesIt) {
    mail::FolderCache cache("Work", "INBOX", "alice@h");
    cache.batch_set_headers({{1, sample_record(1)}, {2, sample_record(2)}});
    {
        SQLite::Database db(mutable_env().FOLDER_CACHE_DB_FILE, SQLite::OPEN_READWRITE);
        db.exec("UPDATE folder_header_cache_item SET data = '{\"old\": \"format\"}' WHERE uid = 2");
        // The folder's UID list is broken as well, to show that it counts as a miss separately
        // from the header rows.
        db.exec("UPDATE folder_cache_item SET uids = 'garbage'");
    }
    // One unreadable row must not fail the batch: record 1 is still returned.
    auto got = cache.batch_get_headers({1, 2});
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(got.count(1));
    EXPECT_FALSE(cache.get_headers(2).has_value());
    EXPECT_FALSE(cache.get_uids().has_value());
    // The write goes over the unreadable row without needing to read it, so a bad row heals with
    // the next write.
    cache.batch_set_headers({{2, sample_record(2, "fresh")}});
    EXPECT_EQ(cache.get_headers(2)->subject, "fresh");
}

TEST_F(FolderCacheTest, BustDropsTheFolderAndItsHeadersUnlessSwitchedOff) {
    mail::FolderCache cache("Work", "INBOX", "alice@h");
    mail::FolderCache other("Work", "Archive", "alice@h");
    cache.set_uid_validity(7);
    cache.set_uids({1, 2});
    cache.batch_set_headers({{1, sample_record(1)}, {2, sample_record(2)}});
    other.set_headers(1, sample_record(1));
    // Kept to tell later whether the folder row was deleted and made anew or merely cleared.
    const auto old_id = cache.get_folder_cache_item().id;

    {
        // With the switch off both ways of busting must leave the rows alone and log nothing. It
        // is turned on again at the end of the block, because the rest of the test needs real
        // busts.
        mutable_env().CACHE_ENABLED = false;
        orvelle::testkit::LogCapture log;
        cache.bust();
        mail::bust_all_caches();
        EXPECT_EQ(log.all_text(), "");
        mutable_env().CACHE_ENABLED = true;
    }
    EXPECT_EQ(cache.get_uid_validity(), 7);
    // Two headers of INBOX and one of Archive.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_header_cache_item"), 3);

    {
        orvelle::testkit::LogCapture log;
        cache.bust();
        EXPECT_EQ(log.messages("WARNING"),
                  std::vector<std::string>{"[FolderCache(Work/INBOX)]: busting the cache!"});
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_header_cache_item"), 1)
        << "cascade removed this folder's rows";
    // Reading after the bust makes a new folder row with nothing in it, hence the different id
    // below.
    EXPECT_FALSE(cache.get_uid_validity().has_value());
    EXPECT_FALSE(cache.get_uids().has_value());
    EXPECT_NE(cache.get_folder_cache_item().id, old_id);

    {
        orvelle::testkit::LogCapture log;
        mail::bust_all_caches();
        EXPECT_EQ(log.messages("WARNING"), std::vector<std::string>{"Busting all cache items!"});
    }
    // Counted before a cache object is used again, since the next operation would create a folder
    // row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_cache_item"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_header_cache_item"), 0);
    // Still usable: the next operation makes the row again.
    other.set_headers(3, sample_record(3));
    // The object was made before its row disappeared, so it must not depend on the row it found
    // earlier.
    EXPECT_TRUE(other.get_headers(3).has_value());
}

TEST_F(FolderCacheTest, ConcurrentWritersOfOneUidAndFirstUseOfOneFolder) {
    // Many threads make the row of one new folder and write the same UIDs at once: one row
    // per folder and UID, no constraint failure, and no thread waits forever.
    std::vector<std::thread> threads;
    // Atomic because the worker threads may count failures at the same time.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value, as the loop goes on changing it while the
        // threads run.
        threads.emplace_back([t, &failures] {
            try {
                mail::FolderCache cache("Work", "Busy", "alice@h");
                for (int i = 0; i < 20; ++i) {
                    // Odd rounds write one record and even rounds a batch, so both write paths
                    // compete for UID 1, and the read after each mixes in with them.
                    if (i % 2)
                        cache.set_headers(1, sample_record(1, "t" + std::to_string(t)));
                    else
                        cache.batch_set_headers({{1, sample_record(1)}, {2, sample_record(2)}});
                    cache.batch_get_headers({1, 2});
                }
            } catch (const std::exception& e) {
                // An exception leaving a thread's function would end the whole test program, so it
                // is turned into a test failure here.
                ADD_FAILURE() << e.what();
                ++failures;
            }
            // Stands after the catch so that it also runs for a thread that failed.
            mail::close_thread_connections();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_cache_item"), 1);
    // UIDs 1 and 2 are the only ones written, whatever order the threads ran in.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder_header_cache_item"), 2);
}

TEST_F(FolderCacheTest, SchemaHasTheConstraintsTheCacheReliesOn) {
    SQLite::Database db(mutable_env().FOLDER_CACHE_DB_FILE, SQLite::OPEN_READWRITE);
    // SQLite leaves foreign keys unenforced unless each connection asks for them; without this the
    // insert with folder 999 would succeed.
    db.exec("PRAGMA foreign_keys=ON");
    db.exec("INSERT INTO folder_cache_item (account_name, folder_name) VALUES ('a', 'f')");
    // The pair of account and folder is unique, which keeps two first uses of a folder from making
    // two rows.
    EXPECT_THROW(
        db.exec("INSERT INTO folder_cache_item (account_name, folder_name) VALUES ('a', 'f')"),
        SQLite::Exception);
    EXPECT_THROW(
        db.exec("INSERT INTO folder_header_cache_item (uid, data, folder_id) VALUES (1, 'x', 999)"),
        SQLite::Exception)
        << "folder_id must reference a folder row";
    // Looks for an index created by its own statement on uid alone. Indexes that SQLite makes for
    // a UNIQUE constraint have no SQL text here and so do not count.
    EXPECT_EQ(
        db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                      "'folder_header_cache_item' AND sql LIKE '%(uid)%'")
            .getInt(),
        1);
    // Creating the tables again leaves rows alone.
    mail::create_folder_cache_tables();
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM folder_cache_item").getInt(), 1);
}

TEST(CachedStatement, OnePreparedStatementPerConnectionResetAndUnboundAfterEachUse) {
    const fs::path dir =
        fs::temp_directory_path() / ("orvelle-statement-" + std::to_string(::getpid()));
    fs::remove_all(dir);  // a killed run of an earlier process with this pid may have left it
    fs::create_directories(dir);
    SQLite::Database& db = mail::database_connection((dir / "t.db").string());
    db.exec("CREATE TABLE t (x INTEGER)");
    db.exec("INSERT INTO t VALUES (1), (2), (3)");
    static constexpr const char* SQL = "SELECT x FROM t WHERE x >= ? ORDER BY x";
    // Without a value the parameter stays unbound, which SQLite treats as NULL. "x >= NULL" holds
    // for no row, so the result is empty unless an earlier binding has remained.
    auto rows = [&](std::optional<int> from) {
        mail::CachedStatement query(db, SQL);
        if (from) query->bind(1, *from);
        std::vector<int> out;
        while (query->executeStep()) out.push_back(query->getColumn(0).getInt());
        return out;
    };
    const SQLite::Statement* first = nullptr;
    {
        // Left in the middle of its rows, as an error would leave it.
        mail::CachedStatement query(db, SQL);
        // The address of the underlying statement, compared below to prove that later uses get the
        // same one.
        first = &*query;
        query->bind(1, 2);
        // Stops on the row 2 with 3 still to come, so the end of this scope has to reset the
        // statement for the next use.
        ASSERT_TRUE(query->executeStep());
    }
    // Binding to a statement still in the middle of its rows is an error in SQLite, so this also
    // shows that the reset took place.
    EXPECT_EQ(rows(1), (std::vector<int>{1, 2, 3}));
    // A leftover 1 from the call before would return all three rows.
    EXPECT_EQ(rows(std::nullopt), std::vector<int>{}) << "a binding of an earlier use stayed";
    {
        mail::CachedStatement again(db, SQL);
        EXPECT_EQ(&*again, first);
    }
    // Ends the connection that db refers to, so db must not be used after this; the files can then
    // be deleted.
    mail::close_thread_connections();
    fs::remove_all(dir);
}
