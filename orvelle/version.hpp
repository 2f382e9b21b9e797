#pragma once

#include <string>

#include "orvelle/json.hpp"

namespace orvelle {

// The version record {"version", "channel"}, read once from static/dist/version.json
// under the client root; "0.0.0dev"/"alpha" when the file is missing.
const Json& get_version_data();
std::string get_version();

// Reads a record from an explicit path (no caching); used by get_version_data and tests.
Json read_version_record(const std::string& path);

}  // namespace orvelle
