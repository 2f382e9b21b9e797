/*
 * Checks how folder names and command arguments become wire text, and that input which could end a
 * line or start another token is quoted, sent as a literal or refused with ValueError. The
 * folder-name tests run encoder and decoder against each other. The command tests chain calls on a
 * Command and compare describe(), which shows a literal only by its length, so the literal's bytes
 * are read from pieces(). Nothing here opens a connection.
 */
#include <gtest/gtest.h>

#include "orvelle/errors.hpp"
#include "orvelle/platform/imap/command.hpp"
#include "orvelle/platform/imap/utf7.hpp"

namespace orvelle::imap {
namespace {

// Each pair is checked in both directions. For example ü is U+00FC: its 16 bits, padded to 18,
// split into 0, 15 and 48, which are A, P and w, hence &APw-. A plain & must become &- because it
// would otherwise open a shift.
TEST(ModifiedUtf7, RoundTripsFolderNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"INBOX", "INBOX"},
        {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"&", "&-"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"Entw\xC3\xBC"
         "rfe",
         "Entw&APw-rfe"},
        {"\xF0\x9F\x8E\x89 Party", "&2DzfiQ- Party"},  // surrogate pair
        {"a\r\nb", "a&AA0ACg-b"},                      // control characters are encoded
        {"\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82", "&BB4EQgRHBFEEQg-"},
        {"", ""},
    };
    for (const auto& [utf8, wire] : cases) {
        EXPECT_EQ(encode_modified_utf7(utf8), wire) << utf8;
        EXPECT_EQ(decode_modified_utf7(wire), utf8) << wire;
    }
}

// Besides missing terminators and bad characters, the decoder refuses encodings that are not
// canonical: &AGE- spells a plain "a", &2Dw- is half a surrogate pair, and &APx- has padding bits
// that are not zero.
TEST(ModifiedUtf7, RejectsMalformedInput) {
    for (std::string bad : {"&", "&U,BTFw", "&U,B!Fw-", "&AGE-", "&2Dw-",
                            "Entw\xC3\xBC"
                            "rfe",
                            "&APw", "&APx-"})
        EXPECT_THROW(decode_modified_utf7(bad), ValueError) << bad;
    // In turn: a cut-off sequence, a byte UTF-8 never uses, an encoded surrogate and an overlong
    // slash.
    for (std::string bad : {"\xC3", "\xFF", "\xED\xA0\x80", "\xC0\xAF"})
        EXPECT_THROW(encode_modified_utf7(bad), ValueError);
}

TEST(ModifiedUtf7, AdjacentShiftsAreAcceptedAndReencodedAsOne) {
    // Found by fuzz_imap_utf7: other servers may spell a name with two shifts in a row.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"&AOQ-&APY-", "&AOQA9g-"},
        {"&P8888888888-&P8888888888-33", "&P8888888888,zzzzzzzzzw-33"},
    };
    for (const auto& [spelled, compact] : cases) {
        std::string text = decode_modified_utf7(spelled);
        // Encoding need not give back the server's spelling: ä and ö sent as two shifts come out
        // as one. Only the decoded text is sure to survive the round trip.
        EXPECT_EQ(encode_modified_utf7(text), compact) << spelled;
        EXPECT_EQ(decode_modified_utf7(compact), text) << spelled;
    }
}

// Printable ASCII is quoted, with quotes and backslashes escaped. CRLF or 8-bit bytes force a
// literal whose length counts bytes: "x", CRLF and the 15 bytes of "A2 DELETE INBOX" make {18}.
TEST(ImapCommand, StringsAreQuotedOrSentAsLiteralsNeverRaw) {
    struct Case {
        std::string input;
        std::string described;  // what goes on the wire, literals shown as {n}
        std::string literal;
    };
    const std::vector<Case> cases = {
        {"alice", "X \"alice\"", ""},
        {"", "X \"\"", ""},
        {"b0b pass \"q\" \\x", "X \"b0b pass \\\"q\\\" \\\\x\"", ""},
        {"x\r\nA2 DELETE INBOX", "X {18}", "x\r\nA2 DELETE INBOX"},
        {"p\xC3\xA4ss", "X {5}", "p\xC3\xA4ss"},
        {"(*) {3}", "X \"(*) {3}\"", ""},
    };
    for (const auto& c : cases) {
        Command cmd;
        cmd.raw("X").string(c.input);
        EXPECT_EQ(cmd.describe(), c.described) << c.input;
        bool has_literal = !c.literal.empty();
        ASSERT_EQ(cmd.pieces().front().has_literal, has_literal) << c.input;
        if (has_literal) {
            EXPECT_EQ(cmd.pieces().front().literal, c.literal);
        }
    }
    // The explicit length is needed: built from the bare C string, the value would stop at the NUL
    // and be a harmless "a".
    EXPECT_THROW(Command().raw("LOGIN").string(std::string("a\0b", 3)), ValueError);
}

