/*
 * Turns what an IMAP server reports about a message into the record that the cache and the replies
 * use, and converts that record to JSON and back. A BODYSTRUCTURE value is first walked into a
 * parts map; the map then tells the header step which transfer encoding and charset apply to the
 * start of the body, so parse_bodystructure has to run before make_email_headers. Body bytes pass
 * through transfer decoding, charset decoding, tag removal and line filtering to become the
 * excerpt. A structure that cannot be read is logged and thrown on, while an undecodable header or
 * excerpt is logged and the record is still built. The compiled excerpt patterns are the one piece
 * of state shared between calls.
 */
#include "orvelle/server/mail/message.hpp"

// Has to stand before the include: pcre2.h uses it to map the generic function names to the 8-bit
// library, which matches the bytes held in std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/imap/envelope.hpp"
#include "orvelle/platform/markdown/markdown.hpp"
#include "orvelle/platform/mime/charset.hpp"
#include "orvelle/platform/mime/encoded_words.hpp"
#include "orvelle/platform/mime/transfer.hpp"

namespace orvelle::mail {

namespace {

using imap::Value;

// Changes a to z and nothing else, whatever the locale, so bytes of multi-byte UTF-8 characters
// pass through untouched. MIME names are compared in this form because servers differ in their
// case.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Bytes as a readable literal for log lines: printable ASCII as is, the rest escaped.
std::string bytes_repr(std::string_view bytes) {
    std::string out = "'";
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and the
    // range tests below would misjudge them. Byte 0xE9 comes out as \xe9.
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

// ----------------------------------------------------------------------------------------
// BODYSTRUCTURE

// Deeper than any server nests MIME parts (Dovecot stops at 100); guards the stack.
constexpr int MAX_STRUCTURE_DEPTH = 256;

// Writes the structure back as IMAP-like text for the log line of a failed parse. Since it runs
// while an error is being handled, it shortens a list that is nested too deeply to "(...)" where
// walk would throw.
void structure_text(const Value& v, std::string& out, int depth) {
    switch (v.kind) {
        case Value::Kind::Nil: out += "NIL"; break;
        case Value::Kind::Number: out += std::to_string(v.number); break;
        case Value::Kind::Atom: out += mime::utf8_replace(v.text); break;
        case Value::Kind::String: {
            std::string quoted = bytes_repr(v.text);
            // bytes_repr wraps its result in single quotes; the first and last characters are cut
            // off and double quotes put in their place, so 'abc' becomes "abc".
            out += '"' + quoted.substr(1, quoted.size() - 2) + '"';
            break;
        }
        case Value::Kind::List:
            if (depth > MAX_STRUCTURE_DEPTH) {
                out += "(...)";
                break;
            }
            out += '(';
            for (std::size_t i = 0; i < v.list.size(); ++i) {
                if (i) out += ' ';
                structure_text(v.list[i], out, depth + 1);
            }
            out += ')';
            break;
    }
}

// Checked access to a list member: a truncated structure raises ValueError here, where plain
// indexing would read past the end of the vector.
const Value& element(const Value& part, std::size_t position) {
    if (position >= part.list.size())
        throw ValueError(fmt::format("bodystructure has no element at position {}", position));
    return part.list[position];
}

// A number is accepted as text and spelled in decimal, so a parameter value sent as the bare
// number 7 reads as "7". NIL and lists give nothing.
std::optional<std::string> optional_text(const Value& v) {
    if (v.has_text()) return mime::utf8_replace(v.text);
    if (v.is_number()) return std::to_string(v.number);
    return std::nullopt;
}

// Unlike optional_text, NIL or a list is an error here and ends the whole parse. An empty string
// passes, and describe_leaf deals with it.
std::string required_text(const Value& part, std::size_t position) {
    auto text = optional_text(element(part, position));
    if (!text) throw TypeError(fmt::format("bodystructure element {} is not text", position));
    return *text;
}

// A parameter list read into a map with upper-cased keys; list values become nested maps.
struct ParamMap {
    struct Entry {
        std::string key;
        // Points into the parsed server reply and owns nothing, so the map must not outlive the
        // structure it was read from.
        const Value* value;
        // Set when the value is a list and null otherwise; callers test it to tell a plain
        // parameter from a group such as a disposition.
        std::shared_ptr<ParamMap> nested;
    };
    std::vector<Entry> entries;

    // The key must be given in upper case, the form read() stores. The pointer is good until the
    // next read(), which may move the entries.
    const Entry* get(std::string_view key) const {
        for (const Entry& e : entries)
            if (e.key == key) return &e;
        return nullptr;
    }

    // Takes the list as key and value pairs: ("charset" "utf-8") gives CHARSET, and ("attachment"
    // ("filename" "a.pdf")) gives ATTACHMENT with a nested FILENAME. It may be called several
    // times on one map, and each call adds to what is there.
    void read(const Value& list, int depth) {
        if (depth > MAX_STRUCTURE_DEPTH) throw ValueError("bodystructure parameters nest too deeply");
        const auto& items = list.list;
        for (std::size_t i = 0; i < items.size(); i += 2) {
            // A pair whose key is not text is skipped together with its value, which keeps the
            // pairing of the rest in step.
            if (!items[i].has_text()) continue;
            if (i + 1 >= items.size())
                throw ValueError(fmt::format("parameter list has no value for {}",
                                             bytes_repr(items[i].text)));
            Entry entry{ascii_upper(items[i].text), &items[i + 1], nullptr};
            if (items[i + 1].is_list()) {
                entry.nested = std::make_shared<ParamMap>();
                entry.nested->read(items[i + 1], depth + 1);
            }
            // Keys stay unique: a repeated key takes the new value at its old place. As
            // describe_leaf reads the extension lists after the main parameters, a value from the
            // later list wins.
            auto it = std::find_if(entries.begin(), entries.end(),
                                   [&](const Entry& e) { return e.key == entry.key; });
            if (it != entries.end()) {
                *it = std::move(entry);
            } else {
                entries.push_back(std::move(entry));
            }
        }
    }
};

// Absent, NIL, empty text and an empty nested list all count as empty. A number does not.
bool empty_entry(const ParamMap::Entry* e) {
    if (!e) return true;
    if (e->nested) return e->nested->entries.empty();
    if (e->value->is_nil()) return true;
    return e->value->has_text() && e->value->text.empty();
}

// Removes any run of brackets at both ends and leaves those inside alone: "<a@b>" becomes "a@b",
// and a text of brackets alone becomes empty.
std::string strip_angle_brackets(std::string text) {
    std::size_t begin = text.find_first_not_of("<>");
    if (begin == std::string::npos) return {};
    std::size_t end = text.find_last_not_of("<>");
    return text.substr(begin, end - begin + 1);
}

// Reads a single part by the fixed positions of BODYSTRUCTURE: type 0, subtype 1, parameters 2,
// content id 3, encoding 5 and size 6. Anything from 7 on depends on the type and the server, so
// it is searched for parameters by key. A missing or wrongly typed required field throws and ends
// the parse.
PartDescription describe_leaf(const Value& part) {
    PartDescription d;
    d.type = required_text(part, 0);
    d.subtype = required_text(part, 1);
    // RFC 2045: a missing or unreadable media type means TEXT/PLAIN.
    if (d.type.empty()) {
        // Both are replaced, since a subtype means nothing without its type.
        d.type = "TEXT", d.subtype = "PLAIN";
    } else if (d.subtype.empty() && ascii_upper(d.type) == "TEXT") {
        d.subtype = "PLAIN";
    }
    const Value& id = element(part, 3);
    if (!id.is_nil()) {
        auto text = optional_text(id);
        if (!text) throw TypeError("bodystructure content id is not text");
        d.content_id = strip_angle_brackets(std::move(*text));
    }
    d.encoding = required_text(part, 5);
    const Value& size = element(part, 6);
    if (!size.is_number()) throw TypeError("bodystructure size is not a number");
    d.size = static_cast<std::int64_t>(size.number);

    ParamMap params;
    // Plain indexing is enough here, because element(part, 6) has already shown that the list
    // holds at least seven members.
    const Value& list = part.list[2];
    if (list.is_list() && !list.list.empty()) params.read(list, 0);
    // Disposition and other extension data sit at differing positions, so each list found there is
    // merged into the same map. A list of one member is passed over: it holds no pair, and read()
    // would throw on a lone text such as ("en").
    for (std::size_t i = 7; i < part.list.size(); ++i)
        if (part.list[i].is_list() && part.list[i].list.size() > 1) params.read(part.list[i], 0);

    // Gives nothing for a missing entry or one whose value is a list, so a nested group is not
    // mistaken for a name or charset.
    auto text_param = [](const ParamMap::Entry* e) -> std::optional<std::string> {
        return e && !e->nested ? optional_text(*e->value) : std::nullopt;
    };
    if (auto charset = text_param(params.get("CHARSET"))) d.charset = std::move(charset);
    if (auto name = text_param(params.get("NAME"))) d.name = std::move(name);
    // An attachment entry without content, such as ("attachment" NIL), counts as absent, and the
    // inline one is tried in its place.
    const ParamMap::Entry* disposition = params.get("ATTACHMENT");
    if (empty_entry(disposition)) disposition = params.get("INLINE");
    // The disposition's file name is applied after NAME and so replaces it: with NAME "a.pdf" and
    // FILENAME "b.pdf", the part is called "b.pdf".
    if (disposition && disposition->nested) {
        if (auto filename = text_param(disposition->nested->get("FILENAME"))) d.name = std::move(filename);
    }
    return d;
}

// Appends the leaves in depth-first order with their IMAP part numbers. A multipart adds no entry
// of its own; it only lends its number as a prefix. A text followed by a multipart of two gives
// "1", "2.1" and "2.2". An exception leaves `out` partly filled.
void walk(const Value& structure, const std::string& number, PartsMap& out, int depth) {
    if (depth > MAX_STRUCTURE_DEPTH) throw ValueError("bodystructure nests too deeply");
    if (!structure.is_list()) throw TypeError("bodystructure part is not a list");
    const Value& first = element(structure, 0);
    // In this value tree a multipart holds its children together in one list at position 0,
    // whereas a leaf has its type text there.
    if (first.is_list()) {
        for (std::size_t i = 0; i < first.list.size(); ++i) {
            std::string child = number.empty() ? std::to_string(i + 1) : fmt::format("{}.{}", number, i + 1);
            walk(first.list[i], child, out, depth + 1);
        }
        return;
    }
    // A message that is not a multipart has no number passed down, and IMAP addresses its sole
    // part as "1".
    out.parts.emplace_back(number.empty() ? "1" : number, describe_leaf(structure));
}

// ----------------------------------------------------------------------------------------
// Excerpt patterns

class Pattern {
public:
    // Compiles once so that each later use only matches. If compilation fails, the constructor
    // throws with code_ still null, and nothing is left to free.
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
        // The result is not checked because JIT is only a speed-up: without it PCRE2 matches with
        // its interpreter and finds the same text.
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    }
    ~Pattern() { pcre2_code_free(code_); }

    // Every match removed.
    std::string remove_all(const std::string& text) const {
        // Match data is written during a search, so each call makes its own. The compiled code is
        // only read, which lets several threads use one shared Pattern.
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        // Removing matches cannot lengthen the text, so its own size is enough, plus one unit for
        // the terminating zero that PCRE2 writes.
        std::string out(text.size() + 1, '\0');
        // Goes in as the capacity of the buffer and comes back as the length of the result without
        // the terminating zero, which is what resize needs.
        PCRE2_SIZE length = out.size();
        int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL, match.get(), nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(""), 0,
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        // A result of zero or more is the number of replacements; a negative one is an error code.
        // The exception ends in extract_excerpt, where the message is left without an excerpt.
        if (rc < 0) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(rc, message, sizeof message);
            throw RuntimeError(reinterpret_cast<const char*>(message));
        }
        out.resize(length);
        return out;
    }

private:
    // Owned by this object and freed in its destructor. A copy would free the same code twice, so
    // patterns stay in place as function statics.
    pcre2_code* code_ = nullptr;
};

const Pattern& style_pattern() {
    static const Pattern p("<style.*>.*(?:</style>)?", PCRE2_DOTALL);
    return p;
}
const Pattern& tag_pattern() {
    // Without PCRE2_DOTALL the dot does not cross a line feed, so this takes tags that open and
    // close on one line. The static is compiled at the first call, and the language makes that
    // initialisation thread-safe.
    static const Pattern p("<.*?>", 0);
    return p;
}
const Pattern& open_tag_pattern() {
    // Meant to run after tag_pattern. [^>] does cross line ends, so it catches a tag spread over
    // lines, and one that the end of the fetched window has cut off is removed to the end of the
    // text.
    static const Pattern p("<[^>]*", 0);
    return p;
}

// Length of the line break at s[i] (LF, CR, CR LF, VT, FF, U+001C-U+001E, U+0085, U+2028,
// U+2029), or 0.
std::size_t line_break_at(std::string_view s, std::size_t i) {
    // Works on UTF-8 bytes and needs i < s.size(). CR LF counts as one break of two bytes, so it
    // yields no empty line in between. U+2028 is E2 80 A8 and gives 3; each look ahead is
    // bounds-checked for text that ends mid-character.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
        return 3;
    return 0;
}

// Length of the white-space character at s[i] (Unicode White_Space), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    // The index has to be at the first byte of a character and inside the text. A sequence cut off
    // at the end gives 0 and so counts as no space.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
    if (c < 0x80 || i + 1 >= s.size()) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xC2) return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
    if (i + 2 >= s.size()) return 0;
    unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                               // U+1680
    // In valid UTF-8 the third byte is at least 0x80, so c2 <= 0x8A covers U+2000 to U+200A. The
    // other three values are U+2028, U+2029 and U+202F.
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                               // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                               // U+3000
    return 0;
}

