#include "orvelle/platform/mime/charset.hpp"

#include <errno.h>
#include <iconv.h>
#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>

namespace orvelle::mime {

namespace {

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

// Position of the first invalid byte, or npos.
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

// Windows-1252 as mail readers decode it: the 0x80-0x9F block as Windows defines it and the
// five bytes it leaves undefined as the C1 controls, so no byte is ever invalid.
constexpr std::array<char16_t, 32> CP1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes the UTF-8 form of `cp` (below U+10000) at `o`; returns the end.
char* put_utf8(char* o, char32_t cp) {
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

struct Alias {
    std::string_view label;
    std::string_view name;
};

// Labels iconv does not know, or knows by a narrower charset than the one mail means by
// them: senders write gb2312 for GBK text and iso-8859-1 or us-ascii for Windows-1252 text.
constexpr Alias ALIASES[] = {
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"us-ascii", "WINDOWS-1252"},
    {"ascii", "WINDOWS-1252"},
    {"ansi_x3.4-1968", "WINDOWS-1252"},
    {"iso-8859-1", "WINDOWS-1252"},
    {"iso8859-1", "WINDOWS-1252"},
    {"iso_8859-1", "WINDOWS-1252"},
    {"iso8859_1", "WINDOWS-1252"},
    {"latin1", "WINDOWS-1252"},
    {"latin-1", "WINDOWS-1252"},
    {"latin_1", "WINDOWS-1252"},
    {"l1", "WINDOWS-1252"},
    {"cp819", "WINDOWS-1252"},
    {"ibm819", "WINDOWS-1252"},
    {"windows-1252", "WINDOWS-1252"},
    {"cp1252", "WINDOWS-1252"},
    {"x-cp1252", "WINDOWS-1252"},
    {"gb2312", "GB18030"},
    {"gb_2312-80", "GB18030"},
    {"csgb2312", "GB18030"},
    {"euc-cn", "GB18030"},
    {"gbk", "GB18030"},
    {"x-gbk", "GB18030"},
    {"cp936", "GB18030"},
    {"chinese", "GB18030"},
    {"ks_c_5601-1987", "CP949"},
    {"ks_c_5601", "CP949"},
    {"ksc5601", "CP949"},
    {"ksc_5601", "CP949"},
    {"euc-kr", "CP949"},
    {"windows-949", "CP949"},
    {"x-windows-949", "CP949"},
    {"shift_jis", "CP932"},
    {"shift-jis", "CP932"},
    {"sjis", "CP932"},
    {"x-sjis", "CP932"},
    {"ms_kanji", "CP932"},
    {"windows-31j", "CP932"},
    {"big5", "BIG5-HKSCS"},
    {"x-x-big5", "BIG5-HKSCS"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"tis-620", "CP874"},
    {"windows-874", "CP874"},
    {"x-mac-roman", "MACINTOSH"},
    {"unicode-1-1-utf-7", "UTF-7"},
};

inline char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A single-byte charset as a table made once from its iconv converter: the UTF-8 form of
// each byte (ASCII as itself, the rest in at most three bytes), or length 0 for a byte the
// charset leaves undefined (iconv's EILSEQ).
struct ByteTable {
    std::array<std::array<char, 3>, 256> utf8{};
    std::array<std::uint8_t, 256> length{};
};

// Charsets whose converters turn each byte by itself into one character: no shift states,
// and none of the composing with the next character that iconv does for CP1255 and CP1258.
bool is_simple_single_byte(std::string_view name) {
    static constexpr std::string_view NAMES[] = {
        "KOI8-R",       "KOI8-U",       "WINDOWS-1250", "WINDOWS-1251", "WINDOWS-1253",
        "WINDOWS-1254", "WINDOWS-1256", "WINDOWS-1257", "CP1250",       "CP1251",
        "CP1253",       "CP1254",       "CP1256",       "CP1257"};
    if (name.starts_with("ISO-8859-")) return true;
    for (std::string_view n : NAMES)
        if (n == name) return true;
    return false;
}

// The table of a converter, byte by byte; null when a byte does not convert alone into one
// character or an error, which would make the table read differently from the converter.
std::unique_ptr<ByteTable> make_byte_table(iconv_t cd) {
    auto table = std::make_unique<ByteTable>();
    for (int b = 0; b < 256; ++b) {
        char in_byte = static_cast<char>(b);
        char* in = &in_byte;
        std::size_t in_left = 1;
        char buffer[8];
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &in, &in_left, &o, &o_left) == static_cast<std::size_t>(-1)) {
            if (errno != EILSEQ) return nullptr;
            continue;
        }
        if (iconv(cd, nullptr, nullptr, &o, &o_left) == static_cast<std::size_t>(-1))
            return nullptr;
        std::size_t n = sizeof buffer - o_left;
        if (in_left != 0 || n == 0 || n > 3 || (b < 0x80 && (n != 1 || buffer[0] != in_byte)))
            return nullptr;
        std::memcpy(table->utf8[b].data(), buffer, n);
        table->length[b] = static_cast<std::uint8_t>(n);
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return table;
}

// Windows-1252 through the same table: the 0x80-0x9F block from CP1252_HIGH, Latin-1 above.
const ByteTable& cp1252_table() {
    static const ByteTable table = [] {
        ByteTable t;
        for (int b = 0; b < 256; ++b) {
            const char32_t cp =
                b < 0x80 || b >= 0xA0 ? static_cast<char32_t>(b) : CP1252_HIGH[b - 0x80];
            char* end = put_utf8(t.utf8[b].data(), cp);
            t.length[b] = static_cast<std::uint8_t>(end - t.utf8[b].data());
        }
        return t;
    }();
    return table;
}

// Charsets that iconv reads as ASCII bytes and two-byte characters (a lead byte from 0x81
// up and any byte after it), each character by itself, with no shift states: Chinese and
// Korean mail. GB18030's four-byte characters are neither, and take the converter's path.
bool is_double_byte(std::string_view name) {
    return name == "GB18030" || name == "CP949";
}

// ISO-2022-JP: ASCII, and after "ESC $ B" pairs of bytes from 0x21 to 0x7E for JIS X 0208
// characters, until "ESC ( B". Japanese mail is that and nothing else of the charset.
bool is_iso2022jp(std::string_view name) {
    return name == "ISO-2022-JP";
}

// What iconv made of each two-byte sequence of a double-byte charset, learnt as the
// sequences come: converting them one at a time through the converter costs more than
// the rest of a Chinese message's header record.
struct PairTable {
    // By (lead - 0x81) * 256 + trail: 0 for a pair not met yet, NOT_ALONE for one that does
    // not convert by itself into one character of at most three UTF-8 bytes, else those
    // bytes in the low three bytes and their number in the high one.
    static constexpr std::uint32_t NOT_ALONE = 0xFFFFFFFF;
    std::array<std::uint32_t, 126 * 256> entries;

