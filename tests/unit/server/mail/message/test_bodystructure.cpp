// BODYSTRUCTURE to parts map: captured Dovecot structures and hand-made ones.
#include <gtest/gtest.h>

#include "orvelle/server/mail/message.hpp"
#include "unit/server/mail/message/support.hpp"

namespace orvelle::mail {
namespace {

using testing::LogCapture;
using testing::structure;

// Takes a structure in its nested-list form, the one normalize_bodystructure returns, so callers
// normalise first. Passing a value straight from a FETCH response would test the wrong reader;
// that form goes to parse_fetched_bodystructure.
std::string parts_json(const imap::Value& s) {
    // Results are compared as text, so the order of keys and the lack of spaces count as well as
    // the values. The expected strings put the part entries first, then "attachments", then
    // "plain" and "html" in the order the two were found. A body kind that is absent has no key at
    // all, while an empty attachment list is still written as [].
    return dump_json(to_json(parse_bodystructure(s)));
}

// Expected maps are written compactly: PART(...) is one part description.
#define PART(type, subtype, enc, cid, size, extra)                           \
    "{\"type\":\"" type "\",\"subtype\":\"" subtype "\",\"encoding\":\"" enc \
    "\",\"content_id\":" cid ",\"size\":" #size extra "}"

// One row pairs a structure in IMAP syntax with the exact JSON text its parts map must give.
struct StructureCase {
    // Printed when the row fails, which is the only way to tell which row of the loop it was.
    const char* name;
    // Written as a raw string literal, which ends at the first closing bracket directly followed
    // by a double quote. The space IMAP puts between a list and the next quoted string therefore
    // has to stay, as in the one before "MIXED".
    const char* structure;
    // Built from adjacent literals that the compiler joins, with PART expanding to more of them.
    // PART turns its size argument into text with #size, so it must be given the number itself: a
    // variable there would put its name into the JSON.
    std::string expected;
};

// A lone part is numbered 1. Children of a multipart are numbered from 1 under their parent, and
// the multipart itself gets no entry. In "mixed: alternative then pdf" the outer children are 1
// and 2; child 1 is itself a multipart, so its texts become 1.1 and 1.2 and the PDF is 2, giving
// attachments ["2"], plain 1.1 and html 1.2.
TEST(ParseBodystructure, HandMadeStructures) {
    // The first text/plain and the first text/html become the bodies, even with an attachment
    // disposition, as the "lower-case parameter names" row shows. A later text of the same kind, a
    // calendar, an image or an enclosed message goes to attachments. An enclosed message is not
    // entered: the koi8-r part inside the RFC822 row appears nowhere in its result. In the
    // repeated-parameters row the last NAME is a list, so the part ends up with no name rather
    // than with the earlier a.txt.
    const std::vector<StructureCase> cases = {
        {"plain text, not multipart",
         R"(("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 12 1 NIL NIL NIL NIL))",
         R"({"1":)" PART("TEXT", "PLAIN", "7BIT", "null", 12,
                         R"(,"charset":"utf-8")") R"(,"attachments":[],"plain":"1"})"},
        {"alternative plain then html",
         R"((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1)("TEXT" "HTML" NIL NIL NIL "QUOTED-PRINTABLE" 2 1) "ALTERNATIVE"))",
         R"({"1":)" PART("TEXT", "PLAIN", "7BIT", "null", 1, "") R"(,"2":)" PART(
             "TEXT", "HTML", "QUOTED-PRINTABLE", "null", 2,
             "") R"(,"attachments":[],"plain":"1","html":"2"})"},
        {"alternative html then plain keeps the order found",
         R"((("text" "html" NIL NIL NIL "7bit" 2 1)("text" "plain" NIL NIL NIL "7bit" 1 1) "alternative"))",
         R"({"1":)" PART("text", "html", "7bit", "null", 2, "") R"(,"2":)" PART(
             "text", "plain", "7bit", "null", 1,
             "") R"(,"attachments":[],"html":"1","plain":"2"})"},
        {"mixed: alternative then pdf",
         R"(((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1)("TEXT" "HTML" NIL NIL NIL "7BIT" 2 1) "ALTERNATIVE")("APPLICATION" "PDF" ("NAME" "a.pdf") NIL NIL "BASE64" 3 NIL) "MIXED"))",
         R"({"1.1":)" PART("TEXT", "PLAIN", "7BIT", "null", 1, "") R"(,"1.2":)" PART(
             "TEXT", "HTML", "7BIT", "null", 2,
             "") R"(,"2":)" PART("APPLICATION", "PDF", "BASE64", "null", 3,
                                 R"(,"name":"a.pdf")") R"(,"attachments":["2"],"plain":"1.1","html":"1.2"})"},
        {"mixed: pdf then alternative",
         R"((("APPLICATION" "PDF" NIL NIL NIL "BASE64" 3 NIL)(("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1)("TEXT" "HTML" NIL NIL NIL "7BIT" 2 1) "ALTERNATIVE") "MIXED"))",
         R"({"1":)" PART("APPLICATION", "PDF", "BASE64", "null", 3, "") R"(,"2.1":)" PART(
             "TEXT", "PLAIN", "7BIT", "null", 1,
             "") R"(,"2.2":)" PART("TEXT", "HTML", "7BIT", "null", 2,
                                   "") R"(,"attachments":["1"],"plain":"2.1","html":"2.2"})"},
        {"second html and calendar are attachments",
         R"((("TEXT" "HTML" NIL NIL NIL "7BIT" 1 1)("TEXT" "CALENDAR" ("METHOD" "REQUEST") NIL NIL "7BIT" 2 1)("TEXT" "HTML" NIL NIL NIL "7BIT" 3 1) "MIXED"))",
         R"({"1":)" PART("TEXT", "HTML", "7BIT", "null", 1, "") R"(,"2":)" PART(
             "TEXT", "CALENDAR", "7BIT", "null", 2,
             "") R"(,"3":)" PART("TEXT", "HTML", "7BIT", "null", 3,
                                 "") R"(,"attachments":["2","3"],"html":"1"})"},
        {"message/rfc822 is one entry and an attachment",
         R"((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1)("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 50 (NIL "inner" NIL NIL NIL NIL NIL NIL NIL NIL) ("TEXT" "PLAIN" ("CHARSET" "koi8-r") NIL NIL "7BIT" 5 1) 4) "MIXED"))",
         R"({"1":)" PART("TEXT", "PLAIN", "7BIT", "null", 1, "") R"(,"2":)" PART(
             "MESSAGE", "RFC822", "7BIT", "null", 50, "") R"(,"attachments":["2"],"plain":"1"})"},
        {"FILENAME of the disposition wins over NAME",
         R"(("APPLICATION" "PDF" ("NAME" "old.pdf") NIL NIL "BASE64" 3 NIL ("ATTACHMENT" ("FILENAME" "new.pdf")) NIL NIL))",
         R"({"1":)" PART("APPLICATION", "PDF", "BASE64", "null", 3,
                         R"(,"name":"new.pdf")") R"(,"attachments":["1"]})"},
        {"lower-case parameter names",
         R"(("text" "plain" ("charset" "iso-8859-1" "name" "a.txt") NIL NIL "7bit" 3 1 NIL ("attachment" ("fileName" "b.txt")) NIL NIL))",
         R"({"1":)" PART(
             "text", "plain", "7bit", "null", 3,
             R"(,"charset":"iso-8859-1","name":"b.txt")") R"(,"attachments":[],"plain":"1"})"},
        {"inline disposition without parameters keeps NAME; content id loses its brackets",
         R"(("IMAGE" "PNG" ("NAME" "logo.png") "<<logo@x>>" NIL "BASE64" 3 NIL ("INLINE" NIL) NIL NIL))",
         R"({"1":)" PART("IMAGE", "PNG", "BASE64", "\"logo@x\"", 3,
                         R"(,"name":"logo.png")") R"(,"attachments":["1"]})"},
        {"empty attachment disposition falls back to inline",
         R"(("IMAGE" "PNG" NIL NIL NIL "BASE64" 3 NIL ("ATTACHMENT" NIL "INLINE" ("FILENAME" "i.png")) NIL NIL))",
         R"({"1":)" PART("IMAGE", "PNG", "BASE64", "null", 3,
                         R"(,"name":"i.png")") R"(,"attachments":["1"]})"},
        {"encoded-word names stay as written",
         R"(("IMAGE" "PNG" ("NAME" "=?utf-8?b?5YaZ55yfLnBuZw==?=") NIL NIL "BASE64" 3 NIL ("ATTACHMENT" ("FILENAME*" "utf-8''%E5")) NIL NIL))",
         R"({"1":)" PART("IMAGE", "PNG", "BASE64", "null", 3,
                         R"(,"name":"=?utf-8?b?5YaZ55yfLnBuZw==?=")") R"(,"attachments":["1"]})"},
        {"parameters of odd length whose last key is not a string",
         R"(("TEXT" "PLAIN" ("CHARSET" "utf-8" NIL) NIL NIL "7BIT" 3 1))",
         R"({"1":)" PART("TEXT", "PLAIN", "7BIT", "null", 3,
                         R"(,"charset":"utf-8")") R"(,"attachments":[],"plain":"1"})"},
        {"repeated parameters: the last wins whatever its case, and a list is no text",
         R"(("TEXT" "PLAIN" ("charset" "us-ascii" "CHARSET" "utf-8" "Name" "a.txt" "NAME" ("x" "y")) NIL NIL "7BIT" 3 1))",
         R"({"1":)" PART("TEXT", "PLAIN", "7BIT", "null", 3,
                         R"(,"charset":"utf-8")") R"(,"attachments":[],"plain":"1"})"},
        {"attachment disposition with no text key falls back to inline, whose last FILENAME wins",
         R"(("IMAGE" "PNG" NIL NIL NIL "BASE64" 3 NIL ("ATTACHMENT" (NIL "x") "INLINE" ("filename" "i.png" "FILENAME" "j.png")) NIL NIL))",
         R"({"1":)" PART("IMAGE", "PNG", "BASE64", "null", 3,
                         R"(,"name":"j.png")") R"(,"attachments":["1"]})"},
        {"empty media type reads as TEXT/PLAIN", R"(("" "" NIL NIL NIL "7BIT" 3 1))",
         R"({"1":)" PART("TEXT", "PLAIN", "7BIT", "null", 3,
                         "") R"(,"attachments":[],"plain":"1"})"},
    };
    // EXPECT_EQ does not stop the loop, so one run reports all the rows that differ. An exception
    // from structure() or the parser would end the test at that row instead.
    for (const auto& c : cases) EXPECT_EQ(parts_json(structure(c.structure)), c.expected) << c.name;
}

