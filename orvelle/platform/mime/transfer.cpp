#include "orvelle/platform/mime/transfer.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvelle::mime {

namespace {

constexpr int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr std::array<unsigned char, 256> make_base64_table() {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = 0xFF;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return t;
}

constexpr auto BASE64 = make_base64_table();

}  // namespace

// The decoders write through a pointer into a buffer sized for the worst case and cut it
// to length at the end: appending byte by byte cost a call per byte.

std::string decode_quoted_printable(std::string_view data) {
    std::string out;
    decode_quoted_printable_into(data, out);
    return out;
}

void decode_quoted_printable_into(std::string_view data, std::string& out) {
    out.resize(data.size());
    char* o = out.data();
    std::size_t n = data.size();
    for (std::size_t i = 0; i < n;) {
        char c = data[i];
        if (c != '=') {
#if defined(__SSE2__)
            // Sixteen bytes at a time while they hold no "=": the output never runs ahead of
            // the input, so a whole block fits where `o` points.
            const __m128i equals = _mm_set1_epi8('=');
            while (i + 16 <= n) {
                const __m128i block =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data.data() + i));
                const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(block, equals));
                if (hits) {
                    const auto run =
                        static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
                    std::memcpy(o, data.data() + i, run);
                    o += run;
                    i += run;
                    break;
                }
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
                o += 16;
                i += 16;
            }
            if (i == n || data[i] == '=') continue;
#endif
            // The run up to the next "=" as it is.
            const void* eq = std::memchr(data.data() + i, '=', n - i);
            std::size_t end =
                eq ? static_cast<std::size_t>(static_cast<const char*>(eq) - data.data()) : n;
            std::memcpy(o, data.data() + i, end - i);
            o += end - i;
            i = end;
            continue;
        }
        if (i + 1 == n) break;  // a soft break cut off at the end of the data
        char next = data[i + 1];
        if (next == '\n') {
            i += 2;
        } else if (next == '\r') {
            i += (i + 2 < n && data[i + 2] == '\n') ? 3 : 2;
        } else if (i + 2 < n && hex_value(next) >= 0 && hex_value(data[i + 2]) >= 0) {
            *o++ = static_cast<char>(hex_value(next) * 16 + hex_value(data[i + 2]));
            i += 3;
        } else {
            *o++ = '=';
            ++i;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
}

std::string decode_q(std::string_view data) {
    std::string out;
    append_q(data, out);
    return out;
}

void append_q(std::string_view data, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + data.size());
    char* o = out.data() + start;
    std::size_t n = data.size();
    for (std::size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (c == '_') {
            *o++ = ' ';
        } else if (c == '=' && i + 2 < n && hex_value(data[i + 1]) >= 0 &&
                   hex_value(data[i + 2]) >= 0) {
            *o++ = static_cast<char>(hex_value(data[i + 1]) * 16 + hex_value(data[i + 2]));
            i += 2;
        } else {
            *o++ = c;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
}

namespace {

enum class Base64End { COMPLETE, ONE_OVER, BAD_PADDING };

// Decodes, appending to `out`; on an incomplete end, `out` holds the complete groups and
// `count` the number of data characters read.
Base64End base64_into(std::string_view data, std::string& out, std::size_t& count) {
    const std::size_t start = out.size();
    out.resize(start + data.size() / 4 * 3 + 3);
    char* o = out.data() + start;
    unsigned quad = 0, pads = 0;
    count = 0;
    std::uint32_t bits = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Whole groups of four alphabet characters, as most of a body's lines are made of.
        while (quad == 0 && i + 4 <= n) {
            unsigned char a = BASE64[in[i]], b = BASE64[in[i + 1]], c = BASE64[in[i + 2]],
                          d = BASE64[in[i + 3]];
            if ((a | b | c | d) & 0xC0) break;  // one of them is outside the alphabet (0xFF)
            std::uint32_t group =
                (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
            *o++ = static_cast<char>((group >> 16) & 0xFF);
            *o++ = static_cast<char>((group >> 8) & 0xFF);
            *o++ = static_cast<char>(group & 0xFF);
            count += 4;
            pads = 0;
            i += 4;
        }
        if (i >= n) break;
        unsigned char c = in[i];
        if (c == '=') {
            if (quad >= 2 && quad + ++pads >= 4) {
                // Padding closes the group: write what its characters hold and stop.
                if (quad == 2) {
                    *o++ = static_cast<char>((bits >> 4) & 0xFF);
                } else {
                    *o++ = static_cast<char>((bits >> 10) & 0xFF);
                    *o++ = static_cast<char>((bits >> 2) & 0xFF);
                }
                out.resize(static_cast<std::size_t>(o - out.data()));
                return Base64End::COMPLETE;
            }
            continue;
        }
        unsigned char v = BASE64[c];
        if (v == 0xFF) continue;
        pads = 0;
        ++count;
        bits = (bits << 6) | v;
        if (++quad == 4) {
            *o++ = static_cast<char>((bits >> 16) & 0xFF);
            *o++ = static_cast<char>((bits >> 8) & 0xFF);
            *o++ = static_cast<char>(bits & 0xFF);
            quad = 0;
            bits = 0;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    if (quad == 0) return Base64End::COMPLETE;
    return quad == 1 ? Base64End::ONE_OVER : Base64End::BAD_PADDING;
}

}  // namespace

std::string decode_base64(std::string_view data) {
    std::string out;  // empty: base64_into appends
    std::size_t count = 0;
    switch (base64_into(data, out, count)) {
        case Base64End::COMPLETE:
            return out;
        case Base64End::ONE_OVER:
            throw Base64Error(fmt::format(
                "Invalid base64-encoded string: number of data characters ({}) cannot be 1 more "
                "than a multiple of 4",
                count));
        case Base64End::BAD_PADDING:
            break;
    }
    throw Base64Error("Incorrect padding");
}

bool try_decode_base64(std::string_view data, std::string& out) {
    out.clear();
    return try_append_base64(data, out);
}

bool try_append_base64(std::string_view data, std::string& out) {
    std::size_t count = 0;
    return base64_into(data, out, count) == Base64End::COMPLETE;
}

}  // namespace orvelle::mime
