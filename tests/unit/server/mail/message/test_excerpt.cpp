// The excerpt shown in message lists.
#include <gtest/gtest.h>

#include "orvelle/server/mail/message.hpp"
#include "unit/server/mail/message/support.hpp"

namespace orvelle::mail {
namespace {

// Each body goes in without an encoding description, so the cases test only the filtering of lines
// and tags. A body with nothing left after filtering gives std::nullopt, not an empty string.
TEST(ExtractExcerpt, LineRules) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> excerpt;
    };
    // In the first case the blank, boundary and header lines go and the second "Hello" is dropped
    // as a repeat, which leaves "Hello\nSecond line". A tag that crosses an LF leaves its ">"
    // behind, so "a <b\nc> d" gives "a > d", while a tag that crosses a lone CR goes whole and
    // both spaces around it stay. Some literals are split after a hex escape because a following
    // letter such as d would be read as another hex digit.
    const std::vector<Case> cases = {
        {"MIME lines and duplicates",
         "Hello\n\n--boundary\nContent-Type: text/plain\nHello\nSecond line", "Hello\nSecond line"},
        {"lower-case part header stays",
         "content-type: text/plain\nContent-Disposition: inline\nContent-:x",
         "content-type: text/plain\nContent-:x"},
        {"comment and signature lines go", "# heading\n-- \nSignature\n- item", "Signature"},
        {"white space is stripped, Unicode included",
         "  \t padded \xC2\xA0\r\n\xE3\x80\x80wide\xE2\x80\x83", "padded\nwide"},
        {"every line break kind",
         "a\rb\r\nc\x0B"
         "d\x0C"
         "e\x1C"
         "f\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i",
         "a\nb\nc\nd\ne\nf\ng\nh\ni"},
        {"breaks after long runs of non-Latin text, a dash inside one",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80 \xE2\x80"
         "\x94 \xD1\x8D\xD1\x82\xD0\xBE \xD0\xB4\xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBD\xD0\xB0\xD1"
         "\x8F \xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB0\x0A\xD0\xB2\xD1\x82\xD0\xBE"
         "\xD1\x80\xD0\xB0\xD1\x8F\xE2\x80\xA8\xD1\x82\xD1\x80\xD0\xB5\xD1\x82\xD1\x8C\xD1\x8F"
         "\xC2\x85\xD1\x87\xD0\xB5\xD1\x82\xD0\xB2\xD1\x91\xD1\x80\xD1\x82\xD0\xB0\xD1\x8F\x09"
         "\xD0\xBA\xD0\xBE\xD0\xBD\xD0\xB5\xD1\x86",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80 \xE2\x80"
         "\x94 \xD1\x8D\xD1\x82\xD0\xBE \xD0\xB4\xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBD\xD0\xB0\xD1"
         "\x8F \xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB0\x0A\xD0\xB2\xD1\x82\xD0\xBE"
         "\xD1\x80\xD0\xB0\xD1\x8F\x0A\xD1\x82\xD1\x80\xD0\xB5\xD1\x82\xD1\x8C\xD1\x8F\x0A\xD1"
         "\x87\xD0\xB5\xD1\x82\xD0\xB2\xD1\x91\xD1\x80\xD1\x82\xD0\xB0\xD1\x8F\x09\xD0\xBA\xD0"
         "\xBE\xD0\xBD\xD0\xB5\xD1\x86"},
        {"blank body", " \r\n\t\r\n", std::nullopt},
        {"empty body", "", std::nullopt},
        {"style removes the rest of the text",
         "<html><head><style>p{font-family:Arial}</style></head><body><p>only "
         "text</p></body></html>",
         std::nullopt},
        {"text before style survives", "<p>before</p><style>x{}</style><p>after</p>", "before"},
        {"upper-case style is only a tag", "<STYLE>p{}</STYLE>text", "p{}text"},
        {"tags on one line go", "<p>Hello <b>World</b></p>", "Hello World"},
        {"an open tag eats to the next >", "a <b\nc> d", "a > d"},
        {"a tag spanning a lone CR is still one line's tag", "x <b\ry> z", "x  z"},
        {"an unclosed < eats to the end", "text <unclosed\nmore lines", "text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_excerpt(c.body, std::nullopt), c.excerpt) << c.name;
}

TEST(ExtractExcerpt, DecodesWithTheDescription) {
    // The "=" before the line break is a soft break, so the two lines become one, and byte E0 in
    // iso-8859-1 turns into the UTF-8 pair C3 A0.
    EXPECT_EQ(extract_excerpt("Bonjour =E0 tous,=\r\n voil=E0\r\n",
                              BodyEncoding{"quoted-printable", "iso-8859-1"}),
              "Bonjour \xC3\xA0 tous, voil\xC3\xA0");
    // The padding "=" ends the base64 data, so the second line adds nothing to "Hello".
    EXPECT_EQ(extract_excerpt("SGVsbG8=\r\nV29y", BodyEncoding{"base64", std::nullopt}), "Hello");
    // Without a description the body is read as UTF-8, where a lone E9 is invalid and becomes
    // U+FFFD (EF BF BD).
    EXPECT_EQ(extract_excerpt("caf\xE9", std::nullopt), "caf\xEF\xBF\xBD");
}

TEST(ExtractExcerpt, FailuresWarnAndGiveNull) {
    struct Case {
        const char* name;
        std::string body;
        BodyEncoding description;
        std::string warning;
    };
    // The warning shows the body with its non-ASCII bytes escaped, and its meta leaves out a
    // charset that is not set. "A" is one data character, one more than a multiple of 4, which
    // cannot make up even a single byte.
    const std::vector<Case> cases = {
        {"unknown charset",
         "caf\xE9",
         {"7bit", "x-unknown"},
         "Could not extract excerpt: unknown encoding: x-unknown (data='caf\\xe9', "
         "meta={\"encoding\":\"7bit\",\"charset\":\"x-unknown\"})"},
        {"base64 with nothing decodable",
         "A",
         {"base64", std::nullopt},
         "Could not extract excerpt: Invalid base64-encoded string: number of data characters (1) "
         "cannot be 1 more "
         "than a multiple of 4 (data='A', meta={\"encoding\":\"base64\"})"},
    };
    for (const auto& c : cases) {
        // The capture is made anew for each case and before the call, so the list compared below
        // must hold exactly that case's one warning.
        testing::LogCapture logs(log::Level::WARNING);
        EXPECT_EQ(extract_excerpt(c.body, c.description), std::nullopt) << c.name;
        EXPECT_EQ(logs.messages("WARNING"), std::vector<std::string>{c.warning}) << c.name;
    }
}

TEST(ExtractExcerpt, LongInputsStayCheap) {
    // Pathological shapes for the patterns: many opening brackets, many style tags.
    std::string brackets(200'000, '<');
    EXPECT_EQ(extract_excerpt(brackets, std::nullopt), std::nullopt);
    std::string styles;
    for (int i = 0; i < 20'000; ++i) styles += "<style";
    EXPECT_EQ(extract_excerpt(styles, std::nullopt), std::nullopt);
    // The number runs modulo 50, so 2,000 lines hold only 50 distinct texts.
    std::string lines;
    for (int i = 0; i < 2'000; ++i) lines += "line " + std::to_string(i % 50) + "\n";
    auto excerpt = extract_excerpt(lines, std::nullopt);
    // The assertion stops the test here on an empty result, because the next line dereferences it.
    // Fifty lines joined by LF have 49 breaks and none at the end.
    ASSERT_TRUE(excerpt);
    EXPECT_EQ(std::count(excerpt->begin(), excerpt->end(), '\n'), 49);
}

}  // namespace
}  // namespace orvelle::mail
