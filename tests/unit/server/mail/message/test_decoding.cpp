// Body and header decoding: transfer encodings, charsets, encoded words, header blocks and
// Markdown.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include "orvelle/platform/mime/charset.hpp"
#include "orvelle/platform/mime/transfer.hpp"
#include "orvelle/server/mail/message.hpp"
#include "unit/server/mail/message/support.hpp"

namespace orvelle::mail {
namespace {

// Builds the description that decode_string takes. Leaving the charset out means that none was
// declared, which is a different case from naming one: see WithoutDescriptionOrCharset.
BodyEncoding enc(const char* encoding, std::optional<std::string> charset = std::nullopt) {
    return BodyEncoding{encoding, std::move(charset)};
}

TEST(DecodeString, QuotedPrintable) {
    struct Case {
        std::string in, out;
    };
    // An "=" that does not start two hex digits or a soft break is kept as text. In "x==41" the
    // first "=" is followed by "=4", so it stays, and the second one starts "=41", which gives
    // "x=A".
    const std::vector<Case> cases = {
        {"caf=C3=A9", "caf\xC3\xA9"},
        {"lower =c3=a9 hex", "lower \xC3\xA9 hex"},
        {"soft=\r\nbreak", "softbreak"},
        {"soft=\nbreak", "softbreak"},
        {"hard\r\nbreak", "hard\r\nbreak"},
        {"not hex =ZZ stays", "not hex =ZZ stays"},
        {"a lone = stays", "a lone = stays"},
        {"x==41", "x=A"},
        {"cut at the end =4", "cut at the end =4"},
        {"soft break at the very end=", "soft break at the very end"},
        {"=00null", std::string("\0null", 5)},
        // Runs of sixteen and more bytes around an "=" at the edges of a run's blocks.
        {"0123456789abcde=41", "0123456789abcdeA"},
        {"0123456789abcdef=\r\n0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {"0123456789abcdef0123=41 tail", "0123456789abcdef0123A tail"},
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
    };
    // With no charset and false as the last argument the result is the bare decoded bytes, so
    // these rows test the transfer encoding alone. The mixed-case name shows that the encoding is
    // matched without regard to case.
    for (const auto& c : cases)
        EXPECT_EQ(decode_string(c.in, enc("Quoted-Printable"), false), c.out) << c.in;
}

TEST(DecodeString, Base64) {
    struct Case {
        std::string in, out;
    };
    // The data is first read as one piece and then, if that fails, line by line. "QUJDR\nREVG" has
    // nine data characters, one more than a multiple of 4, so it fails as a whole; its first line
    // fails alone with five, and "REVG" gives "DEF". Salvaged lines are joined by LF, while a
    // successful whole reading adds none.
    const std::vector<Case> cases = {
        {"R3LDvMOfZQ==",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"R3LD\r\nvMOf\r\nZQ==",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"R3L*Dv!MOf ZQ==",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"", ""},
        // Padding ends the data.
        {"SGk=ignored after padding", "Hi"},
        {"SGVsbG8=\r\nV29ybGQ=", "Hello"},
        // Complete lines followed by a cut-off one: the complete lines, joined by LF.
        {"SGVsbG8g\r\nV29y\r\nbGQ", "Hello \nWor"},
        {"SGVsbG8g\r\n!!!\r\nV29y\r\nbGQ", "Hello \n\nWor"},
        // Whole lines only: one reading, without LFs between the lines.
        {"QUJD\nREVG\r\n  \t", "ABCDEF"},
        // Padding in a line before the last ends the data there.
        {"QUJD\nQUI=\nREVG", "ABCAB"},
        {"QUJD\nQUI=\nREV", "ABCAB"},
        // A cut line before the last: the lines that decode by themselves.
        {"QUJDR\nREVG", "DEF"},
        {"Q\nQUJD", "ABC"},
        {"QUJD\nR\nREVG\nR0", "ABC\nDEF"},
        // A line with nothing to decode is still a line.
        {"----\nQUJD\nQ", "\nABC"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_string(c.in, enc("BASE64"), false), c.out) << c.in;
}

// Models a body of which the first 1024 bytes were fetched. A full line takes 76 characters and
// CRLF, 78 bytes, so 13 lines (1014 bytes) fit and 10 characters of the next line are left over.
// The expected result is the 13 complete chunks.
TEST(DecodeString, Base64CutAfter1024BytesKeepsItsCompleteLines) {
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "Zeile mit Umlauten \xC3\xA4\xC3\xB6\xC3\xBC " + std::to_string(i) + "\n";
    // Encode as a mailer does: 76 characters (57 bytes) a line.
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded, expected;
    for (std::size_t at = 0; at < text.size(); at += 57) {
        std::string chunk = text.substr(at, 57), line;
        for (std::size_t i = 0; i < chunk.size(); i += 3) {
            // The cast to unsigned char matters for the umlauts: where char is signed, a byte such
            // as 0xC3 would be sign-extended and set the upper bits of the group.
            std::uint32_t n = static_cast<unsigned char>(chunk[i]) << 16;
            if (i + 1 < chunk.size()) n |= static_cast<unsigned char>(chunk[i + 1]) << 8;
            if (i + 2 < chunk.size()) n |= static_cast<unsigned char>(chunk[i + 2]);
            line += alphabet[(n >> 18) & 63];
            line += alphabet[(n >> 12) & 63];
            // A group that lacks its second or third byte is filled up with "=". The text is 1150
            // bytes long, so the last chunk has 10 bytes and its final group holds one byte and
            // ends in "==".
            line += i + 1 < chunk.size() ? alphabet[(n >> 6) & 63] : '=';
            line += i + 2 < chunk.size() ? alphabet[n & 63] : '=';
        }
        // Counts a line as complete when its CRLF fits into the window too. The 13th line ends at
        // 1014 and is kept; the 14th would end at 1092 and is not.
        if (encoded.size() + line.size() + 2 <= 1024) {
            // The separator goes between chunks, not after the last one, which is how the salvaged
            // lines are joined.
            if (!expected.empty()) expected += '\n';
            expected += chunk;
        }
        encoded += line + "\r\n";
    }
    std::string window = encoded.substr(0, 1024);
    // Makes sure that the window cannot be read as a whole. If the cut happened to fall on a group
    // boundary, the next check would pass without testing the salvage of lines.
    ASSERT_THROW(mime::decode_base64(window), mime::Base64Error);
    // Compared as bytes, since a chunk of 57 bytes may end inside an umlaut and the LF added there
    // would split the character.
    EXPECT_EQ(decode_string(window, enc("base64"), false), expected);
    EXPECT_EQ(decode_string(encoded, enc("base64")), text);
}

TEST(DecodeString, Base64WithNothingDecodableRaisesTheFirstError) {
    struct Case {
        std::string in, error;
    };
    // The counts in the messages cover data characters alone. "QQ Q" has three of them because the
    // blank is ignored, so it lacks padding; one or five characters leave a single one over, which
    // cannot form a byte.
    const std::vector<Case> cases = {
        {"A",
         "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a "
         "multiple of 4"},
        {"QQ Q", "Incorrect padding"},
        {"QUJDQ",
         "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a "
         "multiple of 4"},
    };
    for (const auto& c : cases) {
        try {
            // Nothing here can be salvaged, so the error of the reading as a whole has to reach
            // the caller instead of an empty string.
            decode_string(c.in, enc("base64"));
            ADD_FAILURE() << c.in << ": no error";
        } catch (const mime::Base64Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.in;
        }
    }
    // One decodable piece is enough to salvage the data.
    EXPECT_EQ(decode_string("QUJD\nQQ", enc("base64")), "ABC");
}

TEST(DecodeString, Charsets) {
    struct Case {
        std::string bytes, charset, text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // The number of U+FFFD follows the longest valid start of a sequence. E2 82 could still become
    // a character and gives one mark when cut. ED A0 cannot start one, so ED A0 80 gives three,
    // and so does E0 80 80. In E1 80 "a" the two bytes give one mark and the "a" survives.
    const std::vector<Case> cases = {
        {"ok\xFFok", "UTF-8", "ok" + fffd + "ok"},
        {"cut \xE2\x82", "utf-8", "cut " + fffd},
        {"surrogate \xED\xA0\x80", "utf8", "surrogate " + fffd + fffd + fffd},
        // Long ASCII runs around the bad bytes: they are skipped a word at a time.
        {"0123456789abcdef\xFF", "utf-8", "0123456789abcdef" + fffd},
        {"01234567\xC3\xA9 89abcdef ghijklm\xE2\x82", "utf-8",
         "01234567\xC3\xA9 89abcdef ghijklm" + fffd},
        // Two- and three-byte sequences next to the forms that look like them and are not.
        {"\xD0\x9F\xE4\xB8\xAD\xEF\xBF\xBD", "utf-8", "\xD0\x9F\xE4\xB8\xAD\xEF\xBF\xBD"},
        {"\xE0\x80\x80 \xC1\x81 \xE1\x80"
         "a x\xC2",
         "utf-8", fffd + fffd + fffd + " " + fffd + fffd + " " + fffd + "a x" + fffd},
        {"caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
        {"\x80 in latin-1 is the euro sign", "ISO-8859-1",
         "\xE2\x82\xAC in latin-1 is the euro sign"},
        {"\x93quoted\x94 \x80", "windows-1252", "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x82\xAC"},
        {"\x81 undefined in windows-1252", "cp1252", "\xC2\x81 undefined in windows-1252"},
        {"\xF0\xD2\xC9\xD7\xC5\xD4", "koi8-r", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"\xBE\xB9 \xE8\xE1", "iso-8859-2", "\xC5\xBE\xC5\xA1 \xC4\x8D\xC3\xA1"},
        {"\xCF\xF0\xE8 \x98", "windows-1251", "\xD0\x9F\xD1\x80\xD0\xB8 " + fffd},
        // Bytes a single-byte charset leaves undefined, between defined ones and at the end.
        {"a\xA5"
         "b\xBE",
         "iso-8859-3", "a" + fffd + "b" + fffd},
        {"\x1B$B$*CN$i$;\x1B(B", "ISO-2022-JP", "\xE3\x81\x8A\xE7\x9F\xA5\xE3\x82\x89\xE3\x81\x9B"},
        {"\x86\xB4 \xBB\xB6\xD3\xAD", "gb2312", "\xE5\x96\x86 \xE6\xAC\xA2\xE8\xBF\x8E"},
        {"\xC7\xD1\xB1\xB9", "ks_c_5601-1987", "\xED\x95\x9C\xEA\xB5\xAD"},
        // Double-byte text is read pair by pair through a table, except where a sequence is
        // not ASCII or a pair: a GB18030 four-byte character, a cut pair, a byte no pair
        // starts with. The whole text then goes through the converter.
        {"\xB0\xA1\xB0\xA1\xB0\xA1\xB0\xA1\xB0\xA1\xB0\xA1\xB0\xA1\xB0\xA1 an ASCII run of "
         "twenty-four \xD6\xD0",
         "gbk",
         "\xE5\x95\x8A\xE5\x95\x8A\xE5\x95\x8A\xE5\x95\x8A\xE5\x95\x8A\xE5\x95\x8A\xE5\x95\x8A\xE5"
         "\x95\x8A"
         " an ASCII run of twenty-four \xE4\xB8\xAD"},
        {"a\x81\x30\x81\x30"
         "b\xB0\xA1",
         "gb2312",
         "a\xC2\x80"
         "b\xE5\x95\x8A"},
        {"\xB0\xA1 cut \xB0", "gb2312", "\xE5\x95\x8A cut " + fffd},
        {"\xB0\xA1\xFF\xB0\xA1", "gb2312", "\xE5\x95\x8A" + fffd + "\xE5\x95\x8A"},
        {"\xC7\xD1 ok \xC7", "euc-kr", "\xED\x95\x9C ok " + fffd},
        // ISO-2022-JP is read the same way between "ESC $ B" and "ESC ( B"; other escapes, a
        // cut pair and bytes outside the pairs' range take the converter's path.
        {"a\x1B$B$*\x1B(B b\x1B$B$*CN\x1B(B\r\n", "iso-2022-jp",
         "a\xE3\x81\x8A b\xE3\x81\x8A\xE7\x9F\xA5\r\n"},
        {"\x1B(J\\~\x1B(B\\~", "iso-2022-jp", "\xC2\xA5\xE2\x80\xBE\\~"},
        {"\x1B$@$*\x1B(B", "iso-2022-jp", "\xE3\x81\x8A"},
        {"\x1B$B$*C\x1B(B", "iso-2022-jp", "\xE3\x81\x8A" + fffd},
        {"\x1B$B$*\n", "iso-2022-jp", "\xE3\x81\x8A\n"},
        {"caf\xE9", "iso-2022-jp", "caf" + fffd},
        {"\x93\xFA\x96\x7B and a cut \x93", "shift_jis",
         "\xE6\x97\xA5\xE6\x9C\xAC and a cut " + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_string(c.bytes, enc("8bit", c.charset)), c.text)
            << c.charset << ": " << c.bytes;
        // When a charset is named, the last argument makes no difference: the text is converted to
        // UTF-8 either way.
        EXPECT_EQ(decode_string(c.bytes, enc("8bit", c.charset), false), c.text) << c.charset;
    }
}

// ASCII is read in blocks of sixteen and then eight bytes: a byte above 0x7F at the edges of
// those blocks, or at the very end, is read as it is anywhere else.
TEST(DecodeString, NonAsciiAtTheEdgesOfAsciiBlocks) {
    const std::string fffd = "\xEF\xBF\xBD";
    for (std::size_t at : {0, 1, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33}) {
        // The tail is empty when the position is 0 or 15, which puts the tested bytes at the very
        // end of the input. For the other positions 20 letters follow, enough to enter another
        // block of sixteen.
        const std::string before(at, 'a'), after(at % 5 ? 20 : 0, 'b');
        SCOPED_TRACE(at);
        EXPECT_EQ(decode_string(before + "\xFF" + after, enc("8bit", "utf-8")),
                  before + fffd + after);
        EXPECT_EQ(decode_string(before + "\xC3\xA9" + after, enc("8bit", "utf-8")),
                  before + "\xC3\xA9" + after);
        // E2 82 wants one more continuation byte. Both an ASCII letter and the end of the input
        // break it off, and either way the two bytes become one U+FFFD and the letter is kept.
        EXPECT_EQ(decode_string(before + "\xE2\x82" + after, enc("8bit", "utf-8")),
                  before + fffd + after);
        EXPECT_EQ(decode_string(before + "\xE9" + after, enc("8bit", "windows-1252")),
                  before + "\xC3\xA9" + after);
        // Without a description the bytes are read as UTF-8, where E9 opens a three-byte sequence
        // that does not go on here.
        EXPECT_EQ(decode_string(before + "\xE9" + after), before + fffd + after);
        // The same after a run of non-Latin characters, read without looking for ASCII.
        std::string run;
        // Mixes characters of three and two bytes, in the pattern 3, 2, 2, so that the run ends at
        // varying offsets. Seven characters, for example, take 17 bytes.
        for (std::size_t i = 0; i < at; ++i) run += i % 3 ? "\xD0\xB6" : "\xE2\x82\xAC";
        EXPECT_EQ(decode_string(run + "\xFF" + after, enc("8bit", "utf-8")), run + fffd + after);
        EXPECT_EQ(decode_string(run + "\xE2\x82" + after, enc("8bit", "utf-8")),
                  run + fffd + after);
        EXPECT_EQ(decode_string(run + "\xC3\xA9" + after, enc("8bit", "utf-8")),
                  run + "\xC3\xA9" + after);
    }
}

// Single-byte charsets read through a table; every byte must come out as the iconv converter
// gives it, one at a time, with U+FFFD for the bytes it refuses (and the first of them
// raising in strict mode).
TEST(DecodeString, SingleByteCharsetsMatchTheirConverter) {
    std::string all;
    // Puts each byte value at the index equal to itself, so the position reported in a strict
    // error is the value of the refused byte.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (const char* charset :
         {"ISO-8859-2", "iso-8859-3", "ISO-8859-5", "ISO-8859-6", "ISO-8859-7", "ISO-8859-8",
          "ISO-8859-11", "ISO-8859-15", "KOI8-R", "koi8-u", "windows-1250", "WINDOWS-1251",
          "windows-1253", "windows-1254", "windows-1256", "windows-1257", "cp1251"}) {
        iconv_t cd = iconv_open("UTF-8", charset);
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
        std::string expected;
        std::optional<std::size_t> first_refused;
        // Bytes go through the converter one at a time, with pointers and counts set up afresh,
        // because iconv advances them and stops at the first byte it refuses. Feeding it the whole
        // string would give no reference for the bytes after that one.
        for (int b = 0; b < 256; ++b) {
            char in_byte = static_cast<char>(b), buffer[8];
            char* in = &in_byte;
            char* o = buffer;
            std::size_t in_left = 1, o_left = sizeof buffer;
            if (iconv(cd, &in, &in_left, &o, &o_left) == static_cast<std::size_t>(-1)) {
                expected += "\xEF\xBF\xBD";
                // Keeps the lowest refused value, which is where strict decoding of the whole
                // string must stop.
                if (!first_refused) first_refused = b;
            } else {
                // iconv lowers o_left by what it writes, so the difference from the buffer size is
                // the length of the character.
                expected.append(buffer, sizeof buffer - o_left);
            }
        }
        iconv_close(cd);
        EXPECT_EQ(mime::decode_charset(all, charset), expected) << charset;
        EXPECT_EQ(decode_string(all, enc("8bit", charset)), expected) << charset;
        // The message quotes the charset as the caller spelled it and gives the byte in hex and
        // the position in decimal: if 0xA5 is the first refused byte, it reads "byte 0xa5 in
        // position 165". A charset that refuses nothing must give the same text in strict mode.
        if (first_refused) {
            try {
                mime::decode_charset_strict(all, charset);
                ADD_FAILURE() << charset << ": no error";
            } catch (const mime::CharsetDecodeError& e) {
                EXPECT_EQ(std::string(e.what()),
                          fmt::format("'{}' codec can't decode byte 0x{:02x} in position {}",
                                      charset, *first_refused, *first_refused));
            }
        } else {
            EXPECT_EQ(mime::decode_charset_strict(all, charset), expected) << charset;
        }
    }
}

// `bytes` converted whole by `cd` into `out`; false when the converter stops before the end.
bool convert_whole(iconv_t cd, const std::string& bytes, std::string& out) {
    // Null arguments put the descriptor back into its initial state. It is reused for many
    // strings, and one that ended after "ESC $ B", or failed halfway, would otherwise make the
    // next string start in the wrong mode.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // iconv takes a pointer to non-const char but does not write to the input, so the cast leaves
    // the caller's string unchanged.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    // Four output bytes for each input byte leave room for the longest UTF-8 character, so a false
    // result points to the input and not to a full buffer. The extra 16 keep the buffer usable for
    // empty input.
    std::string buffer(bytes.size() * 4 + 16, '\0');
    char* o = buffer.data();
    std::size_t o_left = buffer.size();
    // A cut sequence at the end makes iconv return -1 as well, so a lone lead byte or half a pair
    // counts as a failure.
    const bool ok =
        iconv(cd, &in, &in_left, &o, &o_left) != static_cast<std::size_t>(-1) && in_left == 0;
    out.assign(buffer.data(), buffer.size() - o_left);
    return ok;
}

// Double-byte charsets read pair by pair through a table learnt from the converter: text
// of ASCII and every pair the converter takes alone must come out as the converter gives
// it for the whole text, when the pairs are first met and when they are known.
TEST(DecodeString, DoubleByteCharsetsMatchTheirConverter) {
    for (const char* charset : {"gb2312", "GB18030", "ks_c_5601-1987", "cp949"}) {
        // The reference converter is opened under the name that the decoder's own alias lookup
        // gives, so an alias such as "ks_c_5601-1987" is compared with the charset it stands for.
        iconv_t cd = iconv_open("UTF-8", mime::canonical_charset(charset).c_str());
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
        auto convert = [&](const std::string& bytes, std::string& out) {
            return convert_whole(cd, bytes, out);
        };
        for (int lead = 0x81; lead <= 0xFE; ++lead) {
            std::string text, converted;
            for (int trail = 0; trail <= 0xFF; ++trail) {
                const std::string pair = {static_cast<char>(lead), static_cast<char>(trail)};
                // A pair that the converter does not take alone is left out, for example 81 30,
                // which merely begins a four-byte GB18030 character. After accepted pairs whose
                // trail byte is a multiple of 3 comes "ab", so the text switches between pairs and
                // ASCII many times.
                if (convert(pair, converted)) text += pair + (trail % 3 ? "" : "ab");
            }
            std::string expected;
            ASSERT_TRUE(convert(text, expected)) << charset << " lead " << lead;
            EXPECT_EQ(mime::decode_charset(text, charset), expected) << charset << " lead " << lead;
            // The text holds nothing but input that the converter accepted, so strict mode must
            // give the same result without raising. By now the pairs have been met in the call
            // before.
            EXPECT_EQ(mime::decode_charset_strict(text, charset), expected)
                << charset << " lead " << lead;
        }
        iconv_close(cd);
    }
}

// ISO-2022-JP's JIS X 0208 pairs go through a table in the same way.
TEST(DecodeString, Iso2022JpMatchesItsConverter) {
    iconv_t cd = iconv_open("UTF-8", "ISO-2022-JP");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    auto convert = [&](const std::string& bytes, std::string& out) {
        return convert_whole(cd, bytes, out);
    };
    // Both bytes of a pair lie between 0x21 and 0x7E, which gives 94 rows of 94 cells. One text is
    // built for each row, so a failure names the row by its first byte.
    for (int first = 0x21; first <= 0x7E; ++first) {
        std::string text = "Re: ", converted;
        for (int second = 0x21; second <= 0x7E; ++second) {
            const std::string pair = {static_cast<char>(first), static_cast<char>(second)};
            // The escape selects the two-byte set before the pair. No escape back to ASCII
            // follows, which is why the descriptor has to be reset at the start of the next
            // conversion.
            if (!convert("\x1B$B" + pair, converted)) continue;
            // The escape is repeated even where the text is already in two-byte mode, so redundant
            // escapes are covered along with real switches.
            text += "\x1B$B" + pair;
            if (second % 3 == 0) text += "\x1B(B ab";
        }
        // Returns to ASCII before the line break. A row in which the converter took no pair still
        // gives a valid text: "Re: ", the escape and CRLF.
        text += "\x1B(B\r\n";
        std::string expected;
        ASSERT_TRUE(convert(text, expected)) << first;
        EXPECT_EQ(mime::decode_charset(text, "iso-2022-jp"), expected) << first;
        EXPECT_EQ(mime::decode_charset_strict(text, "ISO-2022-JP"), expected) << first;
    }
    iconv_close(cd);
}

TEST(DecodeString, UnknownCharsetsRaise) {
    // iconv reads a suffix such as "//TRANSLIT" as an option of the conversion. Here the whole
    // string is the charset's name, so it must be refused like a misspelt one.
    for (const char* charset : {"x-unknown", "utf-8//TRANSLIT", "../../etc/passwd", "uft-8"}) {
        try {
            decode_string("caf\xE9", enc("7bit", std::string(charset)));
            ADD_FAILURE() << charset << ": no error";
        } catch (const mime::UnknownCharsetError& e) {
            std::string lower = charset;
            // The error gives the name in lower case, so "utf-8//TRANSLIT" is reported as
            // "utf-8//translit". The cast keeps the argument of tolower in the range it is defined
            // for.
            for (char& ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(std::string(e.what()), "unknown encoding: " + lower);
        }
    }
}

// Without a charset the last argument decides: by default the bytes are read as UTF-8 with U+FFFD
// for bad ones, and false returns them as they are. "/w==" is the single byte FF, which shows both
// outcomes. An empty charset counts as none.
TEST(DecodeString, WithoutDescriptionOrCharset) {
    EXPECT_EQ(decode_string("caf\xE9"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(decode_string("caf\xE9", std::nullopt, false), "caf\xE9");
    EXPECT_EQ(decode_string("/w==", enc("base64"), false), "\xFF");
    EXPECT_EQ(decode_string("/w==", enc("base64")), "\xEF\xBF\xBD");
    EXPECT_EQ(decode_string("=E9", enc("quoted-printable", ""), false), "\xE9");
}

TEST(DecodeHeader, EncodedWords) {
    struct Case {
        std::optional<std::string> in;
        std::string out;
    };
    // White space between two adjacent encoded words is dropped, a folded line break included, but
    // a blank next to plain text is kept. A header without encoded words keeps its folds as
    // written; one with a word loses the CR and LF. The bytes of neighbouring words in the same
    // charset are joined before conversion, so "=C3" and "=A9" become one character.
    const std::vector<Case> cases = {
        {std::nullopt, ""},
        {"plain text stays", "plain text stays"},
        {"raw 8-bit Gr\xFC\xDF"
         "e",
         "raw 8-bit Gr\xEF\xBF\xBD\xEF\xBF\xBD"
         "e"},
        {"folded\r\n without words", "folded\r\n without words"},
        {"=?utf-8?q?Gr=C3=BC=C3=9Fe?= =?utf-8?q?_aus_M=C3=BCnchen?=",
         "Gr\xC3\xBC\xC3\x9F"
         "e aus M\xC3\xBCnchen"},
        {"=?UTF-8?Q?a?=\t =?utf-8?q?b?=", "ab"},
        {"=?utf-8?B?R3LDvMOfZQ==?=",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"=?utf-8?b?R3LDvMOfZQ?=",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"=?iso-8859-1?q?R=E9sum=E9?= latin-1", "R\xC3\xA9sum\xC3\xA9 latin-1"},
        {"Re: =?utf-8?q?caf=C3=A9?= tomorrow", "Re: caf\xC3\xA9 tomorrow"},
        {"=?utf-8?q?one?=\r\n =?utf-8?q?_two?=", "one two"},
        {"=?utf-8?q?Hello?=\r\n World", "Hello World"},
        {"Hello\r\n =?utf-8?q?W=C3=B6rld?=", "Hello W\xC3\xB6rld"},
        // A character split across two words of the same charset stays whole.
        {"=?utf-8?q?=C3?= =?utf-8?q?=A9?=", "\xC3\xA9"},
        {"=?utf-8?q?a?= =?iso-8859-1?q?=E9?=", "a\xC3\xA9"},
        {"=?koi8-r?b?8NLJ18XU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"=?iso-2022-jp?b?GyRCJCpDTiRpJDsbKEI=?=",
         "\xE3\x81\x8A\xE7\x9F\xA5\xE3\x82\x89\xE3\x81\x9B"},
        {"=?utf-8*en?q?lang?=", "lang"},
        {"=?utf-8?Q?unterminated", "=?utf-8?Q?unterminated"},
        {"=?utf-8?x?not a word?=", "=?utf-8?x?not a word?="},
        // "=?" that opens no word, and a trailing "=".
        {"2 =? 3 and 1+1=2", "2 =? 3 and 1+1=2"},
        {"ends with =", "ends with ="},
        {"ends with =?", "ends with =?"},
        {"bad \xFF byte before =?utf-8?q?caf=C3=A9?=", "bad \xEF\xBF\xBD byte before caf\xC3\xA9"},
        {"=?iso-8859-2?q?=BE?= =?iso-8859-2?q?=B9?=", "\xC5\xBE\xC5\xA1"},
        {"=?utf-8?q?one?= plain =?utf-8?q?two?=", "one plain two"},
        {"=?utf-8?q?one?= ", "one "},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_header(c.in), c.out) << c.in.value_or("null");
}

TEST(DecodeHeader, UndecodableWordsRaise) {
    struct Case {
        std::string in, error;
    };
    // Base64 payloads are decoded for the whole header before charsets are applied, so a bad
    // payload in the second word wins over an unknown charset in the first. Positions count
    // decoded bytes: in "caf=E9" the bad byte is at 3.
    const std::vector<Case> cases = {
        {"=?x-unknown?Q?caf=E9?= and friends", "unknown encoding: x-unknown"},
        {"=??q?empty charset?=", "unknown encoding: "},
        {"=?utf-8?q?caf=E9?=", "'utf-8' codec can't decode byte 0xe9 in position 3"},
        {"=?utf-8?B?bad-base64?=", "Base64 decoding error"},
        {"=?iso-8859-3?q?a=A5?=", "'iso-8859-3' codec can't decode byte 0xa5 in position 1"},
        // A word that is not base64 is reported first, wherever it stands; otherwise the first
        // piece that cannot be decoded.
        {"=?x-unknown?q?a?= =?utf-8?b?A?=", "Base64 decoding error"},
        {"=?x-unknown?q?a?= =?utf-8?q?caf=E9?=", "unknown encoding: x-unknown"},
        {"=?utf-8?q?caf=E9?= and =?x-unknown?q?a?=",
         "'utf-8' codec can't decode byte 0xe9 in position 3"},
    };
    for (const auto& c : cases) {
        try {
            decode_header(c.in);
            ADD_FAILURE() << c.in << ": no error";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.in;
        }
    }
}

TEST(ExtractHeaders, FieldsAreNotUnfoldedAndTheLastWins) {
    // Blanks after the colon are removed, while trailing blanks and folds stay in the value. The
    // empty line ends the block, so the "Body" line is not read as a field.
    auto headers = extract_headers(
        "References: <a@x>\r\n <b@x>\t<c@x>\r\n"
        "Content-Transfer-Encoding:   quoted-printable  \r\n"
        "X-Dup: first\r\nX-Dup: second\r\n"
        "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
        "references: lower-case is another name\r\n"
        "\r\n"
        "Body: not a header\r\n");
    EXPECT_EQ(headers.at("References"), "<a@x>\r\n <b@x>\t<c@x>");
    EXPECT_EQ(headers.at("Content-Transfer-Encoding"), "quoted-printable  ");
    EXPECT_EQ(headers.at("X-Dup"), "second");
    EXPECT_EQ(headers.at("Subject"),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    EXPECT_EQ(headers.at("references"), "lower-case is another name");
    EXPECT_FALSE(headers.count("Body"));
    // Names are compared with regard to case, so "References" and "references" are two fields; the
    // two "X-Dup" lines make one. That leaves five.
    EXPECT_EQ(headers.size(), 5u);

    EXPECT_TRUE(extract_headers("").empty());
    EXPECT_EQ(extract_headers("References:\r\n\r\n").at("References"), "");
    EXPECT_EQ(extract_headers("A: 1\nB: 2").at("B"), "2");
    // Values are decoded while the fields are read, so one undecodable word makes the whole call
    // fail and no fields are returned.
    EXPECT_THROW(extract_headers("Subject: =?x-unknown?q?x?=\r\n"), ValueError);
}

TEST(ExtractHeaders, EdgesOfTheBlock) {
    using Fields = std::map<std::string, std::string>;
    struct Case {
        std::string block;
        Fields fields;
    };
    // A line without a colon, or with a blank in its name, ends the reading: "B: 2" after such a
    // line is lost, while "A" before it is kept. A continuation line with no field before it is
    // skipped, and a CR alone ends a line. The fold in "A:\r\n \r\n" belongs to the value, which
    // is therefore not empty.
    const std::vector<Case> cases = {
        {" continuation first\r\nA: 1\r\n", {{"A", "1"}}},
        {"A: 1\r\n continued\r\n\tagain\r\nB: 2\r\n",
         {{"A", "1\r\n continued\r\n\tagain"}, {"B", "2"}}},
        {"A:   \t", {{"A", ""}}},
        {"A:\r\n \r\n", {{"A", "\r\n "}}},
        {"A: 1\rB: 2\r", {{"A", "1"}, {"B", "2"}}},
        {"A: 1\r\nno colon here\r\nB: 2\r\n", {{"A", "1"}}},
        {"Bad Name: 1\r\n", {}},
        {"A: caf\xE9\r\n", {{"A", "caf\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_headers(c.block), c.fields) << c.block;
        // None of these blocks contains an encoded word, so both functions have to agree, down to
        // the U+FFFD for a raw 8-bit byte.
        EXPECT_EQ(extract_headers_as_written(c.block), c.fields) << c.block;
    }
    // This variant leaves encoded words alone, so an unknown charset is passed through where
    // extract_headers would raise.
    EXPECT_EQ(extract_headers_as_written("S: =?x-unknown?q?x?=\r\n\r\n").at("S"),
              "=?x-unknown?q?x?=");
}

TEST(Markdownify, ExtensionsAndLinking) {
    struct Case {
        const char* name;
        const char* text;
        bool linkify;
        // Fragments are compared instead of whole documents, so markup around the tested feature
        // may vary. The absent list catches what a fragment search would miss, such as strong
        // emphasis appearing elsewhere in the output.
        std::vector<std::string> contains, absent;
    };
    const std::vector<Case> cases = {
        {"two lines, one paragraph",
         "first line\nsecond line",
         true,
         {"<p>first line<br />\nsecond line</p>"},
         {}},
        {"bare address links",
         "see https://orvelle.example/x now",
         true,
         {"<a href=\"https://orvelle.example/x\">https://orvelle.example/x</a>"},
         {}},
        {"no linking when asked",
         "see https://orvelle.example/x now",
         false,
         {"see https://orvelle.example/x now"},
         {"<a "}},
        {"table", "| a | b |\n|---|---|\n| 1 | 2 |", true, {"<table>", "<td>1</td>"}, {}},
        {"fenced code",
         "```\ncode <here>\n```",
         true,
         {"<pre><code>code &lt;here&gt;\n</code></pre>"},
         {}},
        {"footnote", "text[^1]\n\n[^1]: note", true, {"<section class=\"footnotes\""}, {}},
        {"ordered and unordered lists stay apart",
         "- a\n- b\n1. c\n2. d",
         true,
         {"<ul>", "</ul>\n<ol>"},
         {}},
        {"no strong emphasis inside a word",
         "snake__case__word",
         true,
         {"snake__case__word"},
         {"<strong>"}},
        {"raw html passes",
         "<span class=\"x\">hi</span>",
         true,
         {"<span class=\"x\">hi</span>"},
         {}},
    };
    for (const auto& c : cases) {
        // The second argument turns bare addresses into links. With false the address must still
        // be there as text, and no "<a " may appear.
        std::string html = markdownify(c.text, c.linkify);
        for (const auto& part : c.contains)
            EXPECT_NE(html.find(part), std::string::npos) << c.name << ":\n" << html;
        for (const auto& part : c.absent)
            EXPECT_EQ(html.find(part), std::string::npos) << c.name << ":\n" << html;
    }
}

// The Markdown Extra syntax beyond what cmark-gfm knows: each input and the whole HTML it
// gives, so that a form that falls back to literal text shows up as a changed row.
TEST(Markdownify, MarkdownExtraDefinitionListsAbbreviationsAndAttributes) {
    struct Case {
        const char* name;
        const char* text;
        const char* html;
    };
    // A form that does not fully match stays literal: ":b" lacks the blank after its colon, and
    // "{#a b}" fails as a whole because "b" has neither "#" nor ".". Longer abbreviations must be
    // tried first, or "AT" would match inside "AT&T". An image's alt text takes plain text alone,
    // so an inner image vanishes from it and leaves "outer ".
    const Case cases[] = {
        {"definition list, two definitions", "Apple\n: Pomaceous fruit\n: A company",
         "<dl>\n<dt>Apple</dt>\n<dd>Pomaceous fruit</dd>\n<dd>A company</dd>\n</dl>\n"},
        {"two terms, a definition line that goes on, and a second group in the same list",
         "Pear\nQuince\n: Fruit that\nkeeps a line\n\nPlum\n: Stone *fruit*",
         "<dl>\n<dt>Pear</dt>\n<dt>Quince</dt>\n<dd>Fruit that<br />\nkeeps a "
         "line</dd>\n<dt>Plum</dt>\n"
         "<dd>Stone <em>fruit</em></dd>\n</dl>\n"},
        {"a blank line before the definition gives it a paragraph", "Term\n\n: Loose definition",
         "<dl>\n<dt>Term</dt>\n<dd>\n<p>Loose definition</p>\n</dd>\n</dl>\n"},
        {"definition list inside a quote", "> Word\n> : meaning",
         "<blockquote>\n<dl>\n<dt>Word</dt>\n<dd>meaning</dd>\n</dl>\n</blockquote>\n"},
        {"a colon without a blank after it is text", "a\n:b", "<p>a<br />\n:b</p>\n"},
        {"a definition with nothing before it is text", ": alone", "<p>: alone</p>\n"},
        {"abbreviation: whole words only, defined after use, not in code",
         "HTML, XHTML, HTML5 and `HTML`\n\n*[HTML]: Hyper Text Markup Language",
         "<p><abbr title=\"Hyper Text Markup Language\">HTML</abbr>, XHTML, HTML5 and "
         "<code>HTML</code></p>\n"},
        {"abbreviation title escaped, the longer name first",
         "AT&T and AT\n\n*[AT&T]: American \"Telephone\" & Telegraph\n*[AT]: Austria",
         "<p><abbr title=\"American &quot;Telephone&quot; &amp; Telegraph\">AT&amp;T</abbr> and "
         "<abbr title=\"Austria\">AT</abbr></p>\n"},
        {"abbreviation definition inside a paragraph leaves the other lines",
         "first\n*[CSS]: Style sheets\nCSS last",
         "<p>first<br />\n<abbr title=\"Style sheets\">CSS</abbr> last</p>\n"},
        {"abbreviation in a table cell", "| a |\n|---|\n| CSS |\n\n*[CSS]: Style",
         "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
         "<td><abbr title=\"Style\">CSS</abbr></td>\n</tr>\n</tbody>\n</table>\n"},
        {"an abbreviation line in code stays code", "```\n*[X]: not a definition\n```\nX",
         "<pre><code>*[X]: not a definition\n</code></pre>\n<p>X</p>\n"},
        {"heading attributes", "## Setup {#setup .wide .note}",
         "<h2 id=\"setup\" class=\"wide note\">Setup</h2>\n"},
        {"setext heading attributes", "Title {#top}\n=====", "<h1 id=\"top\">Title</h1>\n"},
        {"braces that are no attribute list stay", "## Use {braces} {#a b}",
         "<h2>Use {braces} {#a b}</h2>\n"},
        {"fenced code attributes", "```{.python #example}\nx < 1\n```",
         "<pre><code id=\"example\" class=\"python\">x &lt; 1\n</code></pre>\n"},
        {"fenced code short class", "~~~ .html\n<b>\n~~~",
         "<pre><code class=\"html\">&lt;b&gt;\n</code></pre>\n"},
        {"plain fenced code keeps its language class", "```python\nx\n```",
         "<pre><code class=\"language-python\">x\n</code></pre>\n"},
        {"link attributes", "[Docs](https://example.test/a?b=1&c=2 \"Read\"){#docs .button} now",
         "<p><a href=\"https://example.test/a?b=1&amp;c=2\" title=\"Read\" id=\"docs\" "
         "class=\"button\">Docs</a> now</p>\n"},
        {"image attributes", "![A *logo*](logo.png){.small}",
         "<p><img src=\"logo.png\" alt=\"A logo\" class=\"small\" /></p>\n"},
        // found by fuzzing: rewriting the outer image freed the inner one before its turn
        {"image with attributes inside an image with attributes",
         "![outer ![inner](i.png){.a}](o.png){.b}",
         "<p><img src=\"o.png\" alt=\"outer \" class=\"b\" /></p>\n"},
        {"image with attributes inside a link with attributes",
         "[![inner](i.png){.a}](https://example.test){.b}",
         "<p><a href=\"https://example.test\" class=\"b\"><img src=\"i.png\" alt=\"inner\" "
         "class=\"a\" /></a></p>\n"},
    };
    // Linking is off so that addresses in the input do not add markup of their own to the expected
    // HTML.
    for (const auto& c : cases) EXPECT_EQ(markdownify(c.text, false), c.html) << c.name;
}

}  // namespace
}  // namespace orvelle::mail
