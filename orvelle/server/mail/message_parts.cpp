#include "orvelle/server/mail/message_parts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "orvelle/ascii.hpp"
#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/imap/bodystructure.hpp"
#include "orvelle/platform/mime/charset.hpp"

namespace orvelle::mail {

namespace {

using imap::Value;

// Deeper than any server nests MIME parts (Dovecot stops at 100); guards the stack.
constexpr int MAX_STRUCTURE_DEPTH = 256;

void structure_text(const Value& v, std::string& out, int depth) {
    switch (v.kind) {
        case Value::Kind::Nil:
            out += "NIL";
            break;
        case Value::Kind::Number:
            out += std::to_string(v.number);
            break;
        case Value::Kind::Atom:
            out += mime::utf8_replace(v.text);
            break;
        case Value::Kind::String: {
            std::string quoted = bytes_repr(v.text);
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

const Value& element(const Value& part, std::size_t position) {
    if (position >= part.list.size())
        throw ValueError(fmt::format("bodystructure has no element at position {}", position));
    return part.list[position];
}

std::optional<std::string> optional_text(const Value& v) {
    if (v.has_text()) return mime::utf8_replace(v.text);
    if (v.is_number()) return std::to_string(v.number);
    return std::nullopt;
}

// The text of the element at `position` as optional_text reads it, written into `out`
// (most are short: no string is made and moved on the way); TypeError when it is neither
// text nor a number.
void read_required_text(const Value& part, std::size_t position, std::string& out) {
    const Value& v = element(part, position);
    if (v.has_text()) {
        if (mime::is_valid_utf8(v.text)) {
            out.assign(v.text);
        } else {
            out = mime::utf8_replace(v.text);
        }
    } else if (v.is_number()) {
        out = std::to_string(v.number);
    } else {
        throw TypeError(fmt::format("bodystructure element {} is not text", position));
    }
}

// The value of `key` (any case) in a parameter list of key-value pairs: the last pair with
// that key wins, as in a map filled in list order; pairs whose key is not text are skipped.
const Value* find_param(const Value& list, std::string_view key) {
    const Value* found = nullptr;
    const auto& items = list.list;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i].has_text() && ascii_iequals(items[i].text, key)) found = &items[i + 1];
    return found;
}

// Whether a parameter list read as a map would have no entries: none of its keys is text.
bool no_params(const Value& list) {
    for (std::size_t i = 0; i < list.list.size(); i += 2)
        if (list.list[i].has_text()) return false;
    return true;
}

// The parameters a part description reads, from parameter lists read in turn as one map
// (the last value of a key wins; keys compare in any case). A value that is a list stands
// for a nested map, read from that list when asked for.
struct PartParams {
    const Value* charset = nullptr;
    const Value* name = nullptr;
    const Value* attachment = nullptr;
    const Value* inline_disposition = nullptr;

    // Checks the whole list, nested lists included, as reading it into maps would: a key
    // without a value or nesting beyond MAX_STRUCTURE_DEPTH raises ValueError.
    void read(const Value& list, int depth) {
        check(list, depth);
        const auto& items = list.list;
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            if (!items[i].has_text()) continue;
            std::string_view key = items[i].text;
            const Value* value = &items[i + 1];
            if (ascii_iequals(key, "CHARSET")) {
                charset = value;
            } else if (ascii_iequals(key, "NAME")) {
                name = value;
            } else if (ascii_iequals(key, "ATTACHMENT")) {
                attachment = value;
            } else if (ascii_iequals(key, "INLINE")) {
                inline_disposition = value;
            }
        }
    }

    static void check(const Value& list, int depth) {
        if (depth > MAX_STRUCTURE_DEPTH)
            throw ValueError("bodystructure parameters nest too deeply");
        const auto& items = list.list;
        for (std::size_t i = 0; i < items.size(); i += 2) {
            if (!items[i].has_text()) continue;
            if (i + 1 >= items.size())
                throw ValueError(
                    fmt::format("parameter list has no value for {}", bytes_repr(items[i].text)));
            if (items[i + 1].is_list()) check(items[i + 1], depth + 1);
        }
    }
};

// A disposition entry that says nothing: absent, NIL, empty text or an empty nested map.
bool empty_entry(const Value* e) {
    if (!e) return true;
    if (e->is_list()) return no_params(*e);
    if (e->is_nil()) return true;
    return e->has_text() && e->text.empty();
}

std::string strip_angle_brackets(std::string text) {
    std::size_t begin = text.find_first_not_of("<>");
    if (begin == std::string::npos) return {};
    std::size_t end = text.find_last_not_of("<>");
    return text.substr(begin, end - begin + 1);
}

PartDescription describe_leaf(const Value& part) {
    PartDescription d;
    read_required_text(part, 0, d.type);
    read_required_text(part, 1, d.subtype);
    // RFC 2045: a missing or unreadable media type means TEXT/PLAIN.
    if (d.type.empty()) {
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
    read_required_text(part, 5, d.encoding);
    const Value& size = element(part, 6);
    if (!size.is_number()) throw TypeError("bodystructure size is not a number");
    d.size = static_cast<std::int64_t>(size.number);

    PartParams params;
    const Value& list = part.list[2];
    if (list.is_list() && !list.list.empty()) params.read(list, 0);
    for (std::size_t i = 7; i < part.list.size(); ++i)
        if (part.list[i].is_list() && part.list[i].list.size() > 1) params.read(part.list[i], 0);

    auto text_param = [](const Value* e) -> std::optional<std::string> {
        return e && !e->is_list() ? optional_text(*e) : std::nullopt;
    };
    if (auto charset = text_param(params.charset)) d.charset = std::move(charset);
    if (auto name = text_param(params.name)) d.name = std::move(name);
    const Value* disposition = params.attachment;
    if (empty_entry(disposition)) disposition = params.inline_disposition;
    if (disposition && disposition->is_list()) {
        if (auto filename = text_param(find_param(*disposition, "FILENAME")))
            d.name = std::move(filename);
    }
    return d;
}

std::string child_number(const std::string& parent, std::size_t index) {
    std::string child = parent;
    if (!child.empty()) child += '.';
    child += std::to_string(index + 1);
    return child;
}

void walk(const Value& structure, const std::string& number, PartsMap& out, int depth) {
    if (depth > MAX_STRUCTURE_DEPTH) throw ValueError("bodystructure nests too deeply");
    if (!structure.is_list()) throw TypeError("bodystructure part is not a list");
    const Value& first = element(structure, 0);
    if (first.is_list()) {
        for (std::size_t i = 0; i < first.list.size(); ++i)
            walk(first.list[i], child_number(number, i), out, depth + 1);
        return;
    }
    out.parts.emplace_back(number.empty() ? "1" : number, describe_leaf(structure));
}

// `walk` over the structure as the server sent it, where a multipart's children are its
// leading lists. Returns false, with `out` incomplete, wherever the nested-list form could
// not be made or read, so that the caller reports it through that form.
bool walk_sent(const Value& structure, const std::string& number, PartsMap& out, int depth) {
    if (depth > MAX_STRUCTURE_DEPTH || !structure.is_list() || structure.list.empty()) return false;
    if (structure.list.front().is_list()) {
        for (std::size_t i = 0; i < structure.list.size() && structure.list[i].is_list(); ++i)
            if (!walk_sent(structure.list[i], child_number(number, i), out, depth + 1))
                return false;
        return true;
    }
    out.parts.emplace_back(number.empty() ? "1" : number, describe_leaf(structure));
    return true;
}

// Starts loading what `value` points to (its text or its items) into the cache.
inline void prefetch(const Value& value) {
    __builtin_prefetch(value.is_list() ? static_cast<const void*>(value.list.data())
                                       : static_cast<const void*>(value.text.data()));
}

// The number of leaf parts walk_sent would find (at most a few more, where it gives up).
// As it passes, it starts loading the parts' items and texts that walk_sent reads next: the
// structure lies in memory the parser filled earlier, and loads started side by side wait
// for memory together instead of one after the other.
std::size_t count_leaves(const Value& structure, int depth) {
    if (depth > MAX_STRUCTURE_DEPTH || !structure.is_list() || structure.list.empty()) return 1;
    if (!structure.list.front().is_list()) {
        for (const Value& element : structure.list) prefetch(element);
        return 1;
    }
    for (const Value& child : structure.list) prefetch(child);
    std::size_t n = 0;
    for (std::size_t i = 0; i < structure.list.size() && structure.list[i].is_list(); ++i)
        n += count_leaves(structure.list[i], depth + 1);
    return n;
}

// Picks the first HTML and plain-text parts; the others are attachments.
void classify(PartsMap& out) {
    for (const auto& [number, part] : out.parts) {
        if (ascii_iequals(part.type, "TEXT")) {
            if (!out.html && ascii_iequals(part.subtype, "HTML")) {
                out.html = number;
                continue;
            }
            if (!out.plain && ascii_iequals(part.subtype, "PLAIN")) {
                out.plain = number;
                out.plain_found_first = !out.html.has_value();
                continue;
            }
        }
        out.attachments.push_back(number);
    }
}

}  // namespace

const PartDescription* PartsMap::find(std::string_view part_number) const {
    for (const auto& [number, part] : parts)
        if (number == part_number) return &part;
    return nullptr;
}

BodyEncoding body_encoding(const PartDescription& part) {
    return {part.encoding, part.charset};
}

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

Json to_json(const PartsMap& parts) {
    Json out = Json::object();
    for (const auto& [number, part] : parts.parts) out[number] = to_json(part);
    out["attachments"] = parts.attachments;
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
            parts.plain_found_first = !parts.html.has_value();
        } else {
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
        std::string text;
        structure_text(structure, text, 0);
        log::warning(fmt::format("Could not parse bodystructure: {} (struct={})", e.what(), text));
        throw;
    }
    classify(out);
    return out;
}

PartsMap parse_fetched_bodystructure(const imap::Value& structure) {
    PartsMap out;
    out.parts.reserve(count_leaves(structure, 0));  // a part description is large to move
    bool read = false;
    try {
        read = walk_sent(structure, "", out, 0);
    } catch (const std::exception&) {
    }
    // Errors are rare: the nested-list form gives them their exception and log line.
    if (!read) return parse_bodystructure(imap::normalize_bodystructure(structure));
    classify(out);
    return out;
}

}  // namespace orvelle::mail