// The result is a view into the caller's text, which must stay alive and unchanged while the view
// is used.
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
        // Bytes of the form 10xxxxxx continue a character, so the walk goes back to its first
        // byte. For "a" and a no-break space (61 C2 A0) it moves from A0 to C2, space_at gives 2,
        // which equals 3 - 1, and both bytes are removed.
        std::size_t start = line.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
        if (space_at(line, start) != line.size() - start) break;
        line.remove_suffix(line.size() - start);
    }
    return line;
}

// "Content-" is 8 bytes long; at least one letter or hyphen must follow, and then a colon at once.
// "Content-Type: text/plain" matches, while "Content-: x" and "Content-wise, all is well" do not.
// The test keeps the headers of inner parts, found in a raw multipart body, out of the excerpt.
bool is_part_header_line(std::string_view line) {
    if (!line.starts_with("Content-")) return false;
    std::size_t i = 8;
    while (i < line.size() && ((line[i] >= 'A' && line[i] <= 'Z') || (line[i] >= 'a' && line[i] <= 'z') || line[i] == '-'))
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

// ----------------------------------------------------------------------------------------
// Header block

struct RawField {
    std::string name;
    std::string value;
};

// RFC 5322 fields without unfolding: continuation lines stay in the value; the blanks after
// the colon and the final line break go. Parsing ends at the first line that is neither a
// field nor a continuation (the blank line that ends the block).
std::vector<RawField> raw_fields(std::string_view text) {
    // Walks line by line with `i` at the start of a line, `end` at its break and `next` after the
    // break. "Subject: a\r\n b\r\n" gives the value "a\r\n b".
    std::vector<RawField> fields;
    std::size_t i = 0, n = text.size();
    while (i < n) {
        std::size_t end = i;
        while (end < n && text[end] != '\r' && text[end] != '\n') ++end;
        std::size_t next = end;
        if (next < n) next += (text[next] == '\r' && next + 1 < n && text[next + 1] == '\n') ? 2 : 1;
        std::string_view line = text.substr(i, end - i);
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            // The continuation is added with its leading blank and its line break. One that comes
            // before the first field has nothing to belong to and is dropped.
            if (!fields.empty()) fields.back().value.append(text.substr(i, next - i));
        } else {
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) break;
            // A name may hold printable ASCII without blanks, 0x21 to 0x7E. A line with another
            // byte before its colon is taken as the end of the headers, not as a field.
            bool name_ok = true;
            for (std::size_t k = 0; k < colon; ++k)
                if (static_cast<unsigned char>(line[k]) <= 0x20 || static_cast<unsigned char>(line[k]) >= 0x7F)
                    name_ok = false;
            if (!name_ok) break;
            // Runs up to `next`, not `end`, so the line break stays in the value in case a
            // continuation follows.
            std::string_view rest = text.substr(i + colon + 1, next - i - colon - 1);
            std::size_t blanks = rest.find_first_not_of(" \t");
            fields.push_back({std::string(line.substr(0, colon)),
                              std::string(blanks == std::string_view::npos ? std::string_view{} : rest.substr(blanks))});
        }
        i = next;
    }
    // Trailing breaks can go only now, when it is known that no more continuation lines will be
    // added.
    for (RawField& f : fields)
        while (!f.value.empty() && (f.value.back() == '\r' || f.value.back() == '\n')) f.value.pop_back();
    return fields;
}

