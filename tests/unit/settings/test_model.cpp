/*
 * Checks the settings model: its defaults, the validation of a record against it, and the
 * migration of older records. Validation and migration are driven by tables of JSON texts, each
 * row becoming a test named after its first field. Records are often compared as dumped text,
 * because that also compares key order. Validation reports the first failure by throwing, while
 * migration changes the record in place and returns whether the file needs rewriting. The
 * migration tests use AppDirTest, which gives each test a private directory and secret store,
 * since passwords leave the record for that store.
 */
#include <gtest/gtest.h>

#include "orvelle/errors.hpp"
#include "orvelle/secrets.hpp"
#include "orvelle/settings/model.hpp"
#include "support.hpp"

namespace orvelle::settings {
namespace {

using orvelle::testing::AppDirTest;
using orvelle::testing::LogCapture;

Json parse(const char* text) {
    return Json::parse(text);
}

// The expected text is parsed and dumped again, so its layout does not matter but its key order
// does. Adding a setting or changing a default in the model means changing this record too.
TEST(GetDefaultSettings, BuildsTheRecordOfDefaultsInModelOrder) {
    Json expected = parse(R"({
        "columns": [],
        "contacts": [],
        "system": {"batch_size": 50, "initial_batches": 3, "sync_days": 0, "sync_interval": 60000,
                   "undo_ms": 5000, "load_contact_icons": true, "group_single_sender_threads": true,
                   "remote_icons": true},
        "style": {"sidebar_folders": []},
        "accounts": []
    })");
    Json defaults = get_default_settings();
    EXPECT_EQ(dump_json(defaults), dump_json(expected));  // dump compares key order too
}

// Changes a number, a nested list and a top-level list in the first record. If any of them were
// shared with the model or with a later record, the second call would show it.
TEST(GetDefaultSettings, EveryCallReturnsAFreshRecord) {
    Json first = get_default_settings();
    first["system"]["batch_size"] = 1;
    first["style"]["sidebar_folders"].push_back("INBOX");
    first["columns"].push_back("from");
    Json second = get_default_settings();
    EXPECT_EQ(second["system"]["batch_size"], 50);
    EXPECT_TRUE(second["style"]["sidebar_folders"].empty());
    EXPECT_TRUE(second["columns"].empty());
}

// The IMAP and SMTP shapes have the same keys in the same order, except that SMTP has "tls" in
// front.
TEST(Model, ConnectionShapesListTheirKeysInOrder) {
    auto keys = [](const Shape& shape) {
        std::vector<std::string> out;
        for (const auto& field : shape.fields) out.push_back(field.key);
        return out;
    };
    // The shape of a list keeps the shape of its elements in items, so front() is the shape of one
    // account.
    const Shape& account = MODEL.find("accounts")->items.front();
    std::vector<std::string> connection = {"username", "password", "host",
                                           "port",     "ssl",      "ssl_verify_hostname"};
    EXPECT_EQ(keys(CONNECTION_DEFAULTS), connection);
    EXPECT_EQ(keys(*account.find("imap_connection")), connection);
    connection.insert(connection.begin(), "tls");
    EXPECT_EQ(keys(*account.find("smtp_connection")), connection);
    EXPECT_EQ(keys(*account.find("folders")),
              (std::vector<std::string>{"save_sent_copies", "copy_on_move", "inbox", "sent",
                                        "archive", "drafts", "trash", "spam"}));
}

// One row of the validation table: a record as JSON text and the failure it must cause, if any.
struct ValidationCase {
    // Becomes part of the test's name through the generator at the end of the table, so it must be
    // unique and consist of letters, digits and underscores.
    const char* name;
    const char* settings;
    const char* error_kind;  // "" when the record is valid
    // The full text of the error. The word SYSTEM stands for the long message built from
    // SYSTEM_SHAPE.
    const char* message;
};

// How the shape of the "system" record is printed in an error message, with each field's type and
// default in model order. It repeats the defaults, so changing one in the model changes this text
// as well.
const char* const SYSTEM_SHAPE =
    "{batch_size: integer (default 50), initial_batches: integer (default 3), sync_days: integer "
    "(default 0), sync_interval: integer (default 60000), undo_ms: integer (default 5000), "
    "load_contact_icons: boolean (default true), group_single_sender_threads: boolean (default "
    "true), remote_icons: boolean (default true)}";

class ValidateSettings : public ::testing::TestWithParam<ValidationCase> {};

// Compares kind and complete message, so a row also proves which failure is met first when its
// record has several.
TEST_P(ValidateSettings, ReportsTheFirstFailure) {
    const auto& row = GetParam();
    Json settings = parse(row.settings);
    // An empty kind marks a record that must pass.
    if (std::string(row.error_kind).empty()) {
        EXPECT_NO_THROW(validate_settings(settings));
        return;
    }
    try {
        validate_settings(settings);
        FAIL() << "no error for " << row.settings;
    } catch (const Error& e) {
        // kind() returns a C string, and EXPECT_STREQ compares the characters where EXPECT_EQ
        // would compare the pointers.
        EXPECT_STREQ(e.kind(), row.error_kind);
        std::string expected = row.message;
        if (expected == "SYSTEM")
            expected = std::string("Incorrect type for system (got=[], gotType=list, wantedType=") +
                       SYSTEM_SHAPE + ")";
        EXPECT_EQ(e.what(), expected);
    }
}

// The type follows the way a number is written: 50.0 and 5e1 are floats and refused as integers,
// while booleans are accepted as integers but 1 is not accepted as a boolean. When a list or
// record stands where a single value belongs, the wanted type is printed with its default,
// "integer (default 50)", and otherwise as plain "integer". Account names are checked before the
// walk through the record, so a duplicate wins over an unknown key placed earlier. Absent keys are
// no failure, except an account's name. A wrong password value is printed as <hidden>.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateSettings,
    ::testing::Values(
        ValidationCase{"empty_record", "{}", "", ""},
        ValidationCase{"full_account",
                       R"({"columns": ["from"], "contacts": [["Ann", "ann@example.com"]],
                           "style": {"header_background": "#fff", "sidebar_folders": ["INBOX"]},
                           "accounts": [{"name": "work",
                               "imap_connection": {"username": "ann", "password": "pw", "host": "imap.example.com",
                                                   "port": 993, "ssl": true, "ssl_verify_hostname": false},
                               "smtp_connection": {"tls": true, "username": "ann", "host": "smtp.example.com", "port": 587},
                               "folders": {"save_sent_copies": true, "copy_on_move": false, "inbox": "INBOX",
                                           "sent": "Sent", "archive": "Archive", "drafts": "Drafts",
                                           "trash": "Trash", "spam": "Junk"},
                               "contacts": [["Bob", "bob@example.com"]]}]})",
                       "", ""},
        ValidationCase{"contact_name_null", R"({"contacts": [[null, "x@y"]]})", "TypeError",
                       "Incorrect type for contacts (got=null, gotType=null, wantedType=text)"},
        ValidationCase{"integer_accepts_booleans",
                       R"({"system": {"batch_size": true, "sync_days": false}})", "", ""},
        ValidationCase{"integer_accepts_negative_and_huge",
                       R"({"system": {"sync_days": -1, "undo_ms": 18446744073709551615}})", "", ""},
        ValidationCase{"boolean_refuses_one", R"({"system": {"load_contact_icons": 1}})",
                       "TypeError",
                       "Incorrect type for system.load_contact_icons (got=1, gotType=integer, "
                       "wantedType=boolean)"},
        ValidationCase{"privacy_switch_is_a_boolean", R"({"system": {"remote_icons": "off"}})",
                       "TypeError",
                       "Incorrect type for system.remote_icons (got=off, gotType=text, "
                       "wantedType=boolean)"},
        ValidationCase{
            "integer_refuses_whole_float", R"({"system": {"batch_size": 50.0}})", "TypeError",
            "Incorrect type for system.batch_size (got=50.0, gotType=float, wantedType=integer)"},
        ValidationCase{
            "integer_refuses_exponent", R"({"system": {"batch_size": 5e1}})", "TypeError",
            "Incorrect type for system.batch_size (got=50.0, gotType=float, wantedType=integer)"},
        ValidationCase{
            "null_matches_nothing", R"({"system": {"batch_size": null}})", "TypeError",
            "Incorrect type for system.batch_size (got=null, gotType=null, wantedType=integer)"},
        ValidationCase{
            "text_refuses_number", R"({"style": {"header_background": 7}})", "TypeError",
            "Incorrect type for style.header_background (got=7, gotType=integer, wantedType=text)"},
        ValidationCase{"list_where_integer_wanted", R"({"system": {"batch_size": [1]}})",
                       "TypeError",
                       "Incorrect type for system.batch_size (got=[1], gotType=list, "
                       "wantedType=integer (default 50))"},
        ValidationCase{
            "record_where_text_wanted", R"({"style": {"header_background": {"r": 1}}})",
            "TypeError",
            R"(Incorrect type for style.header_background (got={"r":1}, gotType=record, wantedType=text))"},
        ValidationCase{"unlisted_key_at_top", R"({"colour": 1})", "ValueError",
                       "Missing key: colour"},
        ValidationCase{"unlisted_key_in_system", R"({"system": {"colour": 1}})", "ValueError",
                       "Missing key: colour"},
        ValidationCase{"tls_only_in_smtp",
                       R"({"accounts": [{"name": "a", "imap_connection": {"tls": true}}]})",
                       "ValueError", "Missing key: tls"},
        ValidationCase{"unknown_folder_alias",
                       R"({"accounts": [{"name": "a", "folders": {"junk": "Junk"}}]})",
                       "ValueError", "Missing key: junk"},
        ValidationCase{
            "first_failure_in_record_order", R"({"system": {"batch_size": "x"}, "colour": 1})",
            "TypeError",
            "Incorrect type for system.batch_size (got=x, gotType=text, wantedType=integer)"},
        ValidationCase{
            "duplicate_names_before_wrong_type",
            R"({"accounts": [{"name": "a", "imap_connection": {"port": "x"}}, {"name": "a"}]})",
            "ValueError", "Cannot have duplicate account names!"},
        ValidationCase{"duplicate_names_before_earlier_keys",
                       R"({"colour": 1, "accounts": [{"name": "a"}, {"name": "a"}]})", "ValueError",
                       "Cannot have duplicate account names!"},
        ValidationCase{"names_compare_case_sensitively",
                       R"({"accounts": [{"name": "Work"}, {"name": "work"}]})", "", ""},
        ValidationCase{"account_without_name", R"({"accounts": [{"name": "a"}, {"folders": {}}]})",
                       "KeyError", "name"},
        ValidationCase{"contact_second_position", R"({"contacts": [["Ann", "ann@x"], ["Bob", 5]]})",
                       "TypeError",
                       "Incorrect type for contacts (got=5, gotType=integer, wantedType=text)"},
        ValidationCase{
            "contact_pair_too_short", R"({"contacts": [["Ann"]]})", "TypeError",
            R"(Incorrect type for contacts (got=["Ann"], gotType=list, wantedType=[text, text]))"},
        ValidationCase{
            "contact_not_a_pair", R"({"contacts": ["Ann"]})", "TypeError",
            "Incorrect type for contacts (got=Ann, gotType=text, wantedType=[text, text])"},
        ValidationCase{"system_as_list", R"({"system": []})", "TypeError", "SYSTEM"},
        ValidationCase{
            "columns_as_record", R"({"columns": {"a": 1}})", "TypeError",
            R"(Incorrect type for columns (got={"a":1}, gotType=record, wantedType=[text]))"},
        ValidationCase{"columns_as_text", R"({"columns": "from"})", "TypeError",
                       "Incorrect type for columns (got=from, gotType=text, wantedType=[text])"},
        ValidationCase{
            "record_inside_text_list", R"({"columns": ["from", {"b": 1}]})", "TypeError",
            R"(Incorrect type for columns (got={"b":1}, gotType=record, wantedType=text))"},
        ValidationCase{"port_as_text",
                       R"({"accounts": [{"name": "a", "imap_connection": {"port": "993"}}]})",
                       "TypeError",
                       "Incorrect type for accounts.imap_connection.port (got=993, gotType=text, "
                       "wantedType=integer)"},
        ValidationCase{
            "connection_as_text", R"({"accounts": [{"name": "a", "smtp_connection": "smtp"}]})",
            "TypeError",
            "Incorrect type for accounts.smtp_connection (got=smtp, gotType=text, wantedType={tls: "
            "boolean, username: text, password: text, host: text, port: integer, ssl: boolean, "
            "ssl_verify_hostname: boolean})"},
        ValidationCase{
            "password_value_never_shown",
            R"({"accounts": [{"name": "a", "imap_connection": {"password": 123456}}]})",
            "TypeError",
            "Incorrect type for accounts.imap_connection.password (got=<hidden>, gotType=integer, "
            "wantedType=text)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ties the two halves of the model together: a default of the wrong type would make a new
// installation's own record invalid.
TEST(ValidateSettings, TheRecordOfDefaultsIsValid) {
    EXPECT_NO_THROW(validate_settings(get_default_settings()));
}

// The name check needs a list of records. An empty list passes, while a record, or a list holding
// text, raises TypeError instead of being skipped.
TEST(ValidateUniqueAccounts, RefusesWhatIsNotAListOfRecords) {
    EXPECT_NO_THROW(validate_unique_accounts(Json::array()));
    EXPECT_THROW(validate_unique_accounts(parse(R"({"a": {}})")), TypeError);
    EXPECT_THROW(validate_unique_accounts(parse(R"(["a"])")), TypeError);
}

// Migration runs against a real (file) secret store in a private app directory.
class FixOldSettings : public AppDirTest {};

// One row of the migration table: the record before and after, and the return value expected.
struct MigrationCase {
    const char* name;
    const char* before;
    const char* after;
    // True when the migrated record has to be saved. It is not simply whether before and after
    // differ: dropping an empty or null password changes the record and still gives false.
    bool changed;
};

// AppDirTest supplies the directory and secret store, and WithParamInterface adds the rows to a
// fixture that has no parameter of its own.
class FixOldSettingsTable : public AppDirTest,
                            public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(FixOldSettingsTable, MigratesInPlace) {
    const auto& row = GetParam();
    Json settings = parse(row.before);
    // The argument is changed in place, and the return value speaks only about the need to save.
    EXPECT_EQ(fix_any_old_setings(settings), row.changed);
    EXPECT_EQ(dump_json(settings), dump_json(parse(row.after)));
}

// The sidebar text is split at every comma and nothing is trimmed or dropped, so "a,, b," gives
// "a", "", " b" and "". Accounts kept as a record become a list, with each key as the name in
// first place. A name already inside an account replaces the key's value but still comes first. A
// missing ssl_verify_hostname is added as true, though not to an empty connection, and an existing
// false is kept. The last row is already current and must come through unchanged with false, so
// migrating twice does nothing more.
INSTANTIATE_TEST_SUITE_P(
    Table, FixOldSettingsTable,
    ::testing::Values(
        MigrationCase{"empty_record", "{}", "{}", false},
        MigrationCase{"sidebar_text_splits", R"({"style": {"sidebar_folders": "INBOX,Sent"}})",
                      R"({"style": {"sidebar_folders": ["INBOX", "Sent"]}})", true},
        MigrationCase{"sidebar_keeps_empty_and_spaced_pieces",
                      R"({"style": {"sidebar_folders": "a,, b,"}})",
                      R"({"style": {"sidebar_folders": ["a", "", " b", ""]}})", true},
        MigrationCase{"sidebar_list_untouched", R"({"style": {"sidebar_folders": ["a,b"]}})",
                      R"({"style": {"sidebar_folders": ["a,b"]}})", false},
        MigrationCase{
            "accounts_record_becomes_list",
            R"({"accounts": {"work": {"folders": {"inbox": "INBOX"}}, "home": {"contacts": []}}})",
            R"({"accounts": [{"name": "work", "folders": {"inbox": "INBOX"}},
                                       {"name": "home", "contacts": []}]})",
            true},
        MigrationCase{"inner_name_wins_keeping_first_place",
                      R"({"accounts": {"key": {"contacts": [], "name": "inner"}}})",
                      R"({"accounts": [{"name": "inner", "contacts": []}]})", true},
        MigrationCase{
            "port_text_becomes_integer",
            R"({"accounts": [{"name": "a", "imap_connection": {"port": "993", "ssl_verify_hostname": true}}]})",
            R"({"accounts": [{"name": "a", "imap_connection": {"port": 993, "ssl_verify_hostname": true}}]})",
            true},
        MigrationCase{
            "verify_hostname_added",
            R"({"accounts": [{"name": "a", "smtp_connection": {"host": "h"}}]})",
            R"({"accounts": [{"name": "a", "smtp_connection": {"host": "h", "ssl_verify_hostname": true}}]})",
            true},
        MigrationCase{
            "verify_hostname_false_stays",
            R"({"accounts": [{"name": "a", "imap_connection": {"ssl_verify_hostname": false}}]})",
            R"({"accounts": [{"name": "a", "imap_connection": {"ssl_verify_hostname": false}}]})",
            false},
        MigrationCase{"empty_connection_untouched",
                      R"({"accounts": [{"name": "a", "imap_connection": {}}]})",
                      R"({"accounts": [{"name": "a", "imap_connection": {}}]})", false},
        MigrationCase{
            "empty_and_null_passwords_removed_silently",
            R"({"accounts": [{"name": "a",
                          "imap_connection": {"password": "", "ssl_verify_hostname": true},
                          "smtp_connection": {"password": null, "ssl_verify_hostname": true}}]})",
            R"({"accounts": [{"name": "a", "imap_connection": {"ssl_verify_hostname": true},
                                        "smtp_connection": {"ssl_verify_hostname": true}}]})",
            false},
        MigrationCase{"current_record_is_its_own_migration",
                      R"({"system": {"batch_size": 20}, "style": {"sidebar_folders": ["INBOX"]},
                          "accounts": [{"name": "a", "imap_connection": {"host": "h", "username": "u", "port": 993,
                                        "ssl_verify_hostname": true}}]})",
                      R"({"system": {"batch_size": 20}, "style": {"sidebar_folders": ["INBOX"]},
                          "accounts": [{"name": "a", "imap_connection": {"host": "h", "username": "u", "port": 993,
                                        "ssl_verify_hostname": true}}]})",
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