// One row names a message inside a capture file and the exact JSON text its parts map must give.
struct CapturedCase {
    // File name below the message directory of the test data; load_capture adds the path in front.
    const char* capture;
    // Key of the message in the decoded result. Rows look their message up by it, so their order
    // need not follow the capture.
    std::uint64_t uid;
    std::string expected;
};

// Real server output mixes letter case, and the map keeps it: uid 3 of the edge capture gives type
// "text" with subtype "PLAIN". In uid 9 there the first plain text is the body although it has a
// name, and the second, unnamed, is the attachment, so position decides and not the name. In uid 6
// the bodies are 2.1 and 2.2, and the attachments around them are listed in part order: 1, 3, 4,
// 5, 6.
TEST(ParseBodystructure, StructuresCapturedFromDovecot) {
    const std::vector<CapturedCase> cases = {
        {"dovecot_inbox_fetch.txt", 2,
         R"({"1":)" PART("text", "plain", "quoted-printable", "null", 456,
                         R"(,"charset":"utf-8")") R"(,"attachments":[],"plain":"1"})"},
        {"dovecot_inbox_fetch.txt", 1,
         R"({"1.1":)" PART("text", "plain", "quoted-printable", "null", 1314, R"(,"charset":"iso-8859-1")") R"(,"1.2":)" PART(
             "text", "html", "base64", "null", 1914,
             R"(,"charset":"utf-8")") R"(,"2":)" PART("text", "calendar", "base64", "null", 27358,
                                                      R"(,"charset":"utf-8","name":"invite.ics")") R"(,"3":)" PART("image",
                                                                                                                   "png",
                                                                                                                   "base64",
                                                                                                                   "null",
                                                                                                                   2834,
                                                                                                                   R"(,"name":"=?utf-8?b?5YaZ55yfLnBuZw==?=")") R"(,"attachments":["2","3"],"plain":"1.1","html":"1.2"})"},
        {"dovecot_inbox_fetch.txt", 5,
         R"({"1":)" PART("text", "plain", "8bit", "null", 2673, R"(,"charset":"utf-8")") R"(,"2.1":)" PART(
             "text", "html", "base64", "null", 3740,
             R"(,"charset":"utf-8")") R"(,"2.2":)" PART("image", "png", "base64",
                                                        "\"img4@example.test\"", 100,
                                                        R"(,"name":"logo.png")") R"(,"attachments":["2.2"],"plain":"1","html":"2.1"})"},
        {"dovecot_inbox_fetch.txt", 56,
         R"({"1":)" PART("text", "plain", "quoted-printable", "null", 2143, R"(,"charset":"utf-8")") R"(,"2":)" PART(
             "text", "calendar", "base64", "null", 198,
             R"(,"charset":"utf-8")") R"(,"attachments":["2"],"plain":"1"})"},
        {"dovecot_inbox_fetch.txt", 67,
         R"({"1":)" PART(
             "text", "plain", "7bit", "null", 2169,
             R"(,"charset":"us-ascii")") R"(,"2":)" PART("message", "rfc822", "7bit", "null", 1936,
                                                         "") R"(,"attachments":["2"],"plain":"1"})"},
        {"dovecot_inbox_fetch.txt", 191,
         R"({"1":)" PART(
             "text", "plain", "7bit", "null", 8,
             R"(,"charset":"us-ascii")") R"(,"2":)" PART("application", "octet-stream", "base64",
                                                         "null", 4,
                                                         "") R"(,"attachments":["2"],"plain":"1"})"},
        {"dovecot_edge_fetch.txt", 3,
         R"({"1":)" PART("text", "PLAIN", "7bit", "null", 24,
                         R"(,"charset":"us-ascii")") R"(,"attachments":[],"plain":"1"})"},
        {"dovecot_edge_fetch.txt", 6,
         R"({"1":)" PART("application", "pdf", "base64", "null",
                         358, R"(,"name":"report.pdf")") R"(,"2.1":)" PART("text", "plain",
                                                                           "7bit", "null", 11, R"(,"charset":"utf-8")") R"(,"2.2":)" PART("text",
                                                                                                                                          "html",
                                                                                                                                          "7bit",
                                                                                                                                          "null", 17, R"(,"charset":"utf-8")") R"(,"3":)" PART("image",
                                                                                                                                                                                               "png",
                                                                                                                                                                                               "7bit",
                                                                                                                                                                                               "\"logo@example.test\"", 12, R"(,"name":"logo.png")") R"(,"4":)" PART("text",
                                                                                                                                                                                                                                                                     "calendar",
                                                                                                                                                                                                                                                                     "7bit",
                                                                                                                                                                                                                                                                     "null",
                                                                                                                                                                                                                                                                     30, R"(,"charset":"utf-8")") R"(,"5":)" PART("text",
                                                                                                                                                                                                                                                                                                                  "html",
                                                                                                                                                                                                                                                                                                                  "7bit",
                                                                                                                                                                                                                                                                                                                  "null", 13,
                                                                                                                                                                                                                                                                                                                  R"(,"charset":"utf-8","name":"second.html")") R"(,"6":)" PART("message",
                                                                                                                                                                                                                                                                                                                                                                                "rfc822",
                                                                                                                                                                                                                                                                                                                                                                                "7bit",
                                                                                                                                                                                                                                                                                                                                                                                "null",
                                                                                                                                                                                                                                                                                                                                                                                80,
                                                                                                                                                                                                                                                                                                                                                                                "") R"(,"attachments":["1","3","4","5","6"],"plain":"2.1","html":"2.2"})"},
        {"dovecot_edge_fetch.txt", 9,
         R"({"1":)" PART("text", "plain", "7bit", "null", 21, R"(,"charset":"us-ascii","name":"first.txt")") R"(,"2":)" PART(
             "text", "plain", "7bit", "null", 13,
             R"(,"charset":"us-ascii")") R"(,"attachments":["2"],"plain":"1"})"},
    };
    for (const auto& c : cases) {
        // Read and parsed again for each row, also when rows share a file, so a row depends on
        // nothing an earlier one did.
        auto fetched = testing::load_capture(c.capture);
        // ASSERT leaves the whole test when the uid is not in the capture, so the lookup below
        // runs only for a uid that is there. A missing file reads as empty text and also ends up
        // here.
        ASSERT_TRUE(fetched.count(c.uid)) << c.capture << " uid " << c.uid;
        // The captured value is still in the form the server sent, which parts_json does not take.
        // Hand-made rows get this same step inside structure().
        auto s = imap::normalize_bodystructure(fetched.at(c.uid).at("BODYSTRUCTURE"));
        EXPECT_EQ(parts_json(s), c.expected) << c.capture << " uid " << c.uid;
    }
}

