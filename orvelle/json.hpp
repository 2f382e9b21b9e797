// The JSON value type used everywhere: objects keep their members in insertion order.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orvelle {

using Json = nlohmann::ordered_json;

// Serialises with invalid UTF-8 sequences dropped (the encoder of every reply and file).
inline std::string dump_json(const Json& value, int indent = -1) {
    return value.dump(indent, ' ', false, Json::error_handler_t::ignore);
}

// Null for an empty optional.
template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The text under `key` of an object; none when the key is missing or null.
inline std::optional<std::string> optional_string(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace orvelle
