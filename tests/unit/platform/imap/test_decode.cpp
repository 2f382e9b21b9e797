/*
 * Feeds server bytes through the response parser and checks what the decoders make of them: fetch
 * results by UID, folder entries, status counts, search UIDs and capabilities. Input is either a
 * recorded Dovecot answer read from a file or a short inline string. Streams go through
 * parse_stream, single responses through parse_response, and the parsed Response is then handed to
 * the decoder for its name.
 */
#include <gtest/gtest.h>

#include "imap_test_util.hpp"
#include "orvelle/platform/imap/decode.hpp"

namespace orvelle::imap {
namespace {

using testing::read_data_file;
using testing::show;

// Feeds everything at once and collects responses until next() has no more, in the order they were
// sent.
std::vector<Response> parse_stream(const std::string& bytes) {
    ResponseParser parser;
    parser.feed(bytes);
    std::vector<Response> out;
    while (auto r = parser.next()) out.push_back(std::move(*r));
    return out;
}

TEST(ImapDecode, DovecotFetchIsKeyedByUidAndAnswerItemNames) {
    FetchResult result = decode_fetch_responses(parse_stream(read_data_file("dovecot_fetch.txt")));
    // Stops the test at once if the count is wrong, since the loop below would pass on an empty
    // result.
    ASSERT_EQ(result.size(), 30u);
    for (const auto& [uid, items] : result) {
        for (const char* key :
             {"UID", "SEQ", "FLAGS", "ENVELOPE", "RFC822.SIZE", "BODYSTRUCTURE", "BODY[1]<0>",
              "BODY[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)]"})
            EXPECT_TRUE(items.count(key)) << "uid " << uid << " lacks " << key;
        EXPECT_EQ(items.at("UID").number, uid);
        EXPECT_TRUE(items.at("ENVELOPE").is_list());
        // An IMAP envelope has ten fields, from date to message id.
        EXPECT_EQ(items.at("ENVELOPE").list.size(), 10u);
        EXPECT_TRUE(items.at("BODYSTRUCTURE").is_list());
    }
    // In this capture UIDs and sequence numbers coincide.
    EXPECT_EQ(result.at(17).at("SEQ").number, 17u);
}

// The key is in upper case, drops .PEEK and keeps only the start of a partial range, because that
// is how servers name the answer: <0.1024> becomes <0>. An item already in answer form maps to
// itself.
TEST(ImapDecode, FetchKeysMapRequestItemsToTheirAnswers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"BODY.PEEK[1]<0.1024>", "BODY[1]<0>"},
        {"BODY[1]<0>", "BODY[1]<0>"},
        {"body.peek[header.fields (references)]", "BODY[HEADER.FIELDS (REFERENCES)]"},
        {"BODY.PEEK[]", "BODY[]"},
        {"rfc822.size", "RFC822.SIZE"},
        {"BODY[2.1.MIME]", "BODY[2.1.MIME]"},
        {"BINARY.PEEK[1]<100.50>", "BINARY[1]<100>"},
    };
    for (const auto& [item, key] : cases) EXPECT_EQ(fetch_item_key(item), key) << item;
}

TEST(ImapDecode, FetchUsesTheUidTheServerReportsAndSkipsUidlessUpdates) {
    auto responses = parse_stream(
        "* 3 FETCH (FLAGS (\\Seen))\r\n"  // unsolicited, no UID
        "* 4 FETCH (UID 40 FLAGS (\\Flagged))\r\n"
        "* 5 FETCH (UID 41 BODY[1]<0> {3}\r\nabc)\r\n"
        "* 4 FETCH (FLAGS (\\Flagged \\Seen) UID 40)\r\n"  // a later update for the same UID
        "* 9 EXISTS\r\n");
    FetchResult r = decode_fetch_responses(responses);
    // Of five responses, the FETCH without a UID and the EXISTS are skipped, and the two for UID
    // 40 share one entry, which leaves 40 and 41.
    ASSERT_EQ(r.size(), 2u);
    // The later update replaces the earlier flags; it also shows that the UID may come after the
    // items it belongs to.
    EXPECT_EQ(show(r.at(40).at("FLAGS")), "(\\Flagged \\Seen)");
    EXPECT_EQ(r.at(40).at("SEQ").number, 4u);
    EXPECT_EQ(r.at(41).at("BODY[1]<0>").text, "abc");
}