// Covers messages that have no written expectation in the table above, using properties that must
// hold whatever the structure is.
TEST(ParseBodystructure, EveryCapturedStructureParsesAndRoundTripsThroughJson) {
    for (const char* capture : {"dovecot_inbox_fetch.txt", "dovecot_edge_fetch.txt"}) {
        auto fetched = testing::load_capture(capture);
        // Without this check an empty capture would pass, as the loop below would not run once.
        ASSERT_GT(fetched.size(), 5u);
        for (const auto& [uid, items] : fetched) {
            // Reference value for the two comparisons below: the map read through the nested-list
            // form.
            PartsMap parts =
                parse_bodystructure(imap::normalize_bodystructure(items.at("BODYSTRUCTURE")));
            // Even a message with a single part has an entry, under number 1, so an empty map
            // means the reader lost the content.
            EXPECT_FALSE(parts.parts.empty()) << capture << " uid " << uid;
            // Goes through the JSON value and not its text, so it checks that to_json leaves out
            // nothing that PartsMap equality looks at. A new field that is compared but not
            // written would fail here.
            EXPECT_EQ(parts_map_from_json(to_json(parts)), parts) << capture << " uid " << uid;
            // Gets the item as the server sent it, with no normalising, and must arrive at the
            // same map.
            EXPECT_EQ(parse_fetched_bodystructure(items.at("BODYSTRUCTURE")), parts)
                << capture << " uid " << uid;
        }
    }
}

