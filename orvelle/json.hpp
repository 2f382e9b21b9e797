// The JSON value type used everywhere: objects keep their members in insertion order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvelle {

using Json = nlohmann::ordered_json;

// Serialises with invalid UTF-8 sequences dropped (the encoder of every reply and file).
inline std::string dump_json(const Json& value, int indent = -1) {
    return value.dump(indent, ' ', false, Json::error_handler_t::ignore);
}

}  // namespace orvelle
