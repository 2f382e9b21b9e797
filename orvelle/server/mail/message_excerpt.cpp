#include "orvelle/server/mail/message_excerpt.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orvelle/errors.hpp"
#include "orvelle/json.hpp"
#include "orvelle/log.hpp"

namespace orvelle::mail {

namespace {

class Pattern {
  public:
    Pattern(const char* pattern, std::uint32_t options) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // "." stops at LF only, whatever newline convention the library was built with.
        std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
            pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
        pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options,
                              &error, &offset, context.get());
        if (!code_) throw RuntimeError(fmt::format("bad pattern {}", pattern));
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    }
    ~Pattern() { pcre2_code_free(code_); }

    // Every match removed.
    std::string remove_all(const std::string& text) const {
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        std::string out(text.size() + 1, '\0');
        PCRE2_SIZE length = out.size();
        int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL, match.get(), nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(""), 0,
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc < 0) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(rc, message, sizeof message);
            throw RuntimeError(reinterpret_cast<const char*>(message));
        }
        out.resize(length);
        return out;
    }

  private:
    pcre2_code* code_ = nullptr;
};

const Pattern& style_pattern() {
    static const Pattern p("<style.*>.*(?:</style>)?", PCRE2_DOTALL);
    return p;
}
const Pattern& tag_pattern() {
    static const Pattern p("<.*?>", 0);
    return p;
}
const Pattern& open_tag_pattern() {
    static const Pattern p("<[^>]*", 0);
    return p;
}

// Bytes that can open a line break (see line_break_at).
constexpr std::array<bool, 256> MAY_BREAK = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {'\n', '\r', '\x0B', '\x0C', '\x1C', '\x1D', '\x1E', '\xC2', '\xE2'})
        table[c] = true;
    return table;
}();

// Length of the line break at s[i] (LF, CR, CR LF, VT, FF, U+001C-U+001E, U+0085, U+2028,
// U+2029), or 0.
std::size_t line_break_at(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9))
        return 3;
    return 0;
}

// Length of the white-space character at s[i] (Unicode White_Space), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
    if (c < 0x80 || i + 1 >= s.size()) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xC2) return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
    if (i + 2 >= s.size()) return 0;
    unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    return 0;
}

// The index of the first byte at or after `i` that may open a line break, or of the last
// block of fewer than sixteen bytes, whichever comes first. Non-Latin text is all bytes
// above 0x7F, and only two of them (0xC2, 0xE2) can open a break.
inline std::size_t skip_unbreakable_blocks(const unsigned char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i controls = _mm_set1_epi8(0x1F), c2 = _mm_set1_epi8(static_cast<char>(0xC2)),
                  e2 = _mm_set1_epi8(static_cast<char>(0xE2));
    while (i + 16 <= n) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i control =
            _mm_cmpeq_epi8(_mm_min_epu8(block, controls), block);  // byte <= 0x1F
        const int may_break = _mm_movemask_epi8(_mm_or_si128(
            control, _mm_or_si128(_mm_cmpeq_epi8(block, c2), _mm_cmpeq_epi8(block, e2))));
        if (may_break)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(may_break)));
        i += 16;
    }
#endif
    return i;
}

std::string_view strip_spaces(std::string_view line) {
    std::size_t begin = 0;
    while (begin < line.size()) {
        std::size_t n = space_at(line, begin);
        if (!n) break;
        begin += n;
    }
    line.remove_prefix(begin);
    // Trailing: walk back over whole characters.
    while (!line.empty()) {
        std::size_t start = line.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
        if (space_at(line, start) != line.size() - start) break;
        line.remove_suffix(line.size() - start);
    }
    return line;
}

bool is_part_header_line(std::string_view line) {
    if (!line.starts_with("Content-")) return false;
    std::size_t i = 8;
    while (i < line.size() && ((line[i] >= 'A' && line[i] <= 'Z') ||
                               (line[i] >= 'a' && line[i] <= 'z') || line[i] == '-'))
        ++i;
    return i > 8 && i < line.size() && line[i] == ':';
}

std::string describe_meta(const std::optional<BodyEncoding>& description) {
    if (!description) return "None";
    Json meta = Json::object();
    meta["encoding"] = description->encoding;
    if (description->charset) meta["charset"] = *description->charset;
    return dump_json(meta);
}

}  // namespace

std::optional<std::string> extract_excerpt(std::string_view raw_body,
                                           const std::optional<BodyEncoding>& description) {
    try {
        // The decoded window is read once, for its lines: its buffer is kept for the next
        // call on this thread, up to a size that bodies seldom pass.
        thread_local std::string text;
        if (text.capacity() > KEPT_BUFFER) text = std::string();
        decode_string_into(raw_body, description, true, text);
        // Each pattern starts with "<": most plain-text excerpts have none to remove.
        if (text.find('<') != std::string::npos) {
            if (text.find("<style") != std::string::npos) text = style_pattern().remove_all(text);
            text = tag_pattern().remove_all(text);
            text = open_tag_pattern().remove_all(text);
        }

        // Kept between calls, so that a body window's lines cost no allocation; what a long
        // text grew it to is given back on the next call.
        thread_local std::vector<std::string_view> lines;
        if (lines.capacity() > 256) lines = {};
        lines.clear();
        std::size_t length = 0;
        std::string_view s = text;
        std::size_t start = 0, i = 0;
        auto take = [&](std::string_view raw) {
            std::string_view line = strip_spaces(raw);
            if (line.empty() || line[0] == '#' || line[0] == '-' || is_part_header_line(line))
                return;
            for (std::string_view seen : lines)
                if (seen == line) return;
            lines.push_back(line);
            length += line.size() + 1;
        };
        const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
        while (i < s.size()) {
            i = skip_unbreakable_blocks(bytes, i, s.size());
            // Eight printable ASCII bytes at a time: none of them can break a line.
            while (i + 8 <= s.size()) {
                std::uint64_t word;
                std::memcpy(&word, bytes + i, sizeof word);
                constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
                if ((word | ((word - 0x20 * ones) & ~word)) & highs)
                    break;  // a byte >= 0x80 or < 0x20
                i += 8;
            }
            if (i >= s.size()) break;
            if (!MAY_BREAK[bytes[i]]) {
                ++i;
                continue;
            }
            std::size_t brk = line_break_at(s, i);
            if (!brk) {
                ++i;
                continue;
            }
            take(s.substr(start, i - start));
            i += brk;
            start = i;
        }
        if (start < s.size()) take(s.substr(start));
        if (lines.empty()) return std::nullopt;
        std::string excerpt;
        excerpt.reserve(length);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (k) excerpt += '\n';
            excerpt += lines[k];
        }
        return excerpt;
    } catch (const std::exception& e) {
        log::warning(fmt::format("Could not extract excerpt: {} (data={}, meta={})", e.what(),
                                 bytes_repr(raw_body), describe_meta(description)));
        return std::nullopt;
    }
}

}  // namespace orvelle::mail
