/*
 * Checks and converts the values that route handlers take from JSON bodies and query arguments,
 * and prepares JSON for embedding in pages. Required-field lookups throw a 400 for missing or
 * empty values, with the falsy test deciding what counts as empty in JSON. Integer parsing has one
 * strict core that returns nullopt on bad text, and a wrapper that throws instead.
 */
#include "orvelle/server/request_data.hpp"

#include <cerrno>
#include <cstdlib>

#include "orvelle/errors.hpp"

namespace orvelle::server {

std::string json_for_script(const Json& value) {
    std::string text = value.dump(-1, ' ', true, Json::error_handler_t::ignore);
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool is_falsy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return true;
        case Json::value_t::boolean:
            return !value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<long long>() == 0;
        case Json::value_t::number_unsigned:
            return value.get<unsigned long long>() == 0;
        case Json::value_t::number_float:
            return value.get<double>() == 0.0;
        // Only the empty string is falsy, so the text "0" passes while the number 0 does not.
        case Json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return value.empty();
        case Json::value_t::binary:
            return value.get_binary().empty();
    }
    // The named types all return above; this covers a value outside the enum.
    return true;
}

Json get_or_400(const Json& data, const std::string& key) {
    if (data.is_object()) {
        auto it = data.find(key);
        if (it != data.end() && !is_falsy(*it)) return *it;
    }
    throw HttpError(400, "missing data: " + key);
}

std::string get_or_400(const QueryArgs& args, const std::string& key) {
    auto it = args.find(key);
    if (it == args.end() || it->second.empty()) throw HttpError(400, "missing data: " + key);
    return it->second;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::optional<long long> to_int(const std::string& text) {
    // Surrounding white space is accepted, as integer conversion of query text usually is.
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    std::string core = text.substr(b, e - b + 1);
    // The blank check above leaves at least one character, so core[0] is valid. A lone sign has no
    // digits and is refused.
    size_t i = (core[0] == '+' || core[0] == '-') ? 1 : 0;
    if (i >= core.size()) return std::nullopt;
    for (size_t j = i; j < core.size(); ++j)
        if (core[j] < '0' || core[j] > '9') return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // reject a good number.
    errno = 0;
    long long v = std::strtoll(core.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return v;
}

long long int_or_raise(const std::string& text) {
    auto value = to_int(text);
    if (!value) throw ValueError("invalid literal for int() with base 10: '" + text + "'");
    return *value;
}

void abort_400() {
    throw HttpError(400, "The request could not be understood.");
}

}  // namespace orvelle::server