// Results and items are kept sorted (UID order, key order), whatever order the server
// answered in: records and their JSON follow that order. A missing one raises
// std::out_of_range, as a map's look-up does (the API reports it as a KeyError).
TEST(ImapDecode, ResultsAndItemsKeepTheirOrderWhateverTheAnswersOrder) {
    auto responses = parse_stream(
        "* 7 FETCH (UID 70 RFC822.SIZE 9 FLAGS () BODY[1]<0> {1}\r\nx)\r\n"
        "* 2 FETCH (UID 20 FLAGS (\\Seen))\r\n"
        "* 9 FETCH (UID 90 FLAGS ())\r\n"
        "* 5 FETCH (FLAGS (\\Deleted) UID 50)\r\n"
        "* 2 FETCH (UID 20 ENVELOPE NIL)\r\n");
    FetchResult r = decode_fetch_responses(responses);
    std::vector<std::uint64_t> uids;
    for (const auto& [uid, items] : r) uids.push_back(uid);
    EXPECT_EQ(uids, (std::vector<std::uint64_t>{20, 50, 70, 90}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.at(70)) keys.push_back(key);
    // The server sent four items; SEQ is the fifth, added while decoding.
    EXPECT_EQ(keys, (std::vector<std::string>{"BODY[1]<0>", "FLAGS", "RFC822.SIZE", "SEQ", "UID"}));
    // UID, SEQ, FLAGS and ENVELOPE.
    EXPECT_EQ(r.at(20).size(), 4u);  // the later response's item joined the first's
    EXPECT_TRUE(r.at(20).at("ENVELOPE").is_nil());

    EXPECT_THROW(r.at(60), std::out_of_range);
    EXPECT_THROW(r.at(20).at("BODYSTRUCTURE"), std::out_of_range);
    EXPECT_EQ(r.find(60), r.end());
    EXPECT_EQ(r.at(50).find("ENVELOPE"), r.at(50).end());
    EXPECT_EQ(r.erase(50), 1u);
    EXPECT_EQ(r.at(90).erase("FLAGS"), 1u);
    // UIDs 20, 70 and 90 remain of the four.
    EXPECT_EQ(r.size(), 3u);
    // With FLAGS gone, UID 90 keeps SEQ and UID.
    EXPECT_EQ(r.at(90).size(), 2u);
}

// These lines are well formed as IMAP syntax but have the wrong shape for their response name, so
// the parser accepts them and the decoder must refuse.
TEST(ImapDecode, MalformedResponsesAreProtocolErrors) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"fetch_odd_items", "* 1 FETCH (UID 1 FLAGS)\r\n"},
        {"fetch_not_a_list", "* 1 FETCH UID\r\n"},
        {"fetch_uid_not_a_number", "* 1 FETCH (UID x)\r\n"},
        {"fetch_item_name_not_atom", "* 1 FETCH (\"UID\" 1)\r\n"},
        {"list_too_short", "* LIST () \"/\"\r\n"},
        {"list_flags_not_list", "* LIST \\Noselect \"/\" x\r\n"},
        {"list_name_is_list", "* LIST () \"/\" (x)\r\n"},
        {"status_value_not_number", "* STATUS INBOX (UIDVALIDITY x)\r\n"},
        {"status_odd_items", "* STATUS INBOX (UIDVALIDITY)\r\n"},
        {"status_value_too_big", "* STATUS INBOX (UIDVALIDITY 18446744073709551615)\r\n"},
        {"search_with_atom", "* SEARCH 1 two 3\r\n"},
    };
    for (const auto& [name, input] : cases) {
        // Kept outside the throw check: a parser error here fails the test instead of passing for
        // the decoder's.
        Response r = parse_response(input);
        std::string kind = r.name();
        EXPECT_THROW(
            {
                if (kind == "FETCH")
                    decode_fetch(r);
                else if (kind == "LIST")
                    decode_list(r);
                else if (kind == "STATUS")
                    decode_status(r);
                else
                    decode_search(r);
            },
            ImapProtocolError)
            << name;
    }
}