    // The table is 126 KiB of which a mailbox meets a few rows. Taken from the heap it was
    // zeroed whole, a page fault per 4 KiB, on the first message of the charset in each
    // thread: a tenth of a new process's first page. Zero pages mapped from the kernel are
    // faulted in only where a pair is learnt. Null when the mapping fails: the converter
    // then reads the text alone.
    using Owner = std::unique_ptr<PairTable, void (*)(PairTable*)>;
    static Owner make() {
        void* mapped = ::mmap(nullptr, sizeof(PairTable), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return {nullptr, unmap};
        return {::new (mapped) PairTable, unmap};
    }
    static void unmap(PairTable* table) {
        if (table) ::munmap(table, sizeof(PairTable));
    }
};
static_assert(std::is_trivially_destructible_v<PairTable>);

// One converter per charset and thread: iconv_t is not thread-safe and costly to open.
class ConverterCache {
  public:
    struct Converter {
        iconv_t cd =
            reinterpret_cast<iconv_t>(-1);  // (iconv_t)-1 when iconv does not know the name
        std::unique_ptr<ByteTable> table;   // for a simple single-byte charset
        PairTable::Owner pairs{nullptr, PairTable::unmap};  // for a double-byte charset
    };

    ~ConverterCache() { clear(); }

    const Converter& get(const std::string& name) {
        auto it = cache_.find(name);
        if (it != cache_.end()) return it->second;
        // Spam invents charset names without end; keep the cache bounded.
        if (cache_.size() >= 64) clear();
        Converter converter;
        converter.cd = iconv_open("UTF-8", name.c_str());
        if (converter.cd == reinterpret_cast<iconv_t>(-1) && name.find('_') != std::string::npos) {
            std::string dashed = name;
            for (char& c : dashed)
                if (c == '_') c = '-';
            converter.cd = iconv_open("UTF-8", dashed.c_str());
        }
        if (converter.cd != reinterpret_cast<iconv_t>(-1) && is_simple_single_byte(name))
            converter.table = make_byte_table(converter.cd);
        if (converter.cd != reinterpret_cast<iconv_t>(-1) &&
            (is_double_byte(name) || is_iso2022jp(name)))
            converter.pairs = PairTable::make();
        return cache_.emplace(name, std::move(converter)).first->second;
    }