// One old record goes through every step at once: the accounts become a list, the port text "993"
// becomes a number, the host check is added at the end of each connection, and the passwords move
// out.
TEST_F(FixOldSettings, MovesPasswordsIntoTheSecretStore) {
    Json settings = parse(R"({"accounts": {"work": {
        "imap_connection": {"username": "ann", "password": "imap-pw", "host": "imap.example.com", "port": "993"},
        "smtp_connection": {"username": "ann@example.com", "password": "smtp-pw", "host": "smtp.example.com"}}}})");
    EXPECT_TRUE(fix_any_old_setings(settings));
    EXPECT_EQ(dump_json(settings), dump_json(parse(R"({"accounts": [{"name": "work",
        "imap_connection": {"username": "ann", "host": "imap.example.com", "port": 993, "ssl_verify_hostname": true},
        "smtp_connection": {"username": "ann@example.com", "host": "smtp.example.com", "ssl_verify_hostname": true}}]})")));
    // A stored password is found by the connection's host and username. The two connections differ
    // in both, so each keeps its own entry.
    EXPECT_EQ(secrets::get_password("account", "imap.example.com", "ann"), "imap-pw");
    EXPECT_EQ(secrets::get_password("account", "smtp.example.com", "ann@example.com"), "smtp-pw");
}

