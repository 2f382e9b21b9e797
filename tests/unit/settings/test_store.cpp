/*
 * Checks settings handling against real files and real records: merging one record into another,
 * loading a file over the defaults, migrating older shapes, refusing bad writes, and replacing a
 * file in one step. The tests on the SettingsStore fixture share state through the store:
 * get_settings loads the file once, keeps the record and hands out the same pointer until a write
 * or a reset. A test that wants the file read again while a record is held therefore calls
 * reset_settings_for_tests first. Error cases look at both the bytes on disk and the held pointer,
 * since a failed operation must leave the two as they were. The last tests exercise the file
 * helpers alone, in temporary directories that they remove themselves.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "orvelle/errors.hpp"
#include "orvelle/settings/model.hpp"
#include "orvelle/settings/store.hpp"
#include "support.hpp"

namespace orvelle::settings {
namespace {

using orvelle::testing::AppDirTest;
using orvelle::testing::LogCapture;
using orvelle::testing::read_file;
using orvelle::testing::write_file;
using Keys = std::vector<std::string>;

Json parse(const std::string& text) {
    return Json::parse(text);
}

// One row of the merge table. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct MergeCase {
    const char* name;
    const char* base;  // "DEFAULTS" for the record of defaults
    const char* update;
    // Compared as a list, so the order of the reported keys counts as well as the keys themselves.
    Keys changed;
    const char* merged;  // null: the base with the update's values, as the base had them
};

class MergeSettings : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeSettings, ReportsChangedKeys) {
    const auto& row = GetParam();
    // The name is turned into a std::string first because comparing two char pointers would
    // compare addresses, not text.
    Json base = std::string(row.base) == "DEFAULTS" ? get_default_settings() : parse(row.base);
    // merge_settings changes its first argument in place, so the untouched state has to be copied
    // beforehand.
    Json before = base;
    EXPECT_EQ(merge_settings(base, parse(row.update)), row.changed);
    if (row.merged) {
        // Compared as dumped text, which tells apart values the merge counts as equal. In
        // true_equals_one the base holds 1 and the update true: no key is reported, and the text
        // must still show 1.
        EXPECT_EQ(dump_json(base), dump_json(parse(row.merged)));
    } else if (row.changed.empty()) {
        EXPECT_EQ(dump_json(base), dump_json(before));
    }
}

// The rows fix how far a merge descends and how it names a change. Records are entered key by key,
// while a list is compared whole, so a changed folder inside an account is reported as "accounts".
// A nested key carries just its immediate parent: changing a.b.c from 1 to 5 gives "b.c". A record
// whose key is absent from the base is added whole and reported as "system", not
// "system.sync_days". Null for an absent key adds nothing, but null over "#fff" is stored and
// reported.
INSTANTIATE_TEST_SUITE_P(
    Table, MergeSettings,
    ::testing::Values(
        MergeCase{"sync_days_change",
                  "DEFAULTS",
                  R"({"system": {"sync_days": 30}})",
                  {"system.sync_days"},
                  nullptr},
        MergeCase{"accounts_list_change",
                  "DEFAULTS",
                  R"({"accounts": [{"name": "a"}]})",
                  {"accounts"},
                  nullptr},
        MergeCase{"account_inside_list_not_descended",
                  R"({"accounts": [{"name": "a", "folders": {"inbox": "I"}}]})",
                  R"({"accounts": [{"name": "a", "folders": {"inbox": "INBOX"}}]})",
                  {"accounts"},
                  R"({"accounts": [{"name": "a", "folders": {"inbox": "INBOX"}}]})"},
        MergeCase{"new_style_key",
                  "DEFAULTS",
                  R"({"style": {"header_background": "#123"}})",
                  {"style.header_background"},
                  nullptr},
        MergeCase{"missing_system_is_no_change", "DEFAULTS", R"({"columns": []})", {}, nullptr},
        MergeCase{"true_equals_one",
                  R"({"system": {"sync_days": 1}})",
                  R"({"system": {"sync_days": true}})",
                  {},
                  R"({"system": {"sync_days": 1}})"},
        MergeCase{"false_equals_zero",
                  R"({"system": {"sync_days": 0}})",
                  R"({"system": {"sync_days": false}})",
                  {},
                  nullptr},
        MergeCase{"true_is_not_two",
                  R"({"system": {"sync_days": 2}})",
                  R"({"system": {"sync_days": true}})",
                  {"system.sync_days"},
                  R"({"system": {"sync_days": true}})"},
        MergeCase{"one_equals_one_point_zero",
                  R"({"system": {"batch_size": 1}})",
                  R"({"system": {"batch_size": 1.0}})",
                  {},
                  R"({"system": {"batch_size": 1}})"},
        MergeCase{"numbers_inside_lists",
                  R"({"contacts": [[1, true]]})",
                  R"({"contacts": [[1.0, 1]]})",
                  {},
                  nullptr},
        MergeCase{"text_is_not_a_number",
                  R"({"system": {"sync_days": 1}})",
                  R"({"system": {"sync_days": "1"}})",
                  {"system.sync_days"},
                  nullptr},
        MergeCase{"record_key_order_ignored",
                  R"({"accounts": [{"name": "a", "contacts": []}]})",
                  R"({"accounts": [{"contacts": [], "name": "a"}]})",
                  {},
                  nullptr},
        MergeCase{"null_for_missing_key_not_added",
                  R"({"style": {}})",
                  R"({"style": {"header_background": null}})",
                  {},
                  R"({"style": {}})"},
        MergeCase{"null_for_present_key_reported",
                  R"({"style": {"header_background": "#fff"}})",
                  R"({"style": {"header_background": null}})",
                  {"style.header_background"},
                  R"({"style": {"header_background": null}})"},
        MergeCase{"new_top_level_record_added_whole",
                  R"({})",
                  R"({"system": {"sync_days": 3}})",
                  {"system"},
                  R"({"system": {"sync_days": 3}})"},
        MergeCase{"prefix_is_the_immediate_parent",
                  R"({"a": {"b": {"c": 1, "d": 2}}})",
                  R"({"a": {"b": {"c": 5}}})",
                  {"b.c"},
                  R"({"a": {"b": {"c": 5, "d": 2}}})"},
        MergeCase{"record_over_list_replaces_it",
                  R"({"columns": ["from"]})",
                  R"({"columns": {"x": 1}})",
                  {"columns"},
                  R"({"columns": {"x": 1}})"},
        MergeCase{
            "changed_keys_in_update_order", "DEFAULTS",
            R"({"style": {"sidebar_folders": ["I"]}, "columns": ["c"], "system": {"undo_ms": 1, "batch_size": 2}})",
            (Keys{"style.sidebar_folders", "columns", "system.undo_ms", "system.batch_size"}),
            nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Equality must not go through a lossy conversion, whether to a floating-point number or to the
// other signedness.
TEST(JsonValuesEqual, ComparesIntegersExactlyAcrossSignedness) {
    // This is the largest unsigned 64-bit value, which does not fit in a signed integer.
    EXPECT_TRUE(json_values_equal(Json(std::uint64_t{18446744073709551615ULL}),
                                  Json(std::uint64_t{18446744073709551615ULL})));
    // Cast to unsigned, -1 becomes exactly 18446744073709551615, so a comparison by plain cast
    // would wrongly call these equal.
    EXPECT_FALSE(
        json_values_equal(Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615ULL})));
    // Null is a value of its own, not a zero, and in the same way an empty list is not an empty
    // record.
    EXPECT_FALSE(json_values_equal(Json(nullptr), Json(0)));
    EXPECT_FALSE(json_values_equal(Json::array(), Json::object()));
}

class SettingsStore : public AppDirTest {
  protected:
    // Gives the file's inode number, or 0 when it cannot be examined. Replacing a file by renaming
    // another over it changes the number even if the bytes are the same, so an equal number shows
    // that no replacement took place.
    ino_t inode() const {
        struct stat st {};
        return ::stat(settings_file().c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(SettingsStore, WritesTheExactFileFormat) {
    Json record =
        parse(R"({"columns": [], "contacts": [["Zo\u00eb", "z@x"]], "system": {"batch_size": 20,
        "load_contact_icons": false}, "style": {}, "accounts": [{"name": "\ud83d\ude00 work", "folders": {}}]})");
    const char* expected =
        "{\n"
        "    \"columns\": [],\n"
        "    \"contacts\": [\n"
        "        [\n"
        "            \"Zo\\u00eb\",\n"
        "            \"z@x\"\n"
        "        ]\n"
        "    ],\n"
        "    \"system\": {\n"
        "        \"batch_size\": 20,\n"
        "        \"load_contact_icons\": false\n"
        "    },\n"
        "    \"style\": {},\n"
        "    \"accounts\": [\n"
        "        {\n"
        "            \"name\": \"\\ud83d\\ude00 work\",\n"
        "            \"folders\": {}\n"
        "        }\n"
        "    ]\n"
        "}";
    set_settings(record);
    EXPECT_EQ(read_file(settings_file()), expected);
    struct stat st {};
    ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u)
        << "the settings name the user's accounts: the user's alone";
    // The file holds only what was passed in, while a read gives the defaults with that record
    // merged over them, so the expected value is built by the same merge.
    EXPECT_EQ(dump_json(*get_settings()), dump_json([&] {
                  Json merged = get_default_settings();
                  merge_settings(merged, record);
                  return merged;
              }()));
}

TEST_F(SettingsStore, WithoutAFileServesDefaultsAndWritesNothing) {
    auto settings = get_settings();
    EXPECT_EQ(dump_json(*settings), dump_json(get_default_settings()));
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    // This compares pointers, so a second record with equal content would fail.
    EXPECT_EQ(get_settings(), settings) << "the record is built once and kept";
}

TEST_F(SettingsStore, PartialFileMergesIntoDefaultsAndIsNotRewritten) {
    const std::string text = R"({"system": {"batch_size": 20}})";
    write_file(settings_file(), text);
    Json expected = get_default_settings();
    expected["system"]["batch_size"] = 20;
    EXPECT_EQ(dump_json(*get_settings()), dump_json(expected));
    // Filling in defaults happens in memory only and is no reason to write the file.
    EXPECT_EQ(read_file(settings_file()), text);
    EXPECT_EQ(get_system_setting("batch_size"), 20);
    // The file does not mention sync_days, so the default of 0 shows through.
    EXPECT_EQ(get_system_setting("sync_days"), 0);
    // An unknown key gives null unless the caller passes a fallback, as the next check does with
    // 7.
    EXPECT_EQ(get_system_setting("nonexistent"), nullptr);
    EXPECT_EQ(get_system_setting("nonexistent", 7), 7);
}

TEST_F(SettingsStore, OlderFileIsMigratedAndRewrittenOnceWithoutItsPassword) {
    // Four older shapes at once: folders as comma-separated text, accounts as a record keyed by
    // name, a port as text, and a password kept in the file.
    write_file(settings_file(),
               R"({"style": {"sidebar_folders": "INBOX,Sent"}, "accounts": {"work": {
        "imap_connection": {"username": "ann", "password": "s3cret-imap", "host": "imap.example.com", "port": "993"}}}})");
    {
        // The capture lives only in this block, so the second load below is counted from zero.
        LogCapture log;
        auto settings = get_settings();
        EXPECT_EQ(log.count("Writing new settings: "), 1u);
        EXPECT_EQ(log.count("Loaded settings: "), 1u);
        EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
        EXPECT_EQ((*settings)["accounts"][0]["name"], "work");
        EXPECT_EQ((*settings)["accounts"][0]["imap_connection"]["port"], 993);
        // The default of 50 appears in the loaded record, yet the migrated file checked below has
        // no system section.
        EXPECT_EQ((*settings)["system"]["batch_size"], 50);
        // The load writes the file itself, and that write must not discard the record the load is
        // about to hold.
        EXPECT_EQ(get_settings(), settings) << "the load's own record stays held after its write";
    }
    // Migration adds ssl_verify_hostname and drops the password, but writes no other defaults.
    Json migrated =
        parse(R"({"style": {"sidebar_folders": ["INBOX", "Sent"]}, "accounts": [{"name": "work",
        "imap_connection": {"username": "ann", "host": "imap.example.com", "port": 993, "ssl_verify_hostname": true}}]})");
    EXPECT_EQ(read_file(settings_file()), format_settings_file(migrated));
    // The secret is looked up by kind, host and user name, all taken from the connection it was
    // removed from.
    EXPECT_EQ(secrets::get_password("account", "imap.example.com", "ann"), "s3cret-imap");

    // The next start finds nothing to migrate: the file is not replaced.
    ino_t written = inode();
    // Without this the held record would be returned and the file not read at all.
    reset_settings_for_tests();
    LogCapture log;
    EXPECT_EQ((*get_settings())["style"]["sidebar_folders"], parse(R"(["INBOX", "Sent"])"));
    EXPECT_EQ(log.count("Writing new settings: "), 0u);
    EXPECT_EQ(inode(), written);
}

TEST_F(SettingsStore, APasswordThatIsNotTextNeitherBlocksTheLoadNorStaysInTheFile) {
    // Apart from the numeric password the account is already in the current shape, so the password
    // alone has to cause the rewrite.
    write_file(settings_file(),
               R"({"accounts": [{"name": "work", "imap_connection": {"username": "ann",
        "password": 24681357, "host": "imap.example.com", "port": 993, "ssl_verify_hostname": true}}]})");
    LogCapture log;
    auto settings = get_settings();
    EXPECT_FALSE((*settings)["accounts"][0]["imap_connection"].contains("password"));
    EXPECT_EQ(read_file(settings_file()).find("password"), std::string::npos);
    EXPECT_EQ(log.text().find("24681357"), std::string::npos);
    // The log names the account once, so the user can tell whose password was dropped, while the
    // check above keeps the value itself out.
    EXPECT_EQ(log.count("of account 'work'"), 1u);
}

TEST_F(SettingsStore, UnreadableFilesFailEveryLoadAndHoldNothing) {
    struct Case {
        const char* text;
        const char* kind;
    };
    // Text that does not parse, the empty file included, is a ValueError. Valid JSON that is not a
    // record, such as [1, 2], is a TypeError.
    const Case cases[] = {
        {"{not json", "ValueError"},
        {"[1, 2]", "TypeError"},
        {"", "ValueError"},
        // Needs migration but then fails validation: the file must stay as it is.
        {R"({"colour": 1, "accounts": {"a": {}}})", "ValueError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(settings_file(), c.text);
        reset_settings_for_tests();
        // The second attempt shows that a failed load is not remembered: it must fail in the same
        // way rather than return a half-built or default record.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                get_settings();
                ADD_FAILURE() << "load succeeded";
            } catch (const Error& e) {
                EXPECT_STREQ(e.kind(), c.kind);
            }
        }
        EXPECT_EQ(read_file(settings_file()), c.text);
    }
    // No reset comes before this read, because the failed loads left nothing held and the store
    // has to go back to the file by itself.
    write_file(settings_file(), R"({"columns": ["from"]})");
    EXPECT_EQ((*get_settings())["columns"], parse(R"(["from"])"))
        << "a repaired file loads at the next read";
}

TEST_F(SettingsStore, FailedWritesKeepFileAndRecord) {
    write_file(settings_file(), R"({"columns": ["from"]})");
    // Taken before the writes so that each failure can be checked against this very pointer.
    auto held = get_settings();
    struct Case {
        const char* name;
        std::function<void()> write;
        const char* kind;
    };
    // The rows reach refusal by different routes: an unknown key, a value of the wrong type, a
    // section of the wrong type, two accounts with one name, and a body that is no record. All
    // three write functions are covered.
    const Case cases[] = {
        {"set_invalid", [] { set_settings(parse(R"({"colour": 1})")); }, "ValueError"},
        {"overwrite_invalid",
         [] { overwrite_settings(parse(R"({"system": {"sync_days": "1"}})")); }, "TypeError"},
        {"update_invalid", [] { update_settings(parse(R"({"system": []})")); }, "TypeError"},
        {"overwrite_duplicates",
         [] { overwrite_settings(parse(R"({"accounts": [{"name": "a"}, {"name": "a"}]})")); },
         "ValueError"},
        {"not_a_record", [] { overwrite_settings(parse("[]")); }, "TypeError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.write();
            ADD_FAILURE() << "write succeeded";
        } catch (const Error& e) {
            EXPECT_STREQ(e.kind(), c.kind);
        }
        EXPECT_EQ(read_file(settings_file()), R"({"columns": ["from"]})");
        // An equal pointer means the record was neither replaced nor dropped and loaded again.
        EXPECT_EQ(get_settings(), held);
    }
}

TEST_F(SettingsStore, AWriteThatCannotCreateTheFileKeepsTheRecord) {
    auto held = get_settings();
    // The parent directory does not exist, so a valid record fails at the file system and gives
    // OSError instead of a validation error. The record was loaded before the path changed and
    // must outlive the failure.
    constants::mutable_env().SETTINGS_FILE = (dir_ / "missing" / "settings.json").string();
    EXPECT_THROW(set_settings(parse(R"({"columns": []})")), OSError);
    EXPECT_EQ(get_settings(), held);
}

TEST_F(SettingsStore, OverwriteWritesTheBodyAndReportsOnlyItsChanges) {
    write_file(settings_file(), R"({"system": {"sync_days": 30}, "columns": ["from"]})");
    get_settings();
    // The system section goes from 30 days back to the default because the body omits it, yet the
    // result lists only keys the body contains.
    EXPECT_EQ(overwrite_settings(parse(R"({"columns": ["from"]})")), Keys{})
        << "keys the body leaves out are not reported";
    EXPECT_EQ(read_file(settings_file()), format_settings_file(parse(R"({"columns": ["from"]})")));
    EXPECT_EQ((*get_settings())["system"]["sync_days"], 0)
        << "the left-out system takes its defaults";

    // The body is compared with the current record, defaults included: sync_days goes from 0 to
    // 30, header_background is new within style, and accounts changes as a whole list.
    Keys changed = overwrite_settings(
        parse(R"({"system": {"sync_days": 30}, "style": {"header_background": "#123"},
                                                "accounts": [{"name": "a"}]})"));
    EXPECT_EQ(changed, (Keys{"system.sync_days", "style.header_background", "accounts"}));
    EXPECT_EQ(get_system_setting("sync_days"), 30);
}

TEST_F(SettingsStore, UpdateWritesTheWholeRecordWithDefaults) {
    // Unlike set_settings and overwrite_settings, an update is merged into the full record, and
    // the result is written with all the defaults in it.
    EXPECT_EQ(update_settings(parse(R"({"columns": ["from", "subject"]})")), Keys{"columns"});
    Json expected = get_default_settings();
    expected["columns"] = parse(R"(["from", "subject"])");
    EXPECT_EQ(read_file(settings_file()), format_settings_file(expected));
    // Over the default 0, true is a change and gets stored. The next update then brings 1, which
    // equals the stored true, so it reports nothing.
    EXPECT_EQ(update_settings(parse(R"({"system": {"sync_days": true}})")),
              Keys{"system.sync_days"});
    EXPECT_EQ(update_settings(parse(R"({"system": {"sync_days": 1}})")), Keys{});
}

// Callers may edit a copy freely. Both a nested value and a list are changed here, since a shallow
// copy could still share them with the held record.
TEST_F(SettingsStore, CopiesAreIndependentOfTheHeldRecord) {
    Json copy = get_settings_copy();
    copy["system"]["batch_size"] = 1;
    copy["columns"].push_back("x");
    EXPECT_EQ((*get_settings())["system"]["batch_size"], 50);
    EXPECT_TRUE((*get_settings())["columns"].empty());
}

TEST_F(SettingsStore, PasswordsNeverReachTheLog) {
    // Capturing starts before the first write, so that write's own log line is searched for the
    // password too.
    LogCapture log;
    // A caller that forgot to move the password: the write logs it hidden, and the next
    // load's migration moves it into the secret store before "Loaded settings".
    set_settings(parse(R"({"accounts": [{"name": "a", "smtp_connection":
        {"username": "u", "host": "smtp.h", "password": "hunter2-smtp"}}]})"));
    get_settings();
    // One write comes from set_settings and one from the migration during the load.
    EXPECT_EQ(log.count("Writing new settings: "), 2u);
    EXPECT_EQ(log.count("Loaded settings: "), 1u);
    EXPECT_EQ(secrets::get_password("account", "smtp.h", "u"), "hunter2-smtp");
    EXPECT_EQ(read_file(settings_file()).find("hunter2"), std::string::npos);
    EXPECT_EQ(log.text().find("hunter2"), std::string::npos) << log.text();
}

TEST_F(SettingsStore, AnInterruptedWriteLeavesThePreviousFile) {
    set_settings(parse(R"({"columns": ["a"]})"));
    const std::string before = read_file(settings_file());
    auto held = get_settings();

    // A file size limit makes the write fail part-way, like a full disk.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ ends the process. With the signal ignored, the write that passes the
    // limit returns an error that the store can report.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so the process may raise it again afterwards. The eleven
    // columns alone take more than 64 bytes at one per line, so the write is sure to hit the
    // limit.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is kept in a flag and asserted after the limit and handler are restored, because
    // the limit applies to every file the process writes, including test output sent to a file.
    bool threw = false;
    try {
        update_settings(
            parse(R"({"columns": ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"]})"));
    } catch (const OSError& e) {
        threw = true;
        EXPECT_NE(std::string(e.what()).find("settings.json"), std::string::npos) << e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(read_file(settings_file()), before);
    EXPECT_EQ(get_settings(), held) << "a failed write does not clear the record";
    // Scans the directory for a partly written temporary file, which a failed write has to remove.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "settings.json" || name == "secrets") << "left behind: " << name;
    }
}

// Guards against a reader that loads the old file, is overtaken by a write, and then stores its
// outdated record as the held one.
TEST_F(SettingsStore, ReadersNeverKeepARecordOlderThanTheLastWrite) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                auto settings = get_settings();
                // A fatal assertion returns from the enclosing function, so a failure here ends
                // this reader thread and not the test.
                ASSERT_TRUE((*settings)["system"].contains("batch_size"));
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([w] {
            for (int i = 1; i <= 30; ++i) {
                // Writer 0 uses 1 to 30, writer 1 uses 1001 to 1030 and writer 2 uses 2001 to
                // 2030. No value repeats and none is the default 0, so each update must report a
                // change whatever the interleaving.
                Keys changed = update_settings(Json{{"system", {{"sync_days", w * 1000 + i}}}});
                EXPECT_EQ(changed, Keys{"system.sync_days"});
            }
        });
    }
    // Writers are joined first so that readers keep loading until the last write is done. The
    // readers loop until stop is set, so joining them earlier would hang.
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : readers) t.join();
    // Which writer finishes last is not fixed, so the held value is compared with the file rather
    // than with a known number.
    Json on_disk = parse(read_file(settings_file()));
    EXPECT_EQ((*get_settings())["system"]["sync_days"], on_disk["system"]["sync_days"]);
}

TEST(WriteFileAtomically, KeepsTheModeOfTheFileItReplacesAndMakesNewFilesPrivate) {
    auto dir = orvelle::testing::make_temp_dir();
    // An existing file's mode wins over the one asked for: 0644 on disk with 0600 requested stays
    // 0644. The requested mode, or 0600 by default, applies only when the file is new.
    struct Row {
        const char* name;
        std::optional<unsigned> existing;  // mode of the file before the write, none: no file
        std::optional<unsigned> asked;     // mode passed for a new file, none: the default
        unsigned expected;
    } rows[] = {
        {"new file, default", std::nullopt, std::nullopt, 0600},
        {"new file, asked for", std::nullopt, 0640u, 0640},
        {"kept private by the user", 0600u, std::nullopt, 0600},
        {"opened up by the user", 0644u, 0600u, 0644},
        {"group-readable", 0640u, std::nullopt, 0640},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto path = dir / (std::string(row.name) + ".json");
        if (row.existing) {
            write_file(path, "old");
            // The mode is set explicitly because the one a new file gets depends on the process
            // umask.
            ASSERT_EQ(::chmod(path.c_str(), *row.existing), 0);
        }
        // The length of 9 is passed because the text contains a zero byte: without it the string
        // would end after "new" and the test would not cover binary content.
        if (row.asked)
            write_file_atomically(path, std::string("new\0bytes", 9), *row.asked);
        else
            write_file_atomically(path, std::string("new\0bytes", 9));
        EXPECT_EQ(read_file(path), std::string("new\0bytes", 9));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask also covers the set-user, set-group and sticky bits, so none of them may
        // appear.
        EXPECT_EQ(st.st_mode & 07777, row.expected);
        // Removing each file leaves the directory empty for the entry count below.
        std::filesystem::remove(path);
    }

    // A directory in the way makes the rename fail; the temporary file goes away.
    std::filesystem::create_directories(dir / "blocked" / "child");
    EXPECT_THROW(write_file_atomically(dir / "blocked", "x", 0600), OSError);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++entries;
    // The one entry is the blocked directory itself, so a leftover temporary file would make it 2.
    EXPECT_EQ(entries, 1u);

    // A link stays a link; its target gets the new content.
    std::filesystem::create_directories(dir / "real");
    write_file(dir / "real" / "settings.json", "old");
    // A relative link target is resolved from the link's own directory, here to real/settings.json
    // under dir.
    std::filesystem::create_symlink("real/settings.json", dir / "link.json");
    write_file_atomically(dir / "link.json", "new", 0644);
    // Renaming straight onto the link's path would have put a regular file in its place and left
    // the target with the old content.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_file(dir / "real" / "settings.json"), "new");
    std::filesystem::remove_all(dir);
}

TEST(WriteFileAtomically, StaleTemporaryFilesAreRemovedOthersKept) {
    auto dir = orvelle::testing::make_temp_dir();
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
    // Removal needs both age and the exact name shape: a leading dot, then ".tmp-" and six
    // characters at the end. "fresh1" fits but is new, "toolong1" has eight characters, and the
    // notes file lacks the dot.
    struct Row {
        const char* name;
        bool old;
        bool removed;
    } rows[] = {
        {".settings.json.tmp-a1B2c3", true, true},
        {".window_position.json.tmp-ZZZZZZ", true, true},
        {".settings.json.tmp-fresh1", false, false},  // a write in progress elsewhere
        {"settings.json", true, false},
        {".settings.json.tmp-toolong1", true, false},
        {"notes.tmp-a1B2c3", true, false},
    };
    for (const auto& row : rows) {
        write_file(dir / row.name, "x");
        // Only the rows marked old are backdated by five minutes; the others keep the time at
        // which they were just written.
        if (row.old) std::filesystem::last_write_time(dir / row.name, old_time);
    }
    remove_stale_temporary_files(dir);
    // Checked in a second pass, since one call handles the whole directory and the files must all
    // exist before it runs.
    for (const auto& row : rows)
        EXPECT_EQ(std::filesystem::exists(dir / row.name), !row.removed) << row.name;
    remove_stale_temporary_files(dir / "missing");  // no directory: nothing to do, no error
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvelle::settings