  private:
    void clear() {
        for (auto& [name, converter] : cache_)
            if (converter.cd != reinterpret_cast<iconv_t>(-1)) iconv_close(converter.cd);
        cache_.clear();
    }
    std::unordered_map<std::string, Converter> cache_;
};

thread_local ConverterCache CONVERTERS;

DecodeFailure invalid_byte(std::string_view label, std::string_view bytes, std::size_t pos) {
    return {DecodeFailure::Kind::InvalidBytes,
            fmt::format("'{}' codec can't decode byte 0x{:02x} in position {}", label,
                        static_cast<unsigned char>(bytes[pos]), pos)};
}

// Appends the decoded bytes to `out`; in strict mode, stops at the first invalid byte.
std::optional<DecodeFailure> decode_iconv(iconv_t cd, std::string_view bytes,
                                          std::string_view label, bool strict, std::string& out) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out.reserve(out.size() + bytes.size() * 2);
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        int err = errno;
        out.append(buffer, static_cast<std::size_t>(o - buffer));
        if (r != static_cast<std::size_t>(-1) || err == E2BIG) continue;
        if (strict) return invalid_byte(label, bytes, static_cast<std::size_t>(in - bytes.data()));
        out += REPLACEMENT;
        if (err == EINVAL) break;  // an incomplete sequence at the end
        ++in;
        --in_left;
    }
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    return std::nullopt;
}

// The table entry of the pair at `pair` as the converter turns it alone (after "ESC $ B"
// for ISO-2022-JP).
std::uint32_t learn_pair(iconv_t cd, const unsigned char* pair, bool jis = false) {
    char in_bytes[5] = {'\x1B', '$', 'B', static_cast<char>(pair[0]), static_cast<char>(pair[1])};
    char* in = jis ? in_bytes : in_bytes + 3;
    std::size_t in_left = jis ? 5 : 2;
    char buffer[8];
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const bool converted = iconv(cd, &in, &in_left, &o, &o_left) != static_cast<std::size_t>(-1) &&
                           iconv(cd, nullptr, nullptr, &o, &o_left) != static_cast<std::size_t>(-1);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const std::size_t n = sizeof buffer - o_left;
    if (!converted || in_left != 0 || n == 0 || n > 3) return PairTable::NOT_ALONE;
    std::size_t bad = 0;
    if (utf8_sequence(reinterpret_cast<const unsigned char*>(buffer), n, bad) != n)
        return PairTable::NOT_ALONE;
    std::uint32_t entry = static_cast<std::uint32_t>(n) << 24;
    for (std::size_t k = 0; k < n; ++k)
        entry |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[k])) << (8 * k);
    return entry;
}

// Writes the characters of the pair at `pair`, entry `index` of the table, at `o` and moves
// `o` past them, learning the entry on its first sight; false for a pair that does not
// convert alone. `o` must have room for three bytes.
bool write_pair(PairTable& table, std::size_t index, iconv_t cd, const unsigned char* pair,
                bool jis, char*& o) {
    std::uint32_t& entry = table.entries[index];
    if (entry == 0) entry = learn_pair(cd, pair, jis);
    if (entry == PairTable::NOT_ALONE) return false;
    o[0] = static_cast<char>(entry & 0xFF);
    o[1] = static_cast<char>((entry >> 8) & 0xFF);
    o[2] = static_cast<char>((entry >> 16) & 0xFF);
    o += entry >> 24;
    return true;
}