// The rest of the record is already current, so the true result can only come from the password.
// It matters because the file must be saved again to lose the plain text.
TEST_F(FixOldSettings, APasswordAloneCountsAsAChange) {
    Json settings = parse(R"({"accounts": [{"name": "a", "imap_connection":
        {"username": "u", "password": "pw", "host": "h", "ssl_verify_hostname": true}}]})");
    EXPECT_TRUE(fix_any_old_setings(settings));
    EXPECT_FALSE(settings["accounts"][0]["imap_connection"].contains("password"));
    EXPECT_EQ(secrets::get_password("account", "h", "u"), "pw");
}

// A password that is neither text nor null can log nobody in; refusing it would refuse
// every load. It is dropped (the file is rewritten without it) with a warning that names
// the account and the kind of value, never the value.
TEST_F(FixOldSettings, APasswordThatIsNotTextIsRemovedWithAWarning) {
    struct Case {
        const char* name;
        const char* password;  // JSON
        const char* type;
    };
    const Case cases[] = {
        {"number", "987654321", "integer"},
        {"fraction", "98765.4321", "float"},
        {"boolean", "true", "boolean"},
        {"list", R"(["hunter2-in-a-list"])", "list"},
        {"record", R"({"value": "hunter2-in-a-record"})", "record"},
    };
    // Each kind of value is tried in a named account's IMAP connection and in a nameless account's
    // SMTP connection, which covers both wordings of the warning.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json settings = parse(
            R"({"accounts": [{"name": "Work", "imap_connection": {"username": "u", "host": "h",
            "ssl_verify_hostname": true}}, {"smtp_connection": {"username": "u", "host": "h", "ssl_verify_hostname": true}}]})");
        // Put in after parsing, so the text above can serve for every case. The second account has
        // no name, and migration accepts that although validation would not.
        settings["accounts"][0]["imap_connection"]["password"] = Json::parse(c.password);
        settings["accounts"][1]["smtp_connection"]["password"] = Json::parse(c.password);
        // Created anew in each round, so the warnings of one case are not counted in the next.
        LogCapture log;
        // Unlike an empty or null password, a value of the wrong type makes the migration report a
        // change.
        EXPECT_TRUE(fix_any_old_setings(settings)) << "the file must lose the value";
        EXPECT_EQ(dump_json(settings),
                  dump_json(parse(R"({"accounts": [{"name": "Work", "imap_connection":
            {"username": "u", "host": "h", "ssl_verify_hostname": true}}, {"smtp_connection": {"username": "u",
            "host": "h", "ssl_verify_hostname": true}}]})")));
        const std::string type = c.type;
        // Exactly two warnings, in account order. Each names the connection by its path and the
        // type of the value in the words validation uses, such as "integer" or "record".
        EXPECT_EQ(log.messages("WARNING"),
                  (std::vector<std::string>{
                      "Removed a password that is not text (" + type +
                          ") from accounts.imap_connection of account 'Work'",
                      "Removed a password that is not text (" + type +
                          ") from accounts.smtp_connection of account without a name"}));
        // Every round looks for all the values, and "hunter2" covers both the list and the record.
        // The boolean is left out, as it is no telling text.
        for (const char* secret : {"987654321", "98765.4321", "hunter2"})
            EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
        // Both accounts use the same host and username, so one lookup answers for both.
        EXPECT_FALSE(secrets::get_password("account", "h", "u").has_value()) << "nothing stored";
    }
}

