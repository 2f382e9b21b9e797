/*
 * Rebuilds a parsed body description so that a multipart has its children in one leading list.
 */
#include "orvelle/platform/imap/bodystructure.hpp"

namespace orvelle::imap {

namespace {

constexpr int MAX_DEPTH = 256;

Value normalize(const Value& raw, int depth) {
    if (!raw.is_list() || raw.list.empty())
        throw ImapProtocolError("BODYSTRUCTURE is not a non-empty list");
    if (depth > MAX_DEPTH) throw ImapProtocolError("BODYSTRUCTURE nests too deeply");
    if (!raw.list.front().is_list()) return raw;
    Value children = Value::make_list();
    std::size_t i = 0;
    // Stops at the first non-list item, the subtype: ((a) (b) "MIXED") becomes (((a) (b))
    // "MIXED").
    for (; i < raw.list.size() && raw.list[i].is_list(); ++i)
        children.list.push_back(normalize(raw.list[i], depth + 1));
    Value out = Value::make_list();
    // Room for the i children's single list plus the remaining items.
    out.list.reserve(raw.list.size() - i + 1);
    out.list.push_back(std::move(children));
    for (; i < raw.list.size(); ++i) out.list.push_back(raw.list[i]);
    return out;
}

}  // namespace

Value normalize_bodystructure(const Value& raw) {
    return normalize(raw, 0);
}

}  // namespace orvelle::imap