// decode_iconv for text of ASCII and pairs that each convert alone, which is then the
// same: appends it and returns true. For any other text (a GB18030 four-byte character, a
// byte the charset does not define, a lead byte at the end) returns false with `out` as
// it was, for decode_iconv to read the whole text.
bool decode_pairs(PairTable& table, iconv_t cd, std::string_view bytes, std::string& out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size(), start = out.size();
    // An ASCII byte gives one byte, a pair at most three; the three bytes after the last
    // character are room for writing an entry whole.
    out.resize(start + n + n / 2 + 3);
    char* o = out.data() + start;
    for (std::size_t i = 0; i < n;) {
        i = copy_ascii_words(in, i, n, o);
        if (i >= n) break;
        const unsigned char c = in[i];
        if (c < 0x80) {
            *o++ = static_cast<char>(c);
            ++i;
            continue;
        }
        if (c == 0x80 || c == 0xFF || i + 1 >= n ||
            !write_pair(table, (c - 0x81) * 256 + in[i + 1], cd, in + i, false, o)) {
            out.resize(start);
            return false;
        }
        i += 2;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return true;
}

// decode_pairs for ISO-2022-JP text of ASCII and JIS X 0208 pairs, switched between by
// "ESC $ B" and "ESC ( B" alone; false, with `out` as it was, for anything else.
bool decode_iso2022jp(PairTable& table, iconv_t cd, std::string_view bytes, std::string& out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size(), start = out.size();
    // An ASCII byte gives one byte, a pair at most three; room for writing an entry whole.
    out.resize(start + n + n / 2 + 3);
    char* o = out.data() + start;
    bool jis = false;
    auto give_up = [&] {
        out.resize(start);
        return false;
    };
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = in[i];
        if (c == 0x1B) {
            if (i + 2 >= n) return give_up();
            if (in[i + 1] == '$' && in[i + 2] == 'B') {
                jis = true;
            } else if (in[i + 1] == '(' && in[i + 2] == 'B') {
                jis = false;
            } else {
                return give_up();
            }
            i += 3;
            continue;
        }
        if (!jis) {
            if (c >= 0x80 || c == 0x0E || c == 0x0F) return give_up();
            *o++ = static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x21 || c > 0x7E || i + 1 >= n || in[i + 1] < 0x21 || in[i + 1] > 0x7E)
            return give_up();
        if (!write_pair(table, (c - 0x21) * 256 + in[i + 1], cd, in + i, true, o)) return give_up();
        i += 2;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return true;
}

// decode_iconv through the converter's table.
std::optional<DecodeFailure> decode_table(const ByteTable& table, std::string_view bytes,
                                          std::string_view label, bool strict, std::string& out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    // At most three bytes for a byte above 0x7F, U+FFFD included.
    std::size_t high = 0, i = 0;
#if defined(__SSE2__)
    // Each byte's high bit as 0 or 1, summed eight bytes at a time (without the POPCNT
    // instruction, which the build does not assume, a bit count is a library call).
    const __m128i one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
    __m128i sums = zero;
    for (; i + 16 <= bytes.size(); i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        sums =
            _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(_mm_srli_epi16(block, 7), one), zero));
    }
    high = static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
    for (; i < bytes.size(); ++i) high += in[i] >> 7;
    std::size_t start = out.size();
    out.resize(start + bytes.size() + 2 * high);
    char* o = out.data() + start;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        i = copy_ascii_words(in, i, bytes.size(), o);
        if (i >= bytes.size()) break;
        unsigned char c = in[i];
        if (c < 0x80) {
            *o++ = static_cast<char>(c);
            continue;
        }
        std::size_t n = table.length[c];
        if (n == 0) {
            if (strict) return invalid_byte(label, bytes, i);
            std::memcpy(o, REPLACEMENT.data(), REPLACEMENT.size());
            o += REPLACEMENT.size();
        } else {
            std::memcpy(o, table.utf8[c].data(), 3);  // room for three; n of them kept
            o += n;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return std::nullopt;
}