// ----------------------------------------------------------------------------------------
// Header record helpers

template <class Map>
const Value& item(const Map& data, const char* key) {
    // A FETCH item the server left out raises KeyError, so a record is not built with a made-up
    // default.
    auto it = data.find(key);
    if (it == data.end()) throw KeyError(fmt::format("'{}'", key));
    return it->second;
}

std::uint64_t number_item(const imap::FetchItems& data, const char* key) {
    const Value& v = item(data, key);
    if (!v.is_number()) throw TypeError(fmt::format("FETCH item {} is not a number", key));
    return v.number;
}

// A subject or display name; one that cannot be decoded is kept as written, so that one
// broken message does not stop its folder from loading.
std::string decode_header_or_keep(const std::optional<std::string>& value) {
    try {
        return decode_header(value);
    } catch (const std::exception& e) {
        // The optional certainly holds a value here: for an absent one decode_header returns an
        // empty string before it decodes anything.
        std::string raw = mime::utf8_replace(*value);
        log::warning(fmt::format("Could not decode header, kept as written: {} (value={})", e.what(),
                                 bytes_repr(*value)));
        return raw;
    }
}

// Used when building a record; an undecodable name is kept as written, whereas make_contact_tuple
// lets the error out. An empty name becomes none.
ContactTuple contact_tuple(const imap::Address& address) {
    std::optional<std::string> name;
    if (address.name && !address.name->empty()) name = decode_header_or_keep(address.name);
    return {std::move(name), format_address(address)};
}

