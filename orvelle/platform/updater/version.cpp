/*
 * Parses a version string from left to right with one shared index: dotted numbers first, then an
 * optional stage tag with its own optional number, and throws on whatever is left over. Parts that
 * are absent keep the defaults of Version.
 */
#include "orvelle/platform/updater/version.hpp"

#include <cctype>

#include "orvelle/platform/updater/errors.hpp"

namespace orvelle::updater {

namespace {

[[noreturn]] void malformed(const std::string& text) {
    throw UpdateError("Malformed version: '" + text + "'");
}

// Reads 1 to 9 digits at `at`; throws when there are none or too many.
long read_number(const std::string& text, std::size_t& at) {
    std::size_t start = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    // Nine digits, at most 999999999, fit even a 32-bit long, so stol cannot overflow.
    if (at == start || at - start > 9) malformed(text);
    return std::stol(text.substr(start, at - start));
}

}  // namespace

Version parse_version(const std::string& text) {
    Version v;
    std::size_t at = 0;
    std::size_t count = 0;
    while (true) {
        // Refuses a fifth number before it could be written past the array.
        if (count == v.numbers.size()) malformed(text);
        v.numbers[count++] = read_number(text, at);
        if (at < text.size() && text[at] == '.') {
            ++at;
            continue;
        }
        break;
    }
    if (at == text.size()) return v;

    static const std::array<std::pair<const char*, int>, 4> stages = {
        {{"dev", 0}, {"rc", 3}, {"a", 1}, {"b", 2}}};
    bool matched = false;
    for (const auto& [name, stage] : stages) {
        std::string tag = name;
        if (text.compare(at, tag.size(), tag) == 0) {
            v.stage = stage;
            at += tag.size();
            matched = true;
            break;
        }
    }
    if (!matched) malformed(text);
    // In "2.1b3" the index is 3 at the tag, 4 here and 5 after the number.
    if (at < text.size()) v.stage_number = read_number(text, at);
    if (at != text.size()) malformed(text);
    return v;
}

}  // namespace orvelle::updater
