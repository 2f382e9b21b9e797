#include "orvelle/server/mail/folder_cache_records.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "orvelle/platform/mime/charset.hpp"

namespace orvelle::mail {

std::string serialize_uids(const UidSet& uids) {
    std::string out;
    out.reserve(uids.size() * 2);
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(uids[i]);
        if (j > i) {
            out += ':';
            out += std::to_string(uids[j]);
        }
        i = j + 1;
    }
    return out;
}

std::optional<UidSet> deserialize_uids(const std::string& text) {
    UidSet out;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    auto number = [&](std::uint64_t& value) {
        auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc() || next == at) return false;
        at = next;
        return true;
    };
    while (at < end) {
        std::uint64_t first = 0;
        if (!number(first)) return std::nullopt;
        std::uint64_t last = first;
        if (at < end && *at == ':') {
            ++at;
            if (!number(last) || last < first) return std::nullopt;
        }
        if (!out.empty() && first <= out.back()) return std::nullopt;
        for (std::uint64_t uid = first;; ++uid) {
            out.push_back(uid);
            if (uid == last) break;
        }
        if (at < end) {
            if (*at != ',') return std::nullopt;
            ++at;
            if (at == end) return std::nullopt;
        }
    }
    return out;
}

namespace {

// Marks a record stored in its reply form; JSON of any other shape (rows of another
// version) or MessagePack (always a map) never starts so.
constexpr std::string_view REPLY_FORM = "#reply1\n";

bool in_reply_form(std::string_view data) {
    return data.substr(0, REPLY_FORM.size()) == REPLY_FORM;
}

constexpr std::size_t NONE = std::string_view::npos;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view s, std::size_t at) {
    while (at < s.size() && is_space(s[at])) ++at;
    return at;
}

// Past the closing quote of the string opening at `at`.
std::size_t skip_string(std::string_view s, std::size_t at) {
    for (std::size_t i = at + 1; i < s.size();) {
        i = s.find_first_of("\"\\", i);
        if (i == NONE) return NONE;
        if (s[i] == '"') return i + 1;
        i += 2;  // the escaped character, whatever it is
    }
    return NONE;
}

// Past the JSON value starting at `at`. Only strings and brackets are followed: the text is
// one the cache wrote whole, and a member found here is parsed properly before use.
std::size_t skip_value(std::string_view s, std::size_t at) {
    if (at >= s.size()) return NONE;
    if (s[at] == '"') return skip_string(s, at);
    if (s[at] == '{' || s[at] == '[') {
        int depth = 0;
        for (std::size_t i = at; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '"') {
                i = skip_string(s, i);
                if (i == NONE) return NONE;
                --i;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return NONE;
    }
    std::size_t end = at;
    while (end < s.size() && s[end] != ',' && s[end] != '}' && s[end] != ']' && !is_space(s[end]))
        ++end;
    return end == at ? NONE : end;
}

// The text of the member `key` of the JSON object `object`, its nested objects not looked
// into; nothing when the member is missing or the object does not scan.
std::optional<std::string_view> member_text(std::string_view object, std::string_view key) {
    std::size_t at = skip_space(object, 0);
    if (at >= object.size() || object[at] != '{') return std::nullopt;
    at = skip_space(object, at + 1);
    if (at < object.size() && object[at] == '}') return std::nullopt;
    while (at < object.size() && object[at] == '"') {
        const std::size_t name_end = skip_string(object, at);
        if (name_end == NONE) return std::nullopt;
        const std::string_view name = object.substr(at + 1, name_end - at - 2);
        at = skip_space(object, name_end);
        if (at >= object.size() || object[at] != ':') return std::nullopt;
        at = skip_space(object, at + 1);
        const std::size_t value_end = skip_value(object, at);
        if (value_end == NONE) return std::nullopt;
        if (name == key) return object.substr(at, value_end - at);
        at = skip_space(object, value_end);
        if (at >= object.size() || object[at] != ',') return std::nullopt;
        at = skip_space(object, at + 1);
    }
    return std::nullopt;
}

std::optional<Json> parsed_member(std::string_view object, std::string_view key) {
    auto text = member_text(object, key);
    if (!text) return std::nullopt;
    return Json::parse(text->begin(), text->end());
}

}  // namespace