// The structure read as the server sent it gives what its nested-list form gives: the same
// map, or the same error and warning.
TEST(ParseBodystructure, StructureAsSentMatchesItsNestedListForm) {
    // No expected results are written here, since one reader is checked against the other. Some
    // rows parse and some raise, such as the one where FORMAT has no value. The first row is also
    // the innermost part of the deep structures below, so it has to stay a valid single part.
    const std::vector<std::string> texts = {
        R"(("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 3 1))",
        R"((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1)(("TEXT" "HTML" NIL NIL NIL "7BIT" 1 1)("IMAGE" "PNG" NIL "<a>" NIL "BASE64" 4) "RELATED") "MIXED" ("BOUNDARY" "x") NIL NIL))",
        // Lists after the subtype are extension data, not children.
        R"((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1) "MIXED" ("BOUNDARY" "x") ("INLINE" NIL)))",
        R"(("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 9 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) ("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1) 1))",
        R"(("TEXT" "PLAIN" ("CHARSET" "utf-8" "FORMAT") NIL NIL "7BIT" 3 1))",
        R"((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1)("TEXT" "PLAIN" NIL NIL NIL "7BIT") "MIXED"))",
        R"(((NIL "PLAIN" NIL NIL NIL "7BIT" 3) "MIXED"))",
        R"((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1)() "MIXED"))",
        R"(())",
        R"(NIL)",
        R"(((("X")) "MIXED"))",
    };
    std::vector<imap::Value> cases;
    // Each text holds one value, so the first one parsed is the whole structure.
    for (const auto& text : texts) cases.push_back(imap::parse_values(text).at(0));
    // Deeper than the response parser lets through, and deeper than the structure readers go.
    imap::Value deep = imap::parse_values(texts[0]).at(0);
    // Each turn wraps the structure in one more multipart with a single child. In this form the
    // children stand directly in front of the subtype; the nested-list form gathers them in a list
    // of their own first, as the deep nesting test at the end builds it.
    for (int levels = 1; levels <= 300; ++levels) {
        deep = imap::Value::make_list({deep, imap::Value::str("MIXED")});
        // Keeps the structure at two depths, 200 and 300 levels around the one text part.
        if (levels == 200 || levels == 300) cases.push_back(deep);
    }
    // Runs both readers on the same value, the nested-list one first, and compares result, error
    // text and warnings.
    for (const auto& sent : cases) {
        // Only a label for failure messages. It is cut to 200 characters because the deep
        // structures would otherwise fill the output.
        const std::string text = imap::format_value(sent).substr(0, 200);
        // Stays empty when the first reader raises, which is how the checks below tell an error
        // from a map.
        std::optional<PartsMap> expected;
        std::string expected_error;
        std::vector<std::string> expected_warnings;
        {
            // Lives in the inner block so that it is gone before the second capture starts.
            // Otherwise the warnings of the two readers could not be told apart.
            LogCapture logs(log::Level::WARNING);
            try {
                // Normalising is inside the try because an error raised in that step is part of
                // what the nested-list route gives.
                expected = parse_bodystructure(imap::normalize_bodystructure(sent));
            } catch (const Error& e) {
                expected_error = e.what();
            }
            expected_warnings = logs.messages("WARNING");
        }
        LogCapture logs(log::Level::WARNING);
        try {
            // A map never equals an empty optional, so this also fails when the first reader
            // raised and this one did not. The opposite mismatch is caught in the handler below.
            EXPECT_EQ(parse_fetched_bodystructure(sent), expected) << text;
        } catch (const Error& e) {
            EXPECT_FALSE(expected) << text;
            // Compares characters and not pointers, because expected_error is a std::string.
            EXPECT_EQ(e.what(), expected_error) << text;
        }
        // Checked after success as well as after an error, so a warning logged by just one of the
        // readers fails the row even when the maps agree.
        EXPECT_EQ(logs.messages("WARNING"), expected_warnings) << text;
    }
}

