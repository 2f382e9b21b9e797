// UTF-8 checking and repair, and the byte-level pieces that the charset decoders share.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvelle::mime {

bool is_valid_utf8(std::string_view bytes) noexcept;

// UTF-8 with each maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_replace(std::string_view bytes);

// Position of the first invalid byte, or npos.
std::size_t first_invalid_utf8(std::string_view bytes) noexcept;

// The decoders' inner loops: inline, as they run once per byte or word of a message.
namespace utf8 {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[0], or 0 with `bad` set to the length of
// its maximal invalid subpart (the bytes that one U+FFFD stands for).
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t& bad) {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
    } else if (c == 0xED) {
        need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
        need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t j = 1; j <= need; ++j) {
        if (j >= n || s[j] < (j == 1 ? lo : 0x80) || s[j] > (j == 1 ? hi : 0xBF)) {
            bad = j;
            return 0;
        }
    }
    return need + 1;
}

// Copies the ASCII run at in[i] (eight bytes at a time, as first_invalid_utf8 reads it) to
// `o`; returns the index of the first byte of the run it did not copy.
inline std::size_t copy_ascii_words(const unsigned char* in, std::size_t i, std::size_t n,
                                    char*& o) {
#if defined(__SSE2__)
    while (i + 16 <= n) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        if (_mm_movemask_epi8(block)) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
        o += 16;
        i += 16;
    }
#endif
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, in + i, sizeof word);
        if (word & 0x8080808080808080ULL) break;
        std::memcpy(o, &word, sizeof word);
        o += 8;
        i += 8;
    }
    return i;
}

// Writes the UTF-8 form of `cp` (below U+10000) at `o`; returns the end.
inline char* put_utf8(char* o, char32_t cp) {
    if (cp < 0x80) {
        *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *o++ = static_cast<char>(0xC0 | (cp >> 6));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *o++ = static_cast<char>(0xE0 | (cp >> 12));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return o;
}

}  // namespace utf8

}  // namespace orvelle::mime
