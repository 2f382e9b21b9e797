// Charset labels as mail writes them, to the names the decoders know.
#include <array>
#include <string>
#include <string_view>

#include "orvelle/platform/mime/charset.hpp"

namespace orvelle::mime {

namespace {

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

}  // namespace orvelle::mime