// A structure that cannot be read must raise an Error with an exact message and log one warning
// that repeats it.
TEST(ParseBodystructure, UnreadableStructuresWarnAndRaise) {
    struct Case {
        const char* name;
        // Already in nested-list form. The structure() calls run while the table is built, outside
        // the try below, so the errors expected here have to come from parse_bodystructure and not
        // from normalising.
        imap::Value value;
        const char* error;
    };
    // Positions in the messages count from 0: the "missing size" row has six elements, 0 to 5, and
    // the size would be number 6. A parameter list of odd length is an error when its last key is
    // text, as with FORMAT; the hand-made row whose list ends in NIL is accepted. The check also
    // reaches into values, so LEVEL fails although nothing reads X-OPTIONS.
    const std::vector<Case> cases = {
        {"three-entry parameter list",
         structure(R"(("TEXT" "PLAIN" ("CHARSET" "utf-8" "FORMAT") NIL NIL "7BIT" 3 1))"),
         "parameter list has no value for 'FORMAT'"},
        {"disposition parameters of odd length",
         structure(R"(("TEXT" "PLAIN" NIL NIL NIL "7BIT" 3 1 NIL ("ATTACHMENT" ("FILENAME"))))"),
         "parameter list has no value for 'FILENAME'"},
        {"nested parameter list of odd length, under a key nothing reads",
         structure(R"(("TEXT" "PLAIN" ("X-OPTIONS" ("MODE" "a" "LEVEL")) NIL NIL "7BIT" 3 1))"),
         "parameter list has no value for 'LEVEL'"},
        {"missing size", structure(R"(("TEXT" "PLAIN" NIL NIL NIL "7BIT"))"),
         "bodystructure has no element at position 6"},
        {"NIL media type", structure(R"((NIL "PLAIN" NIL NIL NIL "7BIT" 3))"),
         "bodystructure element 0 is not text"},
        {"child that is not a list",
         imap::Value::make_list({imap::Value::make_list({imap::Value::str("x")})}),
         "bodystructure part is not a list"},
    };
    for (const auto& c : cases) {
        // A new capture for each row, so the count of one below covers this row alone.
        LogCapture logs(log::Level::WARNING);
        try {
            parse_bodystructure(c.value);
            // Reached only if nothing was thrown; without it a structure that parsed by mistake
            // would pass unnoticed.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
            auto warnings = logs.messages("WARNING");
            // Has to come before warnings[0], which must not be read from an empty list. ASSERT
            // leaves the test here, so the later rows are not run.
            ASSERT_EQ(warnings.size(), 1u) << c.name;
            // rfind with position 0 can match only at the start, so a result of 0 means the
            // warning begins with this text. What follows "(struct=(" is the structure itself and
            // is left unchecked.
            EXPECT_EQ(
                warnings[0].rfind(
                    std::string("Could not parse bodystructure: ") + c.error + " (struct=(", 0),
                0u)
                << warnings[0];
        }
    }
}