// `name` is canonical_charset(label).
std::optional<DecodeFailure> decode_named(std::string_view bytes, std::string_view label,
                                          const std::string& name, bool strict, std::string& out) {
    if (name == "UTF-8") {
        if (!strict) {
            if (is_valid_utf8(bytes)) {
                out.append(bytes);
            } else {
                out += utf8_replace(bytes);
            }
            return std::nullopt;
        }
        std::size_t bad = first_invalid_utf8(bytes);
        if (bad != std::string_view::npos) return invalid_byte(label, bytes, bad);
        out.append(bytes);
        return std::nullopt;
    }
    if (name == "WINDOWS-1252") return decode_table(cp1252_table(), bytes, label, strict, out);
    const ConverterCache::Converter* converter = name.empty() ? nullptr : &CONVERTERS.get(name);
    if (!converter || converter->cd == reinterpret_cast<iconv_t>(-1))
        return DecodeFailure{DecodeFailure::Kind::UnknownCharset,
                             fmt::format("unknown encoding: {}", label)};
    if (converter->table) return decode_table(*converter->table, bytes, label, strict, out);
    if (converter->pairs &&
        (is_iso2022jp(name) ? decode_iso2022jp(*converter->pairs, converter->cd, bytes, out)
                            : decode_pairs(*converter->pairs, converter->cd, bytes, out)))
        return std::nullopt;
    return decode_iconv(converter->cd, bytes, label, strict, out);
}

std::optional<DecodeFailure> decode_into(std::string_view bytes, std::string_view label,
                                         bool strict, std::string& out) {
    return decode_named(bytes, label, canonical_charset(label), strict, out);
}

void decode_append(std::string_view bytes, std::string_view label, bool strict,
                   const std::string& name, std::string& out) {
    if (auto failure = decode_named(bytes, label, name, strict, out)) {
        if (failure->kind == DecodeFailure::Kind::UnknownCharset)
            throw UnknownCharsetError(failure->message);
        throw CharsetDecodeError(failure->message);
    }
}

std::string decode(std::string_view bytes, std::string_view label, bool strict,
                   const std::string& name) {
    std::string out;
    decode_append(bytes, label, strict, name, out);
    return out;
}

}  // namespace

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

namespace {
std::string canonical_charset_uncached(std::string_view label);
}  // namespace

std::string canonical_charset(std::string_view label) {
    // Mail repeats a handful of labels, in turns (a UTF-8 name in a Latin-1 subject): the
    // last few asked for on this thread are kept, the oldest replaced first.
    struct Entry {
        std::string label, name;
    };
    thread_local std::array<Entry, 8> recent;
    thread_local std::size_t next = 0;
    if (label.empty()) return canonical_charset_uncached(label);
    for (const Entry& e : recent)
        if (e.label == label) return e.name;
    std::string name = canonical_charset_uncached(label);
    Entry& e = recent[next];
    next = (next + 1) % recent.size();
    e.label.assign(label);
    e.name = name;
    return name;
}

namespace {

std::string canonical_charset_uncached(std::string_view label) {
    while (!label.empty() &&
           (label.front() == ' ' || label.front() == '\t' || label.front() == '"'))
        label.remove_prefix(1);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\t' || label.back() == '"'))
        label.remove_suffix(1);
    if (label.empty() || label.size() > 64) return {};
    std::string key;
    key.reserve(label.size());
    for (char c : label) {
        c = lower(c);
        // iconv reads "//" suffixes and path-like names specially: only plain names pass.
        bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                     c == '.' || c == ':' || c == '+';
        if (!plain) return {};
        key += c;
    }
    for (const Alias& alias : ALIASES)
        if (alias.label == key) return std::string(alias.name);
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

}  // namespace

std::string decode_charset(std::string_view bytes, std::string_view charset) {
    return decode(bytes, charset, false, canonical_charset(charset));
}

std::string decode_charset(std::string&& bytes, std::string_view charset) {
    std::string name = canonical_charset(charset);
    if (name == "UTF-8" && is_valid_utf8(bytes)) return std::move(bytes);
    return decode(bytes, charset, false, name);
}

void decode_charset_into(std::string_view bytes, std::string_view charset, std::string& out) {
    decode_append(bytes, charset, false, canonical_charset(charset), out);
}

std::string decode_charset_strict(std::string_view bytes, std::string_view charset) {
    return decode(bytes, charset, true, canonical_charset(charset));
}

std::optional<DecodeFailure> decode_charset_strict_into(std::string_view bytes,
                                                        std::string_view charset,
                                                        std::string& out) {
    return decode_into(bytes, charset, true, out);
}

}  // namespace orvelle::mime
