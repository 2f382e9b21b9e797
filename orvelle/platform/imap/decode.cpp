/*
 * Turns parsed server responses into typed results after checking the shape of their value lists.
 * In an untagged response the values stand in line order, so FETCH has its message number at index
 * 0 and its items at 2, while LIST, STATUS and SEARCH start with their own name. A wrong shape
 * ends in bad(), which throws with an excerpt of the response. The FETCH path runs from
 * decode_fetch_responses() through is_fetch() and decode_fetch() to merge(), which gathers items
 * per UID.
 */
#include "orvelle/platform/imap/decode.hpp"

#include <fmt/format.h>

#include "orvelle/ascii.hpp"
#include "orvelle/platform/imap/utf7.hpp"

namespace orvelle::imap {

namespace {

// Being noreturn, it lets callers index into the data straight after a failed check. The loop
// stops once the text passes 200 characters, so a huge response is not formatted value by value to
// the end.
[[noreturn]] void bad(const Response& r, const char* what) {
    std::string shown;
    for (const auto& v : r.data) {
        if (!shown.empty()) shown += ' ';
        shown += format_value(v);
        if (shown.size() > 200) break;
    }
    throw ImapProtocolError(fmt::format("malformed {} response: {}", what, shown.substr(0, 200)));
}

// Text of an astring-like value (atom, quoted, literal); NIL and lists are not names.
std::optional<std::string> text_of(const Value& v) {
    // A word of digits can arrive as a number value, so a folder called 2024 is turned back into
    // text here.
    if (v.has_text()) return v.text;
    if (v.is_number()) return std::to_string(v.number);
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> decode_capabilities(const Response& r) {
    const std::vector<Value>* values = nullptr;
    std::size_t from = 0;
    if (r.is_status() && r.code == "CAPABILITY") {
        values = &r.code_args;
    } else if (!r.is_status() && r.name() == "CAPABILITY" && r.data[0].is_atom()) {
        values = &r.data;
        // The untagged form has the word CAPABILITY itself at index 0; the arguments of a status
        // code do not include it.
        from = 1;
    } else {
        return std::nullopt;
    }
    std::vector<std::string> caps;
    for (std::size_t i = from; i < values->size(); ++i) {
        if (auto t = text_of((*values)[i])) caps.push_back(ascii_upper(*t));
    }
    return caps;
}

std::string fetch_item_key(std::string_view name) {
    std::string key = ascii_upper(name);
    // ".PEEK" goes only when it stands before the '[' (or there is none), so the same letters
    // inside a section are kept.
    if (auto p = key.find(".PEEK"); p != std::string::npos && key.find('[') > p) key.erase(p, 5);
    if (!key.empty() && key.back() == '>') {
        auto lt = key.rfind('<');
        // Searching from '<' skips dots inside the section. For "BODY[1.2]<0.1024>" the dot after
        // the 0 is found and ".1024" is erased up to the '>', leaving "BODY[1.2]<0>". An answer
        // already in the form "<0>" has no such dot and stays as it is.
        auto dot = key.find('.', lt == std::string::npos ? key.size() : lt);
        if (lt != std::string::npos && dot != std::string::npos)
            key.erase(dot, key.size() - 1 - dot);
    }
    return key;
}

std::pair<std::optional<std::uint64_t>, FetchItems> decode_fetch(const Response& r) {
    Response copy = r;
    return decode_fetch(std::move(copy));
}

std::pair<std::optional<std::uint64_t>, FetchItems> decode_fetch(Response&& r) {
    if (r.data.size() != 3 || !r.data[0].is_number() || !r.data[2].is_list()) bad(r, "FETCH");
    auto& items = r.data[2].list;
    if (items.size() % 2 != 0) bad(r, "FETCH");
    // All checks come before the first move: bad() prints r.data, which has to be whole at that
    // point.
    for (std::size_t i = 0; i < items.size(); i += 2) {
        if (!items[i].is_atom()) bad(r, "FETCH");
        if (fetch_item_key(items[i].text) == "UID" && !items[i + 1].is_number()) bad(r, "FETCH");
    }
    FetchItems out;
    out.reserve(items.size() / 2 + 1);
    std::optional<std::uint64_t> uid;
    for (std::size_t i = 0; i < items.size(); i += 2) {
        std::string key = fetch_item_key(items[i].text);
        // The number is read before the next line moves the value and the key away. UID also stays
        // among the items, and a repeated key keeps its last value.
        if (key == "UID") uid = items[i + 1].number;
        out[std::move(key)] = std::move(items[i + 1]);
    }
    // Written last, so the message number of the response wins over any item the server named SEQ.
    out["SEQ"] = Value::num(r.data[0].number);
    return {uid, std::move(out)};
}

namespace {

bool is_fetch(const Response& r) {
    return !r.is_status() && r.kind == Response::Kind::Untagged && r.name() == "FETCH" &&
           r.number().has_value();
}

void merge(FetchResult& result, std::pair<std::optional<std::uint64_t>, FetchItems>&& decoded) {
    auto& [uid, items] = decoded;
    // Without a UID there is no key to file the items under, so the response is dropped.
    if (!uid) return;
    // try_emplace leaves its argument unmoved when the UID is already present, which is why the
    // loop below can still read items. A later response replaces equal keys and keeps the others:
    // FLAGS sent twice ends with the second value.
    auto [it, inserted] = result.try_emplace(*uid, std::move(items));
    if (!inserted)
        for (auto& [k, v] : items) it->second[k] = std::move(v);
}

}  // namespace

FetchResult decode_fetch_responses(const std::vector<Response>& responses) {
    FetchResult result;
    for (const auto& r : responses)
        if (is_fetch(r)) merge(result, decode_fetch(r));
    return result;
}

// The values are moved out, so the caller's responses should not be read afterwards. As in the
// copying form, one malformed FETCH throws and no partial result is returned.
FetchResult decode_fetch_responses(std::vector<Response>&& responses) {
    FetchResult result;
    for (auto& r : responses)
        if (is_fetch(r)) merge(result, decode_fetch(std::move(r)));
    return result;
}

ListEntry decode_list(const Response& r) {
    if (r.data.size() != 4 || !r.data[0].is_atom() || !r.data[1].is_list()) bad(r, "LIST");
    ListEntry e;
    for (const auto& f : r.data[1].list) {
        if (!f.is_atom()) bad(r, "LIST");
        e.flags.push_back(f.text);
    }
    // NIL means the server has no hierarchy separator, which is kept apart from an empty string.
    if (r.data[2].is_nil())
        e.delimiter = std::nullopt;
    else if (r.data[2].is_string() || r.data[2].is_atom())
        e.delimiter = r.data[2].text;
    else
        bad(r, "LIST");
    auto name = text_of(r.data[3]);
    if (!name) bad(r, "LIST");
    try {
        e.name = decode_modified_utf7(*name);
    } catch (const ValueError&) {
        e.name = *name;  // some servers send raw UTF-8; keep what they sent
    }
    return e;
}

StatusResult decode_status(const Response& r) {
    if (r.data.size() != 3 || !r.data[2].is_list()) bad(r, "STATUS");
    auto name = text_of(r.data[1]);
    if (!name) bad(r, "STATUS");
    StatusResult out;
    try {
        out.mailbox = decode_modified_utf7(*name);
    } catch (const ValueError&) {
        out.mailbox = *name;
    }
    const auto& items = r.data[2].list;
    if (items.size() % 2 != 0) bad(r, "STATUS");
    for (std::size_t i = 0; i < items.size(); i += 2) {
        if (!items[i].is_atom() || !items[i + 1].is_number()) bad(r, "STATUS");
        // Checked before the cast, so a stored count is never negative.
        if (items[i + 1].number > static_cast<std::uint64_t>(INT64_MAX)) bad(r, "STATUS");
        out.items[ascii_upper(items[i].text)] = static_cast<std::int64_t>(items[i + 1].number);
    }
    return out;
}

std::vector<std::uint64_t> decode_search(const Response& r) {
    if (r.data.empty() || !r.data[0].is_atom()) bad(r, "SEARCH");
    // Numbers can sit in r.numbers or among the values after the name; both are joined, r.numbers
    // first.
    std::vector<std::uint64_t> out = r.numbers;
    out.reserve(out.size() + r.data.size() - 1);
    for (std::size_t i = 1; i < r.data.size(); ++i) {
        const Value& v = r.data[i];
        if (v.is_number()) {
            out.push_back(v.number);
        } else if (v.is_list() && i == r.data.size() - 1) {
            break;  // "(MODSEQ n)" after the numbers (RFC 7162)
        } else {
            bad(r, "SEARCH");
        }
    }
    return out;
}

std::vector<std::uint64_t> decode_search(Response&& r) {
    // With nothing but the name in data, r.numbers is the whole answer and can be handed over.
    // Other shapes, empty data included, go to the copying form, which checks them.
    if (r.data.size() == 1 && r.data[0].is_atom()) return std::move(r.numbers);
    return decode_search(static_cast<const Response&>(r));
}

}  // namespace orvelle::imap