// Fixes both sides of the depth limit: 100 levels must still parse with the right part number, and
// 400 must raise an error.
TEST(ParseBodystructure, DeepNestingFailsInsteadOfExhaustingTheStack) {
    imap::Value leaf = structure(R"(("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1))");
    imap::Value v = leaf;
    // Each turn adds one multipart in nested-list form: a list of children, here just one,
    // followed by the subtype.
    for (int i = 0; i < 100; ++i)
        v = imap::Value::make_list({imap::Value::make_list({v}), imap::Value::str("MIXED")});
    // Expected number of the innermost part, one component for each multipart around it. One level
    // gives "1", two give "1.1", and 100 give a hundred ones joined by 99 dots, which is why the
    // loop starts at 1.
    std::string number = "1";
    for (int i = 1; i < 100; ++i) number += ".1";
    EXPECT_EQ(parse_bodystructure(v).plain, number);
    // Continues from the 100 levels already built, so the structure ends up 400 deep.
    for (int i = 0; i < 300; ++i)
        v = imap::Value::make_list({imap::Value::make_list({v}), imap::Value::str("MIXED")});
    // Takes the warning that a failed parse logs; its text is not checked here.
    LogCapture logs(log::Level::WARNING);
    // Asks for ValueError in particular, where the tests above accept any Error.
    EXPECT_THROW(parse_bodystructure(v), ValueError);
}

}  // namespace
}  // namespace orvelle::mail