// A plain SEARCH answer is read straight into integers; every other shape goes through
// the value reader. Both must give the same UIDs, whichever decode_search is called.
TEST(ImapDecode, SearchAnswersReadStraightOrAsValuesGiveTheSameUids) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::uint64_t> uids;
        bool straight;  // read into Response::numbers
    };
    const std::vector<Case> cases = {
        {"none", "* SEARCH\r\n", {}, true},
        {"plain", "* SEARCH 2 84 882\r\n", {2, 84, 882}, true},
        {"lower case, spaces doubled and trailing", "* search 7  8 \r\n", {7, 8}, true},
        {"bare line feed", "* SEARCH 5\n", {5}, true},
        {"largest", "* SEARCH 18446744073709551615\r\n", {18446744073709551615ull}, true},
        {"leading zeros", "* SEARCH 007\r\n", {7}, true},
        {"modseq after the numbers", "* SEARCH 4 9 (MODSEQ 917162500)\r\n", {4, 9}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = parse_response(c.input);
        EXPECT_EQ(r.name(), "SEARCH");
        // Tells which path was taken. A bare SEARCH has no numbers on either path, but its data
        // then holds just the response name, so a size of 1 also counts as read straight.
        EXPECT_EQ(!r.numbers.empty() || r.data.size() == 1, c.straight);
        EXPECT_EQ(decode_search(r), c.uids);
        // The moving call comes last because it may leave r without its contents.
        EXPECT_EQ(decode_search(std::move(r)), c.uids);
    }
    // Shapes the integers cannot hold fall back to values, and refuse as they did.
    for (const char* input : {"* SEARCH 1 two 3\r\n", "* SEARCH 18446744073709551616\r\n",
                              "* SEARCH 1x\r\n", "* SEARCH 1 (MODSEQ 2) 3\r\n"}) {
        SCOPED_TRACE(input);
        Response r = parse_response(input);
        // Numbers read before the odd part must not stay behind: for "1 two 3" the leading 1 has
        // to be among the values, not here.
        EXPECT_TRUE(r.numbers.empty());
        EXPECT_GT(r.data.size(), 1u);
        EXPECT_THROW(decode_search(r), ImapProtocolError);
    }
    // parse_response takes exactly one response, so bytes left over after it are an error.
    EXPECT_THROW(parse_response("* SEARCH 1 2\r\nextra"), ImapProtocolError);
}

// Covers the forms a name can take: atom, quoted string, literal, and a folder called 2024, which
// looks like a number but must come back as text. The literal's {8} counts the encoded "A &- B-C",
// which decodes to the seven characters "A & B-C". A NIL delimiter becomes an empty optional, not
// an empty string.
TEST(ImapDecode, ListEntries) {
    struct Case {
        std::string input;
        ListEntry expected;
    };
    const std::vector<Case> cases = {
        {"* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n",
         {{"\\HasNoChildren", "\\Sent"}, "/", "Sent"}},
        {"* LIST () \".\" \"INBOX.Entw&APw-rfe\"\r\n",
         {{},
          ".",
          "INBOX.Entw\xC3\xBC"
          "rfe"}},
        {"* LIST (\\Noselect) NIL \"\"\r\n", {{"\\Noselect"}, std::nullopt, ""}},
        {"* LIST () \"/\" {8}\r\nA &- B-C\r\n", {{}, "/", "A & B-C"}},
        // Not valid modified UTF-7 (raw UTF-8): kept as sent.
        {"* LIST () \"/\" \"Entw\xC3\xBC"
         "rfe\"\r\n",
         {{},
          "/",
          "Entw\xC3\xBC"
          "rfe"}},
        {"* LIST () \"/\" 2024\r\n", {{}, "/", "2024"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_list(parse_response(c.input)), c.expected) << c.input;
}

TEST(ImapDecode, StatusSearchAndCapabilitiesFromDovecot) {
    StatusResult s = decode_status(parse_stream(read_data_file("dovecot_status.txt")).at(0));
    EXPECT_EQ(s.mailbox, "INBOX");
    EXPECT_EQ(s.items.at("MESSAGES"), 30);
    EXPECT_EQ(s.items.at("UIDNEXT"), 31);
    EXPECT_GT(s.items.at("UIDVALIDITY"), 0);

    auto search = decode_search(parse_stream(read_data_file("dovecot_search.txt")).at(0));
    ASSERT_EQ(search.size(), 30u);
    EXPECT_EQ(search.front(), 1u);
    EXPECT_EQ(search.back(), 30u);
    EXPECT_TRUE(decode_search(parse_response("* SEARCH\r\n")).empty());
    // The MODSEQ list after the UIDs must not add 917162500 to the result.
    EXPECT_EQ(decode_search(parse_response("* SEARCH 4 9 (MODSEQ 917162500)\r\n")),
              (std::vector<std::uint64_t>{4, 9}));

    auto greeting = parse_stream(read_data_file("dovecot_greeting.txt")).at(0);
    auto pre = decode_capabilities(greeting);
    ASSERT_TRUE(pre);
    // The recorded greeting does not offer UNSELECT but the login reply does, which is why a list
    // taken before login cannot be kept.
    EXPECT_EQ(std::count(pre->begin(), pre->end(), "UNSELECT"), 0);
    auto login = parse_stream(read_data_file("dovecot_login.txt"));
    auto post = decode_capabilities(login.at(0));
    ASSERT_TRUE(post);
    for (const char* cap : {"IMAP4REV1", "UNSELECT", "UIDPLUS", "SPECIAL-USE", "LITERAL+"})
        EXPECT_EQ(std::count(post->begin(), post->end(), cap), 1) << cap;
    // A tagged OK without a capability list gives no value rather than an empty list, so a caller
    // can tell that it still has to ask.
    EXPECT_FALSE(decode_capabilities(login.at(1)).has_value());  // "a2 OK Logged in"
}

}  // namespace
}  // namespace orvelle::imap