std::string serialize_headers(const EmailHeaders& headers) {
    // Stored as the reply writes it, so that a page from the cache is spliced, not rebuilt.
    std::string out(REPLY_FORM);
    if (append_json(out, headers)) return out;
    // A byte string that is not UTF-8 (a flag or message id as the server sent it) would
    // not survive JSON, whose encoder drops it from replies.
    std::vector<std::uint8_t> bytes = Json::to_msgpack(to_json(headers));
    return std::string(bytes.begin(), bytes.end());
}

std::optional<EmailHeaders> deserialize_headers(const std::string& data) {
    try {
        Json json = in_reply_form(data) ? Json::parse(data.begin() + REPLY_FORM.size(), data.end())
                                        : Json::from_msgpack(data, true, true);
        return email_headers_from_json(json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Adds `flag` to the end of a stored record's flags or removes its first occurrence.
// Nothing when the flags are already so or the row does not read back. A record in reply
// form has only its flags member rewritten: the rest is spliced as stored, which is what
// serialising the whole record again would write (the flags come from that text and are
// UTF-8, so the member's JSON is the writer's).
std::optional<std::string> with_flag_changed(const std::string& data, const std::string& flag,
                                             bool add) {
    auto change = [&](std::vector<std::string>& flags) {
        auto it = std::find(flags.begin(), flags.end(), flag);
        if (add == (it != flags.end())) return false;
        if (add)
            flags.push_back(flag);
        else
            flags.erase(it);
        return true;
    };
    if (in_reply_form(data) && mime::is_valid_utf8(flag)) {
        const std::string_view object = std::string_view(data).substr(REPLY_FORM.size());
        if (auto text = member_text(object, "flags")) {
            try {
                auto flags =
                    Json::parse(text->begin(), text->end()).get<std::vector<std::string>>();
                if (!change(flags)) return std::nullopt;
                const std::size_t at = static_cast<std::size_t>(text->data() - data.data());
                std::string out;
                out.reserve(data.size() + flag.size() + 3);
                out.append(data, 0, at);
                out += Json(flags).dump();
                out.append(data, at + text->size());
                return out;
            } catch (const std::exception&) {
                // read whole below, as any other row
            }
        }
    }
    auto headers = deserialize_headers(data);
    if (!headers || !change(headers->flags)) return std::nullopt;
    return serialize_headers(*headers);
}

std::optional<EmailHeaders> read_parts_and_flags(const std::string& data) {
    if (!in_reply_form(data)) return deserialize_headers(data);
    if (data.back() != '}') return std::nullopt;  // cut short: a miss, as for header_reply_text
    try {
        const std::string_view object = std::string_view(data).substr(REPLY_FORM.size());
        auto uid = parsed_member(object, "uid");
        auto flags = parsed_member(object, "flags");
        auto parts = parsed_member(object, "parts");
        if (!uid || !flags || !parts) return std::nullopt;
        EmailHeaders out;
        out.uid = uid->get<std::uint64_t>();
        out.flags = flags->get<std::vector<std::string>>();
        out.parts = parts_map_from_json(*parts);
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> header_reply_text(const std::string& data) {
    if (in_reply_form(data)) {
        // Only serialize_headers writes this form, whole, inside a transaction: the text is
        // not parsed again, but a row cut short still counts as a miss.
        if (data.back() != '}') return std::nullopt;
        return data.substr(REPLY_FORM.size());
    }
    auto headers = deserialize_headers(data);
    if (!headers) return std::nullopt;
    return dump_json(to_json(*headers));
}

}  // namespace orvelle::mail
