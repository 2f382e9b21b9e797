/*
 * Converts folder names between UTF-8 and the modified UTF-7 of IMAP, with UTF-16 units as the
 * step between them in both directions. The encoder copies printable ASCII and gathers everything
 * else into runs, which flush_base64() writes between '&' and '-'. The decoder unpacks such runs
 * and joins surrogate pairs again. Both throw ValueError on malformed input and return no partial
 * result.
 */
#include "orvelle/platform/imap/utf7.hpp"

#include <cstdint>
#include <vector>

#include "orvelle/errors.hpp"

namespace orvelle::imap {

namespace {

// The position of a character is its six-bit value, and alphabet_index() must stay the exact
// inverse: 'a' is 26 in both. The ',' stands where ordinary base64 has '/', and '=' padding is not
// used.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int alphabet_index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

// Next code point of UTF-8 text; throws on malformed input.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // The caller must pass an i inside the text. It moves past the whole sequence only on success:
    // C3 A9 starts with 3, becomes (3 << 6) | 0x29 = 0xE9, and i grows by 2.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    int len;
    char32_t cp;
    if (b < 0x80) {
        ++i;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        cp = b & 0x07;
    } else {
        throw ValueError("folder name is not valid UTF-8");
    }
    // Must come before the loop, which would otherwise read past the end when the last character
    // is cut off.
    if (i + len > s.size()) throw ValueError("folder name is not valid UTF-8");
    for (int k = 1; k < len; ++k) {
        unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) throw ValueError("folder name is not valid UTF-8");
        cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length. It rejects overlong forms
    // such as C0 80, which would give one character several spellings.
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        throw ValueError("folder name is not valid UTF-8");
    i += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void flush_base64(std::string& out, std::vector<std::uint16_t>& units) {
    if (units.empty()) return;
    out.push_back('&');
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint16_t u : units) {
        // At most 4 bits are left over from the previous unit, so 20 are in use at once; older
        // bits shift out of the top unnoticed. The unit 0x00E9 gives the six-bit groups 0 and 14,
        // then 4 spare bits that are filled with zeros to 36, so the output is `&AOk-`.
        acc = (acc << 16) | u;
        bits += 16;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
    out.push_back('-');
    units.clear();
}

}  // namespace

std::string encode_modified_utf7(std::string_view utf8) {
    std::string out;
    std::vector<std::uint16_t> units;
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = next_code_point(utf8, i);
        if (cp >= 0x20 && cp <= 0x7E) {
            // The waiting run has to be written before this character, or the two would change
            // places.
            flush_base64(out, units);
            if (cp == '&')
                out += "&-";
            else
                out.push_back(static_cast<char>(cp));
        } else if (cp >= 0x10000) {
            // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D
            // and DE00.
            char32_t v = cp - 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 | (v >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    flush_base64(out, units);
    return out;
}

std::string decode_modified_utf7(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E)
            throw ValueError("not modified UTF-7: byte outside printable ASCII");
        if (c != '&') {
            out.push_back(c);
            ++i;
            continue;
        }
        // '-' is not in the alphabet, so the first one after '&' always closes the run.
        std::size_t end = text.find('-', i + 1);
        if (end == std::string_view::npos) throw ValueError("not modified UTF-7: unterminated '&'");
        if (end == i + 1) {
            out.push_back('&');
            i = end + 1;
            continue;
        }
        std::uint32_t acc = 0;
        int bits = 0;
        std::vector<std::uint16_t> units;
        for (std::size_t k = i + 1; k < end; ++k) {
            int v = alphabet_index(text[k]);
            if (v < 0) throw ValueError("not modified UTF-7: bad base64 character");
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
            bits += 6;
            if (bits >= 16) {
                bits -= 16;
                units.push_back(static_cast<std::uint16_t>((acc >> bits) & 0xFFFF));
            }
        }
        // Six or more bits left over mean a character that adds nothing, and the spare bits must
        // be zero as the encoder writes them. `&AOk-` leaves two zero bits and passes; `&AOl-`
        // leaves 01 and is refused.
        if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0)
            throw ValueError("not modified UTF-7: bad padding");
        for (std::size_t k = 0; k < units.size(); ++k) {
            std::uint16_t w = units[k];
            if (w >= 0xD800 && w <= 0xDBFF) {
                if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF)
                    throw ValueError("not modified UTF-7: lone surrogate");
                // Reverses the encoder's split: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600. The low half is used up here, so k skips it.
                char32_t cp = 0x10000 + ((char32_t(w) - 0xD800) << 10) + (units[k + 1] - 0xDC00);
                append_utf8(out, cp);
                ++k;
            } else if (w >= 0xDC00 && w <= 0xDFFF) {
                throw ValueError("not modified UTF-7: lone surrogate");
            } else {
                // Printable ASCII must not be base64-encoded (it has one spelling only).
                if (w >= 0x20 && w <= 0x7E) throw ValueError("not modified UTF-7: encoded ASCII");
                append_utf8(out, w);
            }
        }
        i = end + 1;
    }
    return out;
}

}  // namespace orvelle::imap