// Encoding comes first and turns ü and CRLF into ASCII, so a mailbox name fits in a quoted string
// with no literal; quoting then escapes what is left, such as the inner quotes.
TEST(ImapCommand, MailboxNamesAreEncodedThenQuoted) {
    Command c;
    c.raw("SELECT").mailbox(
        "Entw\xC3\xBC"
        "rfe \"x\"");
    EXPECT_EQ(c.describe(), "SELECT \"Entw&APw-rfe \\\"x\\\"\"");
    Command crlf;
    crlf.raw("CREATE").mailbox("a\r\nA9 LOGOUT");
    EXPECT_EQ(crlf.describe(), "CREATE \"a&AA0ACg-A9 LOGOUT\"");
}

TEST(ImapCommand, SearchValuesAndInjectionAttempts) {
    Command ok;
    ok.raw("UID SEARCH")
        .value(Value::atom("OR"))
        .value(Value::atom("UNSEEN"))
        .value(Value::make_list({Value::atom("SINCE"), Value::str("1-Jan-2024")}))
        .value(Value::atom("1:*"));
    EXPECT_EQ(ok.describe(), "UID SEARCH OR UNSEEN (SINCE \"1-Jan-2024\") 1:*");
    EXPECT_FALSE(ok.has_8bit());

    Command utf8;
    utf8.raw("UID SEARCH").value(Value::atom("SUBJECT")).value(Value::str("caf\xC3\xA9"));
    // Reports the é even though it travels in a literal; such a search needs a charset.
    EXPECT_TRUE(utf8.has_8bit());
    EXPECT_EQ(utf8.describe(), "UID SEARCH SUBJECT {5}");

    // Atoms, flags and fetch items are written without quotes, so a space, bracket, quote or CRLF
    // inside one would change the command. They are refused, as are empty ones, rather than
    // escaped.
    for (std::string atom : {"ALL\r\nA2 LOGOUT", "ALL ALL", "(ALL", "\"x\"", "{5}", "", "a\\b"})
        EXPECT_THROW(Command().value(Value::atom(atom)), ValueError) << atom;
    for (std::string flag : {"\\Seen) UID EXPUNGE 1:*", "a b", "\\Seen\r\n", "", "\\\\x", "f*"})
        EXPECT_THROW(Command().flags({flag}), ValueError) << flag;
    for (std::string item : {"FLAGS\r\nA2 LOGOUT", "BODY[1", "BODY]1[", "X)", "BODY[{3}]", ""})
        EXPECT_THROW(Command().fetch_items({item}), ValueError) << item;
    Command flags;
    // "\*" is allowed as a whole flag, while the * in "f*" above is not.
    flags.flags({"\\Seen", "\\*", "$Forwarded", "Junk"});
    EXPECT_EQ(flags.describe(), "(\\Seen \\* $Forwarded Junk)");
}

// Input may be unsorted and hold duplicates: 3, 1, 2 gives 1:3. The largest 64-bit UID is included
// because adding one to it wraps to 0, which must not join it to a neighbour.
TEST(ImapCommand, UidSetsAreCompact) {
    const std::vector<std::pair<std::vector<std::uint64_t>, std::string>> cases = {
        {{1}, "1"},
        {{3, 1, 2}, "1:3"},
        {{1, 2, 3, 7, 9, 10}, "1:3,7,9:10"},
        {{5, 5, 5}, "5"},
        {{18446744073709551615ull, 1}, "1,18446744073709551615"},
    };
    for (const auto& [uids, text] : cases) EXPECT_EQ(compact_uid_set(uids), text);
    EXPECT_THROW(Command().uid_set({}), ValueError);
}

}  // namespace
}  // namespace orvelle::imap