// Migration stops at the first error by throwing, and what it has already put into the secret
// store is not taken back. The second case stores the IMAP password first and then fails on an
// SMTP connection that has no host.
TEST_F(FixOldSettings, FailuresEndTheMigrationButKeepPasswordsAlreadyStored) {
    struct Case {
        const char* name;
        const char* settings;
        const char* kind;
        // Null where only the kind of error is checked and the wording is left open.
        const char* message;
    };
    const Case cases[] = {
        {"port_not_decimal", R"({"accounts": [{"name": "a", "imap_connection": {"port": "99x"}}]})",
         "ValueError", "Invalid port for accounts.imap_connection: '99x' is not a decimal number"},
        {"smtp_password_without_host",
         R"({"accounts": [{"name": "a",
             "imap_connection": {"username": "u", "password": "stored-first", "host": "imap.h"},
             "smtp_connection": {"username": "u", "password": "secret-2"}}]})",
         "ValueError",
         "Cannot move the password of accounts.smtp_connection into the secret store: the record "
         "needs a host "
         "and a username"},
        {"account_value_not_record", R"({"accounts": {"a": 5}})", "TypeError", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own record, because a failed migration may leave the record
        // partly changed.
        Json settings = parse(c.settings);
        try {
            fix_any_old_setings(settings);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.kind(), c.kind);
            if (c.message) {
                EXPECT_EQ(e.what(), std::string(c.message));
            }
            // The password that could not be moved must not appear in the error text, which may
            // end up in a log or on screen.
            EXPECT_EQ(std::string(e.what()).find("secret-2"), std::string::npos);
        }
    }
    // The cases share one secret store, so this entry from the second case is still there at the
    // end. Keeping it matters because the migration had already taken the password in hand when
    // the later connection failed.
    EXPECT_EQ(secrets::get_password("account", "imap.h", "u"), "stored-first");
}

}  // namespace
}  // namespace orvelle::settings
