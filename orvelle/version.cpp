/*
 * Reads the program's version and channel from a JSON file, checks their shape and keeps the
 * result for the life of the process.
 */
#include "orvelle/version.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "orvelle/errors.hpp"
#include "orvelle/settings/constants.hpp"

namespace orvelle {

Json read_version_record(const std::string& path) {
    if (!std::filesystem::exists(path)) {
        Json record = Json::object();
        record["version"] = "0.0.0dev";
        record["channel"] = "alpha";
        return record;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Json record = Json::parse(text.str());
    // The order matters: contains must pass before operator[] is used, which on this non-const
    // record would insert a null for a missing key.
    if (!record.is_object() || !record.contains("version") || !record.contains("channel") ||
        !record["version"].is_string() || !record["channel"].is_string()) {
        throw ValueError("Invalid version record in " + path);
    }
    return record;
}

const Json& get_version_data() {
    static std::once_flag once;
    static Json record;
    // If the read throws, the flag stays unset, so the exception reaches the caller and the next
    // call tries again.
    std::call_once(once, [] {
        auto path = std::filesystem::path(constants::env().CLIENT_ROOT) / "static" / "dist" /
                    "version.json";
        record = read_version_record(path.string());
    });
    return record;
}

std::string get_version() {
    return get_version_data()["version"].get<std::string>();
}

}  // namespace orvelle
