#include "orvelle/platform/mime/utf8.hpp"

namespace orvelle::mime {

using utf8::REPLACEMENT;
using utf8::utf8_sequence;

namespace {

// The index of the first byte at or after `i` that is not ASCII, or of the last block of
// fewer than sixteen bytes that holds none, whichever comes first.
inline std::size_t skip_ascii_blocks(const unsigned char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    while (i + 16 <= n) {
        const int high =
            _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
        if (high) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
        i += 16;
    }
#endif
    return i;
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view bytes) noexcept {
    auto s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    // Names, addresses and header words are short: up to sixteen bytes are checked for ASCII
    // with two loads that overlap rather than byte by byte.
    if (n >= 4 && n <= 16) {
        std::uint64_t a = 0, b = 0;
        if (n >= 8) {
            std::memcpy(&a, s, 8);
            std::memcpy(&b, s + n - 8, 8);
        } else {
            std::uint32_t a4, b4;
            std::memcpy(&a4, s, 4);
            std::memcpy(&b4, s + n - 4, 4);
            a = a4, b = b4;
        }
        if (!((a | b) & 0x8080808080808080ULL)) return std::string_view::npos;
    }
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            // Mail text is mostly ASCII: sixteen (then eight) bytes at a time while none has
            // its high bit set. Within a run of non-Latin characters the blocks are not
            // looked at, as none of them would pass.
            i = skip_ascii_blocks(s, i, n);
            while (i + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, s + i, sizeof word);
                if (word & 0x8080808080808080ULL) break;
                i += 8;
            }
            if (i >= n) break;
            c = s[i];
            if (c < 0x80) {
                ++i;
                continue;
            }
        }
        // Two- and three-byte sequences without the range checks' exceptions (E0, ED) are
        // most of non-Latin text; the rest goes through utf8_sequence.
        if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
            i += 2;
            continue;
        }
        if (c >= 0xE1 && c <= 0xEF && c != 0xED && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 &&
            (s[i + 2] & 0xC0) == 0x80) {
            i += 3;
            continue;
        }
        std::size_t bad = 0, len = utf8_sequence(s + i, n - i, bad);
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    return first_invalid_utf8(bytes) == std::string_view::npos;
}

std::string utf8_replace(std::string_view bytes) {
    std::size_t first = first_invalid_utf8(bytes);
    if (first == std::string_view::npos) return std::string(bytes);
    auto s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = first;
    std::string out(bytes.substr(0, first));
    out.reserve(n + 16);
    while (i < n) {
        if (s[i] < 0x80) {
            out += static_cast<char>(s[i++]);
            continue;
        }
        std::size_t bad = 0, len = utf8_sequence(s + i, n - i, bad);
        if (len) {
            out.append(bytes.data() + i, len);
            i += len;
        } else {
            out += REPLACEMENT;
            i += bad;
        }
    }
    return out;
}

}  // namespace orvelle::mime
