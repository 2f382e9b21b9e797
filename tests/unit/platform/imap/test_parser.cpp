/*
 * Drives the IMAP response parser by feeding it text and comparing the responses that come out,
 * rendered to strings by show, with expected strings. The tables of valid, invalid and limit cases
 * are each run with chunk size 0, one feed of everything, and 1, a byte at a time, so a result
 * that depends on where the input was split fails. The parser keeps state between feeds: after
 * each feed the helpers call next until it returns nothing, and each run starts from a new parser.
 * Captured server sessions, read from data files, go through the same calls and are also cut into
 * random chunks.
 */
#include <gtest/gtest.h>

#include <random>

#include "imap_test_util.hpp"
#include "orvelle/platform/imap/parser.hpp"

namespace orvelle::imap {
namespace {

using testing::read_data_file;
using testing::show;

// Parses `input` fed in chunks of `chunk` bytes (0 = whole) and shows every response.
std::vector<std::string> parse_all(const std::string& input, std::size_t chunk,
                                   const ParserLimits& limits = {}) {
    // One parser takes the whole input, so a response cut by a chunk border has to be completed
    // from what was kept of the earlier pieces.
    ResponseParser parser(limits);
    std::vector<std::string> out;
    // Empty input with chunk 0 gives a step of 0, but the loop condition is then false at once, so
    // it cannot spin.
    std::size_t step = chunk == 0 ? input.size() : chunk;
    for (std::size_t i = 0; i < input.size(); i += step) {
        // substr shortens the last piece: 10 bytes in steps of 4 go in as 4, 4 and 2. One piece
        // may complete several responses, hence the inner loop after each feed.
        parser.feed(std::string_view(input).substr(i, step));
        while (auto r = parser.next()) out.push_back(show(*r));
    }
    // Bytes still held here mean that the input ended inside a response or the parser lost its
    // place. The fatal ASSERT form cannot be used in a function that returns a value.
    EXPECT_EQ(parser.buffered(), 0u) << "bytes left over";
    return out;
}

// Feeds `input` to `parser` in chunks of `chunk` bytes (0 = whole), reading every response;
// false when the parser refused it.
bool feeds_cleanly(ResponseParser& parser, const std::string& input, std::size_t chunk) {
    std::size_t step = chunk == 0 ? input.size() : chunk;
    // Both feed and next are inside the try, since a refusal may come from either. An exception of
    // another type passes through and fails the test.
    try {
        for (std::size_t i = 0; i < input.size(); i += step) {
            parser.feed(std::string_view(input).substr(i, step));
            while (parser.next()) {
            }
        }
    } catch (const ImapProtocolError&) {
        return false;
    }
    // True also covers input that is merely incomplete, because the bytes left in the buffer are
    // not checked here as they are in parse_all.
    return true;
}

struct ValidCase {
    const char* name;
    // A literal's size counts the bytes after the line break that follows its marker: {14} in
    // literal_inside_fetch covers the 10 characters of "Subject: x" and two CRLF pairs, and the
    // closing parenthesis comes after it.
    std::string input;
    // One string per response, in the notation of show: a literal is written L"...", status text
    // stands between bars, status words and NIL come out in upper case, and one space separates
    // list items whatever the input had. Tags keep their case, so "a1 ok done" becomes "a1 OK
    // |done|".
    std::vector<std::string> expected;
};

// Shapes of other servers, written by hand; each one is fed whole and byte by byte.
const std::vector<ValidCase> kValid = {
    {"gmail_fetch_with_labels",
     "* 1 FETCH (X-GM-THRID 1278455344230334865 X-GM-MSGID 1278455344230334866 X-GM-LABELS "
     "(\\Inbox \\Sent Important \"Muy Importante\") UID 4 FLAGS (\\Seen))\r\n",
     {"* 1 FETCH (X-GM-THRID 1278455344230334865 X-GM-MSGID 1278455344230334866 X-GM-LABELS "
      "(\\Inbox \\Sent Important \"Muy Importante\") UID 4 FLAGS (\\Seen))"}},
    {"literal_inside_fetch",
     "* 12 FETCH (UID 7 BODY[HEADER] {14}\r\nSubject: x\r\n\r\n)\r\n",
     {"* 12 FETCH (UID 7 BODY[HEADER] L\"Subject: x\\r\\n\\r\\n\")"}},
    {"partial_section_answer",
     "* 2 FETCH (UID 9 BODY[1]<0> {5}\r\nabcde FLAGS ())\r\n",
     {"* 2 FETCH (UID 9 BODY[1]<0> L\"abcde\" FLAGS ())"}},
    {"empty_literal", "* 3 FETCH (BODY[1] {0}\r\n)\r\n", {"* 3 FETCH (BODY[1] L\"\")"}},
    {"literal_plus_and_literal8",
     "* 3 FETCH (BINARY[1] ~{3}\r\nabc BODY[2] {2+}\r\nxy)\r\n",
     {"* 3 FETCH (BINARY[1] L\"abc\" BODY[2] L\"xy\")"}},
    {"two_literals_in_one_response",
     "* LIST () \"/\" {3}\r\na b\r\n* 4 FETCH (A {1}\r\nx B {1}\r\ny)\r\n",
     {"* LIST () \"/\" L\"a b\"", "* 4 FETCH (A L\"x\" B L\"y\")"}},
    {"section_with_header_list",
     "* 1 FETCH (BODY[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)] {2}\r\n\r\n)\r\n",
     {"* 1 FETCH (BODY[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)] L\"\\r\\n\")"}},
    {"quoted_escapes",
     "* LIST () \"/\" \"a \\\"b\\\" \\\\c\"\r\n",
     {"* LIST () \"/\" \"a \\\"b\\\" \\\\c\""}},
    {"nil_delimiter_and_empty_name",
     "* LIST (\\Noselect) NIL \"\"\r\n",
     {"* LIST (\\Noselect) NIL \"\""}},
    {"exchange_sent_items",
     "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n",
     {"* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\""}},
    {"utf8_in_quoted_string",
     "* LIST () \"/\" \"Entw\xC3\xBCrfe\"\r\n",
     {"* LIST () \"/\" \"Entw\xC3\xBCrfe\""}},
    {"adjacent_bodystructure_parts",
     "* 1 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 5 1 "
     "NIL NIL NIL NIL)"
     "(\"TEXT\" \"HTML\" NIL NIL NIL \"7BIT\" 9 1 NIL NIL NIL NIL) \"ALTERNATIVE\" (\"BOUNDARY\" "
     "\"b\") NIL NIL NIL))\r\n",
     {"* 1 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 5 1 "
      "NIL NIL NIL NIL) "
      "(\"TEXT\" \"HTML\" NIL NIL NIL \"7BIT\" 9 1 NIL NIL NIL NIL) \"ALTERNATIVE\" (\"BOUNDARY\" "
      "\"b\") NIL NIL NIL))"}},
    {"largest_number_and_one_more",
     "* SEARCH 18446744073709551615 18446744073709551616\r\n",
     {"* SEARCH 18446744073709551615 18446744073709551616"}},
    {"nil_any_case", "* 1 FETCH (X nil Y Nil)\r\n", {"* 1 FETCH (X NIL Y NIL)"}},
    {"continuations",
     "+ Ready for literal data\r\n+\r\n+ \r\n",
     {"+ Ready for literal data", "+ ", "+ "}},
    {"tagged_no_with_code",
     "A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
     {"A1 NO [AUTHENTICATIONFAILED] |[AUTHENTICATIONFAILED] Authentication failed.|"}},
    {"lower_case_status_and_bare_lf", "a1 ok done\n* bye gone\n", {"a1 OK |done|", "* BYE |gone|"}},
    {"status_without_text", "A2 OK\r\n* OK\r\n", {"A2 OK ||", "* OK ||"}},
    {"permanentflags_code",
     "* OK [PERMANENTFLAGS (\\Answered \\*)] Flags permitted.\r\n",
     {"* OK [PERMANENTFLAGS (\\Answered \\*)] |[PERMANENTFLAGS (\\Answered \\*)] Flags "
      "permitted.|"}},
    {"code_with_unparsable_args",
     "* NO [X-THING (a] Quota exceeded\r\n",
     {"* NO [X-THING] |[X-THING (a] Quota exceeded|"}},
    {"unclosed_code_is_plain_text", "* OK [oops text\r\n", {"* OK |[oops text|"}},
    {"preauth_greeting",
     "* PREAUTH [CAPABILITY IMAP4rev1] ready\r\n",
     {"* PREAUTH [CAPABILITY IMAP4rev1] |[CAPABILITY IMAP4rev1] ready|"}},
    {"unsolicited_counts",
     "* 5 EXISTS\r\n* 3 EXPUNGE\r\n* 0 RECENT\r\n",
     {"* 5 EXISTS", "* 3 EXPUNGE", "* 0 RECENT"}},
    {"stray_blank_line_skipped", "\r\n* 1 EXISTS\r\n", {"* 1 EXISTS"}},
    {"extra_spaces_tolerated", "* 1 FETCH ( UID  3 )\r\n", {"* 1 FETCH (UID 3)"}},
    {"atom_with_brackets_in_name", "* LIST () \"/\" foo]bar\r\n", {"* LIST () \"/\" foo]bar"}},
    {"lists_nested_empty_and_adjacent",
     "* 1 FETCH (A (()(b) ((c d) e)()) F ((())) G ())\r\n",
     {"* 1 FETCH (A (() (b) ((c d) e) ()) F ((())) G ())"}},
};

TEST(ImapParser, ValidResponsesWholeAndByteByByte) {
    for (const auto& c : kValid) {
        EXPECT_EQ(parse_all(c.input, 0), c.expected) << c.name << " (whole)";
        // Here every position is a split, including the one between CR and LF, inside a {n} marker
        // and inside a literal.
        EXPECT_EQ(parse_all(c.input, 1), c.expected) << c.name << " (byte by byte)";
    }
}

TEST(ImapParser, DovecotCapturesParseTheSameWholeByteByByteAndInRandomChunks) {
    std::string session = read_data_file("dovecot_session.txt");
    auto whole = parse_all(session, 0);
    EXPECT_EQ(parse_all(session, 1), whole);
    // The fixed seed repeats the same chunk sizes on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(42);
    ResponseParser parser;
    std::vector<std::string> chunked;
    for (std::size_t i = 0; i < session.size();) {
        // The lower bound of 1 keeps the loop moving. A size that reaches past the end is cut by
        // substr, and i then exceeds the session size and ends the loop.
        std::size_t n = std::uniform_int_distribution<std::size_t>(1, 700)(rng);
        parser.feed(std::string_view(session).substr(i, n));
        i += n;
        while (auto r = parser.next()) chunked.push_back(show(*r));
    }
    // The whole feed is the reference for both other ways of splitting, so this proves
    // consistency; the spot checks below tie the result to known content.
    EXPECT_EQ(chunked, whole);

    // Spot checks of what the captures hold.
    ASSERT_FALSE(whole.empty());
    // rfind with position 0 can match only at the very start, which makes it a prefix test. The
    // ASSERT before it stops the test before front is called on an empty vector.
    EXPECT_EQ(whole.front().rfind("* OK [CAPABILITY IMAP4rev1 ", 0), 0u) << whole.front();
    auto count = [&](const std::string& prefix) {
        return std::count_if(whole.begin(), whole.end(),
                             [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("* LIST "), 12);
    EXPECT_GE(count("* 1 FETCH "), 1);
    EXPECT_NE(
        std::find(
            whole.begin(), whole.end(),
            "b1 NO [ALREADYEXISTS] |[ALREADYEXISTS] Mailbox already exists (0.001 + 0.000 secs).|"),
        whole.end());
}

TEST(ImapParser, DovecotFetchKeepsLiteralBytesExactly) {
    std::string fetch = read_data_file("dovecot_fetch.txt");
    ResponseParser parser;
    parser.feed(fetch);
    int fetches = 0;
    while (auto r = parser.next()) {
        if (r->name() != "FETCH") continue;
        ++fetches;
        // The number and the word FETCH are elements 0 and 1 of data, so the parenthesised list is
        // element 2. at throws if a response is shorter, which fails the test.
        const auto& items = r->data.at(2).list;
        // Items come as name and value in turn. Testing i + 1 against the size skips an odd last
        // item and also works for an empty list, where size() - 1 would wrap around.
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            if (items[i].text == "BODY[1]<0>") {
                EXPECT_TRUE(items[i + 1].literal);
                EXPECT_LE(items[i + 1].text.size(), 1024u);
                // The literal's bytes appear verbatim in the capture after its {n} line.
                std::string marker =
                    "{" + std::to_string(items[i + 1].text.size()) + "}\r\n" + items[i + 1].text;
                // Rebuilds what the server must have sent, for example "{5}", CRLF and "abcde" for
                // a 5-byte text. A byte dropped, added or converted by the parser would make the
                // search fail.
                EXPECT_NE(fetch.find(marker), std::string::npos);
            }
        }
    }
    // Without this count the test would pass on a capture in which no FETCH was recognised at all.
    EXPECT_EQ(fetches, 30);
}

struct InvalidCase {
    const char* name;
    // A std::string rather than a char pointer, because nul_in_tag starts with a NUL byte and
    // needs its explicit length of 10.
    std::string input;
};

const std::vector<InvalidCase> kInvalid = {
    {"unterminated_list", "* 1 FETCH (UID 1\r\n"},
    {"unexpected_close_paren", "* 1 FETCH UID 1)\r\n"},
    {"unterminated_quoted", "* LIST () \"/\" \"abc\r\n"},
    {"nul_in_tag", std::string("\0A1 OK x\r\n", 10)},
    {"control_character_in_atom", "* 1 FETCH (FLAGS (\\Se\x01en))\r\n"},
    {"tagged_without_status", "A1 FOO bar\r\n"},
    {"star_alone", "*\r\n"},
    {"star_space_only", "* \r\n"},
    {"unterminated_section", "* 1 FETCH (BODY[1 x)\r\n"},
    {"values_run_together", "* 1 FETCH (a\"b\")\r\n"},
    {"literal_marker_mid_line", "* 1 FETCH (BODY[] {3}X)\r\n"},
    {"literal_size_with_twenty_digits", "* 1 FETCH (BODY[] {99999999999999999999}\r\n"},
    {"quoted_string_with_bare_cr", "* LIST () \"/\" \"a\rb\"\r\n"},
    {"tag_with_parenthesis", "A(1 OK done\r\n"},
    {"garbage_after_status_line_literal", "* OK text {3}\r\nabc\r\n"},
};

TEST(ImapParser, InvalidInputIsAProtocolErrorAndStaysFailed) {
    for (const auto& c : kInvalid) {
        for (std::size_t chunk : {std::size_t(0), std::size_t(1)}) {
            ResponseParser parser;
            const bool failed = !feeds_cleanly(parser, c.input, chunk);
            EXPECT_TRUE(failed) << c.name << (chunk ? " (byte by byte)" : " (whole)");
            // A parser that wrongly accepted the input has no failed state to check, so the second
            // check would only add noise to the first failure.
            if (failed) {
                // No new bytes have been fed, so this shows that the failure sticks: the parser
                // must throw again and not report that it is waiting for data.
                EXPECT_THROW(parser.next(), ImapProtocolError) << c.name;
            }
        }
    }
}

// Each refused input breaks off with lists still open. In the last one {3} takes "a", "b" and the
// CR, so the remaining bare LF ends the response two lists deep. The valid response parsed next
// must show its own items and nothing of the abandoned ones.
TEST(ImapParser, AResponseRefusedInsideListsLeavesNothingToTheNext) {
    for (const char* refused : {"* 1 FETCH (A (B (C a\"b\")))\r\n", "* 1 FETCH (A (B (C (D\r\n",
                                "* 1 FETCH (A (B {3}\r\nab\r\n"}) {
        EXPECT_THROW(parse_response(refused), ImapProtocolError) << refused;
        EXPECT_EQ(show(parse_response("* 2 FETCH (X (Y Z) W)\r\n")), "* 2 FETCH (X (Y Z) W)")
            << refused;
    }
}

TEST(ImapParser, IncompleteInputWaitsForMoreData) {
    // The cases stop inside a list, inside a literal, after a full literal whose line is
    // unfinished, between CR and LF, and after a lone plus sign.
    for (std::string partial : {"* 1 FETCH (UID 1", "* 1 FETCH (BODY[1] {5}\r\nab",
                                "* 1 FETCH (BODY[1] {5}\r\nabcde", "A1 OK done\r", "+"}) {
        ResponseParser parser;
        parser.feed(partial);
        EXPECT_FALSE(parser.next().has_value()) << partial;
        // Nothing counts as consumed until a response is complete, so the buffered size still
        // equals all that was fed.
        EXPECT_EQ(parser.buffered(), partial.size());
    }
}

struct LimitCase {
    const char* name;
    ParserLimits limits;
    std::string input;
    bool ok;
};

// The default total of 1 MiB is far above the small inputs here, so a case about line, literal or
// depth cannot fail on the total instead.
ParserLimits limits(std::size_t line, std::size_t literal, std::size_t depth,
                    std::size_t total = 1 << 20) {
    ParserLimits l;
    l.max_line_length = line;
    l.max_literal_size = literal;
    l.max_depth = depth;
    l.max_response_size = total;
    return l;
}

TEST(ImapParser, LimitsAreEnforcedAtTheirBoundary) {
    // The text is 38 characters long. A limit of 39 passes and 38 does not, so the CR counts
    // towards the line length and the LF does not.
    const std::string line_of_40 =
        "* SEARCH 1 2 3 4 5 6 7 8 9 10 11 12 13\r\n";  // 40 bytes with CRLF
    // In response_over_total the first line takes 19 bytes and its literal 10, already 29 of the
    // 30 allowed, so the rest goes over although each literal is far below its own limit. In
    // endless_line_without_newline 17 bytes exceed 16 with no line end in sight, which must be
    // refused, not waited on.
    const std::vector<LimitCase> cases = {
        {"line_at_limit", limits(39, 100, 10), line_of_40, true},
        {"line_over_limit", limits(38, 100, 10), line_of_40, false},
        {"literal_at_limit", limits(100, 4, 10), "* 1 FETCH (BODY[] {4}\r\nabcd)\r\n", true},
        {"literal_over_limit", limits(100, 3, 10), "* 1 FETCH (BODY[] {4}\r\nabcd)\r\n", false},
        {"depth_at_limit", limits(100, 100, 3), "* 1 FETCH (A ((x)))\r\n", true},
        {"depth_over_limit", limits(100, 100, 3), "* 1 FETCH (A (((x))))\r\n", false},
        {"depth_in_code_args", limits(100, 100, 1), "* OK [X ((a))] t\r\n",
         true},  // code args dropped, not fatal
        {"response_over_total", limits(100, 100, 10, 30),
         "* 1 FETCH (A {10}\r\n0123456789 B {10}\r\n0123456789)\r\n", false},
        {"endless_line_without_newline", limits(16, 100, 10), std::string(17, 'x'), false},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t(0), std::size_t(1)}) {
            ResponseParser parser(c.limits);
            const bool ok = feeds_cleanly(parser, c.input, chunk);
            EXPECT_EQ(ok, c.ok) << c.name << (chunk ? " (byte by byte)" : " (whole)");
        }
    }
}

TEST(ImapParser, AHugeLiteralStreamsThroughWithoutQuadraticRescans) {
    // 8 MiB literal fed in 4 KiB chunks: the framer must only look at new bytes.
    std::string body(8u << 20, 'x');
    // The response is complete only with the closing parenthesis and CRLF after the body, so next
    // has nothing to return until the last chunk.
    std::string input =
        "* 1 FETCH (UID 5 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
    ResponseParser parser;
    std::optional<Response> got;
    // This makes 2049 feeds. Rescanning the whole buffer on each one would read about 8 GiB in
    // total for a body of 8 MiB.
    for (std::size_t i = 0; i < input.size(); i += 4096) {
        parser.feed(std::string_view(input).substr(i, 4096));
        if (auto r = parser.next()) got = std::move(r);
    }
    ASSERT_TRUE(got.has_value());
    // The list is UID, 5, BODY[] and the literal, which puts the literal at index 3.
    EXPECT_EQ(got->data.at(2).list.at(3).text.size(), body.size());
}

TEST(ImapParser, ResponseNameAndNumber) {
    Response exists = parse_response("* 7 EXISTS\r\n");
    EXPECT_EQ(exists.name(), "EXISTS");
    EXPECT_EQ(exists.number(), 7u);
    Response list = parse_response("* list () \"/\" x\r\n");
    // The input has the name in lower case; name() gives it in upper case, so callers can compare
    // against one spelling.
    EXPECT_EQ(list.name(), "LIST");
    // number() is empty when the response does not begin with a number, which keeps that apart
    // from a real 0 as in "* 0 RECENT".
    EXPECT_FALSE(list.number().has_value());
}

}  // namespace
}  // namespace orvelle::imap