// Placeholders that servers put into an ENVELOPE for an address they could not read.
bool is_placeholder(const imap::Address& address) {
    // One bad half is enough. Such an address still appears in the record's lists and is only kept
    // from being saved as a contact.
    return address.mailbox == "MISSING_MAILBOX" || address.host == "MISSING_DOMAIN" ||
           address.host == "SYNTAX_ERROR" || address.host == ".MISSING-HOST-NAME.";
}

// Three results are kept apart: no header gives monostate, an empty header an empty string, and
// other values a list of ids. A value of blanks alone gives an empty list.
References split_references(const std::map<std::string, std::string>& headers) {
    auto it = headers.find("References");
    if (it == headers.end()) return std::monostate{};
    const std::string& value = it->second;
    if (value.empty()) return std::string();
    std::vector<std::string> ids;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (i < value.size()) {
        while (i < value.size() && space(value[i])) ++i;
        std::size_t start = i;
        while (i < value.size() && !space(value[i])) ++i;
        if (i > start) ids.emplace_back(value, start, i - start);
    }
    // Some mailers join the ids with commas and no blanks.
    if (ids.size() == 1 && ids[0].find(">,<") != std::string::npos) {
        // Reached when splitting at blanks left a single piece: "<a@x>,<b@y>" becomes "<a@x>" and
        // "<b@y>". Commas in a value that did contain blanks between ids are left alone.
        std::string joined = std::move(ids[0]);
        ids.clear();
        std::size_t start = 0;
        while (true) {
            std::size_t comma = joined.find(',', start);
            // After the last comma `comma` is npos, and npos - start is still a huge count, which
            // substr cuts to the rest of the string.
            ids.push_back(joined.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return ids;
}

// Each contact becomes a pair [name or null, address], the shape contacts_from_json expects.
Json contacts_json(const std::vector<ContactTuple>& contacts) {
    Json out = Json::array();
    for (const auto& [name, email] : contacts) out.push_back(Json::array({name ? Json(*name) : Json(nullptr), email}));
    return out;
}

std::vector<ContactTuple> contacts_from_json(const Json& json) {
    std::vector<ContactTuple> out;
    // at() throws for a pair that is too short and get() for a wrong type, so a damaged record
    // fails as a whole and is not half read.
    for (const Json& pair : json) {
        std::optional<std::string> name;
        if (!pair.at(0).is_null()) name = pair.at(0).get<std::string>();
        out.emplace_back(std::move(name), pair.at(1).get<std::string>());
    }
    return out;
}

template <class T>
Json optional_json(const std::optional<T>& v) {
    // Writes null for a missing value, which keeps the key present for those who read the JSON.
    return v ? Json(*v) : Json(nullptr);
}

// An absent key and a null read the same, so this serves both the fields written as null and those
// left out.
std::optional<std::string> optional_string(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// ========================================================================================
// Parts map

const PartDescription* PartsMap::find(std::string_view part_number) const {
    // Returns a pointer into the vector, or null for an unknown number; adding parts may
    // invalidate it.
    for (const auto& [number, part] : parts)
        if (number == part_number) return &part;
    return nullptr;
}

BodyEncoding body_encoding(const PartDescription& part) { return {part.encoding, part.charset}; }

// content_id is written as null when missing, but charset and name are left out.
// parts_map_from_json accepts both forms.
Json to_json(const PartDescription& part) {
    Json out = Json::object();
    out["type"] = part.type;
    out["subtype"] = part.subtype;
    out["encoding"] = part.encoding;
    out["content_id"] = optional_json(part.content_id);
    out["size"] = part.size;
    if (part.charset) out["charset"] = *part.charset;
    if (part.name) out["name"] = *part.name;
    return out;
}

// Part numbers and the fixed keys share one object. They do not clash, because the numbers made by
// walk consist of digits and dots.
Json to_json(const PartsMap& parts) {
    Json out = Json::object();
    for (const auto& [number, part] : parts.parts) out[number] = to_json(part);
    out["attachments"] = parts.attachments;
    // Whether "plain" is written before or after "html" carries plain_found_first;
    // parts_map_from_json recovers the flag from that order, so these three lines must not be
    // rearranged.
    if (parts.plain_found_first && parts.plain) out["plain"] = *parts.plain;
    if (parts.html) out["html"] = *parts.html;
    if (!parts.plain_found_first && parts.plain) out["plain"] = *parts.plain;
    return out;
}

PartsMap parts_map_from_json(const Json& json) {
    PartsMap parts;
    for (auto it = json.begin(); it != json.end(); ++it) {
        const std::string& key = it.key();
        if (key == "attachments") {
            parts.attachments = it->get<std::vector<std::string>>();
        } else if (key == "html") {
            parts.html = it->get<std::string>();
        } else if (key == "plain") {
            parts.plain = it->get<std::string>();
            // True when no "html" key has come up yet, which is the same test parse_bodystructure
            // applies to the parts themselves.
            parts.plain_found_first = !parts.html.has_value();
        } else {
            // Every other key is taken for a part number. A new fixed key needs its own branch
            // above, or at("type") would throw on it.
            const Json& d = *it;
            PartDescription part;
            part.type = d.at("type").get<std::string>();
            part.subtype = d.at("subtype").get<std::string>();
            part.encoding = d.at("encoding").get<std::string>();
            part.content_id = optional_string(d, "content_id");
            part.size = d.at("size").get<std::int64_t>();
            part.charset = optional_string(d, "charset");
            part.name = optional_string(d, "name");
            parts.parts.emplace_back(key, std::move(part));
        }
    }
    return parts;
}

PartsMap parse_bodystructure(const imap::Value& structure) {
    PartsMap out;
    try {
        walk(structure, "", out, 0);
    } catch (const std::exception& e) {
        // The structure is logged as text before the error goes on to the caller, since the
        // exception alone does not show which reply caused it.
        std::string text;
        structure_text(structure, text, 0);
        log::warning(fmt::format("Could not parse bodystructure: {} (struct={})", e.what(), text));
        throw;
    }
    // The first HTML and the first plain text part become the bodies; all others, further text
    // parts included, are listed as attachments. With 1.1 TEXT/PLAIN, 1.2 TEXT/HTML and 2
    // APPLICATION/PDF, plain is "1.1", html is "1.2", attachments holds "2" and plain_found_first
    // is true.
    for (const auto& [number, part] : out.parts) {
        if (ascii_upper(part.type) == "TEXT") {
            std::string subtype = ascii_upper(part.subtype);
            if (!out.html && subtype == "HTML") {
                out.html = number;
                continue;
            }
            if (!out.plain && subtype == "PLAIN") {
                out.plain = number;
                out.plain_found_first = !out.html.has_value();
                continue;
            }
        }
        out.attachments.push_back(number);
    }
    return out;
}

// ========================================================================================
// Decoding

std::string decode_string(std::string_view data, const std::optional<BodyEncoding>& description, bool as_str) {
    // Works in two stages: undo the transfer encoding, then turn the charset into UTF-8. Encodings
    // other than quoted-printable and base64 leave the bytes as they are, as does a missing
    // description.
    std::string bytes;
    std::optional<std::string> charset;
    if (description) {
        std::string encoding = ascii_lower(description->encoding);
        if (description->charset && !description->charset->empty()) charset = ascii_lower(*description->charset);
        if (encoding == "quoted-printable") {
            bytes = mime::decode_quoted_printable(data);
        } else if (encoding == "base64") {
            try {
                bytes = mime::decode_base64(data);
            } catch (const mime::Base64Error&) {
                // A body cut off mid-group (the excerpt window does that): keep the lines
                // that decode by themselves.
                bool any = false;
                // Each piece between blanks is decoded by itself and failures are skipped. If the
                // second piece of "SGVsbG8h V29yb" does not decode, "Hello!" is still kept.
                std::size_t i = 0;
                auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
                while (i < data.size()) {
                    while (i < data.size() && space(data[i])) ++i;
                    std::size_t start = i;
                    while (i < data.size() && !space(data[i])) ++i;
                    if (i == start) break;
                    try {
                        std::string piece = mime::decode_base64(data.substr(start, i - start));
                        if (any) bytes += '\n';
                        bytes += piece;
                        any = true;
                    } catch (const mime::Base64Error&) {
                    }
                }
                // When no piece could be decoded, the error of the first full attempt goes on to
                // the caller.
                if (!any) throw;
            }
        } else {
            bytes.assign(data);
        }
    } else {
        bytes.assign(data);
    }
    // A named charset is applied whatever as_str says. Raw bytes come back only when there is no
    // charset and as_str is false.
    if (charset) return mime::decode_charset(bytes, *charset);
    if (as_str) return mime::utf8_replace(bytes);
    return bytes;
}

std::string decode_header(const std::optional<std::string>& value) {
    if (!value) return "";
    return decode_header(std::string_view(*value));
}

std::string decode_header(std::string_view value) {
    // Stray bytes are replaced first, so the encoded-word decoder is given valid UTF-8.
    return mime::decode_encoded_words(mime::utf8_replace(value));
}

// Names keep the spelling of the message, and of several fields with the same name the last one
// wins. One undecodable value makes the whole call throw; make_email_headers then falls back to
// the raw fields.
std::map<std::string, std::string> extract_headers(std::string_view block) {
    std::map<std::string, std::string> headers;
    for (RawField& field : raw_fields(mime::utf8_replace(block)))
        headers[std::move(field.name)] = decode_header(std::string_view(field.value));
    return headers;
}

std::optional<std::string> extract_excerpt(std::string_view raw_body, const std::optional<BodyEncoding>& description) {
    try {
        std::string text = decode_string(raw_body, description);
        // The order counts: style blocks are found by their tag, so they must go before the tags
        // do, or their rules would remain as text. Unfinished tags come last, when the complete
        // ones are gone.
        text = style_pattern().remove_all(text);
        text = tag_pattern().remove_all(text);
        text = open_tag_pattern().remove_all(text);

        // Holds views into `text`, which therefore must not change until the excerpt has been put
        // together.
        std::vector<std::string_view> lines;
        std::string_view s = text;
        std::size_t start = 0, i = 0;
        auto take = [&](std::string_view raw) {
            std::string_view line = strip_spaces(raw);
            // Besides empty lines this drops those starting with "#" or "-", among them multipart
            // boundaries, which begin with "--". A line already taken is not repeated: "Hi", "",
            // "-- ", "Thanks", "Hi" gives "Hi" and "Thanks".
            if (line.empty() || line[0] == '#' || line[0] == '-' || is_part_header_line(line)) return;
            for (std::string_view seen : lines)
                if (seen == line) return;
            lines.push_back(line);
        };
        while (i < s.size()) {
            std::size_t brk = line_break_at(s, i);
            if (!brk) {
                ++i;
                continue;
            }
            take(s.substr(start, i - start));
            i += brk;
            start = i;
        }
        // The loop hands over a line when it meets its break, so a last line without one is still
        // waiting here.
        if (start < s.size()) take(s.substr(start));
        // A body with no usable line gives no excerpt, the same result as a failed decoding.
        if (lines.empty()) return std::nullopt;
        std::string excerpt;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (k) excerpt += '\n';
            excerpt += lines[k];
        }
        return excerpt;
    } catch (const std::exception& e) {
        log::warning(fmt::format("Could not extract excerpt: {} (data={}, meta={})", e.what(), bytes_repr(raw_body),
                                 describe_meta(description)));
        return std::nullopt;
    }
}

std::string markdownify(std::string_view text, bool linkify) { return markdown::render_html(text, linkify); }

// ========================================================================================
// Email header record

std::string format_address(const imap::Address& address) {
    // When one half is missing the other stands alone, without a dangling "@"; with both missing
    // the result is empty.
    std::string mailbox = address.mailbox && !address.mailbox->empty() ? mime::utf8_replace(*address.mailbox) : "";
    std::string host = address.host && !address.host->empty() ? mime::utf8_replace(*address.host) : "";
    if (host.empty()) return mailbox;
    if (mailbox.empty()) return host;
    return mailbox + "@" + host;
}

// A name that cannot be decoded makes this throw, and make_contacts with it.
ContactTuple make_contact_tuple(const imap::Address& address) {
    std::optional<std::string> name;
    if (address.name && !address.name->empty()) name = decode_header(address.name);
    return {std::move(name), format_address(address)};
}

std::vector<ContactTuple> make_contacts(const std::vector<imap::Address>& addresses) {
    std::vector<ContactTuple> out;
    out.reserve(addresses.size());
    for (const auto& address : addresses) out.push_back(make_contact_tuple(address));
    return out;
}

std::string format_iso_date(const imap::DateTime& d) {
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute, d.second);
    if (d.utc_offset_minutes) {
        // The sign is taken off first because division and remainder of a negative number are both
        // negative. An offset of -330 gives 330 / 60 = 5 and 330 % 60 = 30, written "-05:30". A
        // date without an offset gets no suffix.
        int offset = *d.utc_offset_minutes;
        char sign = offset < 0 ? '-' : '+';
        if (offset < 0) offset = -offset;
        out += fmt::format("{}{:02}:{:02}", sign, offset / 60, offset % 60);
    }
    return out;
}

// `parts` must come from the same message, as it decides how the body start is decoded. A missing
// FETCH item throws, and so no record results; undecodable headers and excerpts are tolerated.
EmailHeaders make_email_headers(std::string_view account_name, const FolderNames& folder, std::uint64_t uid,
                                const imap::FetchItems& data, const PartsMap& parts, bool save_contacts) {
    const Value& block = item(data, HEADER_FIELDS_KEY);
    std::map<std::string, std::string> headers;
    try {
        headers = extract_headers(block.has_text() ? std::string_view(block.text) : std::string_view{});
    } catch (const std::exception& e) {
        log::warning(fmt::format("Could not decode header, kept as written: {} (value={})", e.what(),
                                 bytes_repr(block.text)));
        // All fields of the block are taken raw here, not just the one that failed, because
        // extract_headers returns nothing when it throws.
        for (RawField& field : raw_fields(mime::utf8_replace(block.text)))
            headers[std::move(field.name)] = std::move(field.value);
    }

    EmailHeaders record;
    record.uid = uid;
    record.seq = number_item(data, "SEQ");
    const Value& flags = item(data, "FLAGS");
    for (const Value& flag : flags.list)
        if (flag.has_text()) record.flags.push_back(flag.text);
    record.size = number_item(data, "RFC822.SIZE");

    // Chooses the encoding for the excerpt. If the first part is itself a multipart, the map has
    // no "1", and its first child "1.1" is used. Failing that, the message's own
    // Content-Transfer-Encoding applies, without a charset; otherwise the bytes are read as they
    // stand.
    std::optional<BodyEncoding> description;
    if (const PartDescription* part = parts.find("1")) {
        description = body_encoding(*part);
    } else if (const PartDescription* nested = parts.find("1.1")) {
        description = body_encoding(*nested);
    } else if (auto cte = headers.find("Content-Transfer-Encoding"); cte != headers.end() && !cte->second.empty()) {
        description = BodyEncoding{cte->second, std::nullopt};
    }
    if (description) record.content_encoding = description->encoding;
    const Value& body = item(data, BODY_START_KEY);
    record.excerpt = extract_excerpt(body.has_text() ? std::string_view(body.text) : std::string_view{}, description);
    record.parts = parts;
    record.account_name = account_name;
    record.server_folder_name = folder.server_name;
    record.folder_name = folder.alias_name;

    imap::Envelope envelope = imap::decode_envelope(item(data, "ENVELOPE"));
    if (envelope.date) record.date = format_iso_date(*envelope.date);
    record.subject = envelope.subject ? decode_header_or_keep(envelope.subject) : "";

    std::vector<ContactTuple> harvest;
    // Shared by all six address lists, so somebody who is both sender and recipient is harvested
    // once. The name is part of the key: one address under two names counts as two contacts.
    std::set<ContactTuple> seen;
    auto convert = [&](const std::vector<imap::Address>& addresses) {
        std::vector<ContactTuple> out;
        out.reserve(addresses.size());
        for (const imap::Address& address : addresses) {
            out.push_back(contact_tuple(address));
            // The test order matters: insert() runs last, so placeholders do not enter `seen`.
            if (save_contacts && !is_placeholder(address) && seen.insert(out.back()).second)
                harvest.push_back(out.back());
        }
        return out;
    };
    record.from = convert(envelope.from);
    record.to = convert(envelope.to);
    record.send = convert(envelope.sender);
    record.cc = convert(envelope.cc);
    record.bcc = convert(envelope.bcc);
    record.reply_to = convert(envelope.reply_to);
    record.in_reply_to = envelope.in_reply_to;
    record.message_id = envelope.message_id;
    record.references = split_references(headers);
    // Done last, in one call, so a message that fails earlier leaves no contacts behind.
    if (save_contacts && !harvest.empty()) add_contacts(harvest);
    return record;
}

// Keys without a value are written as null, not left out. Names must match
// email_headers_from_json, which demands most of them.
Json to_json(const EmailHeaders& r) {
    Json out = Json::object();
    out["uid"] = r.uid;
    out["seq"] = r.seq;
    out["flags"] = r.flags;
    out["size"] = r.size;
    out["excerpt"] = optional_json(r.excerpt);
    out["content_encoding"] = optional_json(r.content_encoding);
    out["parts"] = to_json(r.parts);
    out["account_name"] = r.account_name;
    out["server_folder_name"] = r.server_folder_name;
    out["folder_name"] = r.folder_name;
    out["date"] = optional_json(r.date);
    out["subject"] = r.subject;
    out["from"] = contacts_json(r.from);
    out["to"] = contacts_json(r.to);
    out["send"] = contacts_json(r.send);
    out["cc"] = contacts_json(r.cc);
    out["bcc"] = contacts_json(r.bcc);
    out["reply_to"] = contacts_json(r.reply_to);
    out["in_reply_to"] = optional_json(r.in_reply_to);
    out["message_id"] = optional_json(r.message_id);
    // The three states stay distinct in JSON as null, a string or an array, and are told apart by
    // type when read back.
    if (std::holds_alternative<std::monostate>(r.references)) {
        out["references"] = nullptr;
    } else if (auto* text = std::get_if<std::string>(&r.references)) {
        out["references"] = *text;
    } else {
        out["references"] = std::get<std::vector<std::string>>(r.references);
    }
    return out;
}

// at() throws on a missing key. A field added here that way makes stored records without it
// unreadable, whereas optional_string would accept them.
EmailHeaders email_headers_from_json(const Json& j) {
    EmailHeaders r;
    r.uid = j.at("uid").get<std::uint64_t>();
    r.seq = j.at("seq").get<std::uint64_t>();
    r.flags = j.at("flags").get<std::vector<std::string>>();
    r.size = j.at("size").get<std::uint64_t>();
    r.excerpt = optional_string(j, "excerpt");
    r.content_encoding = optional_string(j, "content_encoding");
    r.parts = parts_map_from_json(j.at("parts"));
    r.account_name = j.at("account_name").get<std::string>();
    r.server_folder_name = j.at("server_folder_name").get<std::string>();
    r.folder_name = j.at("folder_name").get<std::string>();
    r.date = optional_string(j, "date");
    r.subject = j.at("subject").get<std::string>();
    r.from = contacts_from_json(j.at("from"));
    r.to = contacts_from_json(j.at("to"));
    r.send = contacts_from_json(j.at("send"));
    r.cc = contacts_from_json(j.at("cc"));
    r.bcc = contacts_from_json(j.at("bcc"));
    r.reply_to = contacts_from_json(j.at("reply_to"));
    r.in_reply_to = optional_string(j, "in_reply_to");
    r.message_id = optional_string(j, "message_id");
    // The key has to be present, but for null neither branch runs and the field keeps its default.
    const Json& refs = j.at("references");
    if (refs.is_string()) {
        r.references = refs.get<std::string>();
    } else if (refs.is_array()) {
        r.references = refs.get<std::vector<std::string>>();
    }
    return r;
}

}  // namespace orvelle::mail
