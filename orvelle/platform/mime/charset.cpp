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

using utf8::copy_ascii_words;
using utf8::put_utf8;
using utf8::REPLACEMENT;
using utf8::utf8_sequence;

// Windows-1252 as mail readers decode it: the 0x80-0x9F block as Windows defines it and the
// five bytes it leaves undefined as the C1 controls, so no byte is ever invalid.
constexpr std::array<char16_t, 32> CP1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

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
