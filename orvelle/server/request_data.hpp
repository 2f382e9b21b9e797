// Request helpers shared by every route family.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/json.hpp"

namespace httplib {
struct Request;
}

namespace orvelle::server {

// Writes every reply: members in insertion order, invalid UTF-8 dropped from texts.
struct JsonEncoder {
    static std::string encode(const Json& value) { return dump_json(value); }
};

// Escapes JSON for embedding inside an HTML <script> element: no "</script>", no "<!--".
std::string json_for_script(const Json& value);

// True for values a request field may not have: absent, null, false, 0, "", [], {}.
bool is_falsy(const Json& value);

// The value of `key` in a JSON object; HttpError 400 "missing data: {key}" when falsy.
Json get_or_400(const Json& data, const std::string& key);

// Query arguments as a multimap (name -> values in order).
using QueryArgs = std::multimap<std::string, std::string>;

// The first value of query argument `key`; HttpError 400 "missing data: {key}" when absent or
// empty.
std::string get_or_400(const QueryArgs& args, const std::string& key);

// Every value of `key`, each converted; values that fail to convert are left out.
// An empty result fails with a bare 400.
template <typename T>
std::vector<T> get_list_or_400(const QueryArgs& args, const std::string& key,
                               const std::function<std::optional<T>(const std::string&)>& convert);

// `s` without leading and trailing blanks, tabs and line breaks.
std::string trim(const std::string& s);

// Integer conversion as the email API uses it: optional sign and decimal digits only.
std::optional<long long> to_int(const std::string& text);

// The same, failing the request (status 500, a ValueError) for a value that is no integer.
long long int_or_raise(const std::string& text);

[[noreturn]] void abort_400();

template <typename T>
std::vector<T> get_list_or_400(const QueryArgs& args, const std::string& key,
                               const std::function<std::optional<T>(const std::string&)>& convert) {
    std::vector<T> out;
    auto [begin, end] = args.equal_range(key);
    for (auto it = begin; it != end; ++it) {
        if (auto v = convert(it->second)) out.push_back(*v);
    }
    if (out.empty()) abort_400();
    return out;
}

}  // namespace orvelle::server
