#include "orvelle/server/mail/icon.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "orvelle/ascii.hpp"
#include "orvelle/errors.hpp"
#include "orvelle/json.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/https/https.hpp"
#include "orvelle/platform/mime/transfer.hpp"
#include "orvelle/settings/atomic_file.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/store.hpp"
#include "orvelle/startup.hpp"

namespace fs = std::filesystem;

namespace orvelle::mail {

const char* const DEFAULT_ICON_BASE64 =
    "R0lGODlhAQABAIAAAP///////yH5BAEKAAEALAAAAAABAAEAAAICTAEAOw==";

namespace {

https::Options icon_request_options() {
    https::Options options;
    options.connect_timeout = std::chrono::seconds(5);
    options.timeout = std::chrono::seconds(10);
    // Site icons run to a few dozen kilobytes; anything far larger is not an icon.
    options.max_body_bytes = 1024 * 1024;
    return options;
}

std::string base64_encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

fs::path cache_file(const std::string& digest) {
    return fs::path(constants::env().ICON_CACHE_DIR) / (digest + ".json");
}

std::optional<Icon> read_cached(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (!fs::exists(path)) return std::nullopt;
        throw OSError("Cannot read the icon cache file " + path.string());
    }
    std::stringstream text;
    text << in.rdbuf();
    Json entry;
    try {
        entry = Json::parse(text.str());
    } catch (const Json::parse_error& error) {
        throw ValueError("The icon cache file " + path.string() + " is not JSON: " + error.what());
    }
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() ||
        !(entry[1].is_string() || entry[1].is_null()))
        throw ValueError("The icon cache file " + path.string() + " does not hold [data, type]");
    Icon icon;
    icon.data = mime::decode_base64(entry[0].get<std::string>());
    if (entry[1].is_string()) icon.mime_type = entry[1].get<std::string>();
    return icon;
}

void write_cached(const fs::path& path, const Icon& icon) {
    Json entry = Json::array();
    entry.push_back(base64_encode(icon.data));
    entry.push_back(icon.mime_type ? Json(*icon.mime_type) : Json(nullptr));
    // Written beside the final name and renamed into place: a reader sees the whole file
    // or none, and two threads that fetched the same icon both leave a complete one.
    settings::write_file_atomically(path, dump_json(entry));
}

Icon fetch_icon(const std::string& email, const fs::path& path) {
    for (const auto& url : icon_request_urls(email)) {
        https::Response response = https::get(url, icon_request_options());
        if (response.status != 200) continue;
        Icon icon{std::move(response.body), std::move(response.content_type)};
        write_cached(path, icon);
        return icon;
    }
    return default_icon();
}

// Look-ups in flight, by digest: a page that shows one correspondent many times asks for
// the same icon at once, and all those requests wait for the first one's answer.
std::mutex IN_FLIGHT_MUTEX;
std::map<std::string, std::shared_future<Icon>> IN_FLIGHT;

}  // namespace

Icon default_icon() {
    return Icon{mime::decode_base64(DEFAULT_ICON_BASE64), std::string(DEFAULT_ICON_MIME_TYPE)};
}

std::string normalise_email(const std::string& email) {
    std::string lower = ascii_lower(email);
    const char* space = " \t\n\r\f\v";
    size_t begin = lower.find_first_not_of(space);
    if (begin == std::string::npos) return {};
    size_t end = lower.find_last_not_of(space);
    return lower.substr(begin, end - begin + 1);
}

std::string email_digest(const std::string& email) {
    std::string key = normalise_email(email);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw RuntimeError("MD5 is not available");
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::vector<std::string> icon_request_urls(const std::string& email) {
    std::string address = normalise_email(email);
    auto at = address.rfind('@');
    if (at == std::string::npos) throw ValueError(fmt::format("Not an e-mail address: {}", email));
    const auto& env = constants::env();
    std::vector<std::string> urls = {env.AVATAR_URL + "/avatar/" + email_digest(address) +
                                     "?d=404"};

    std::vector<std::string> labels;
    std::string domain = address.substr(at + 1);
    for (size_t start = 0;;) {
        size_t dot = domain.find('.', start);
        labels.push_back(
            domain.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    for (size_t first = 0; first + 2 <= labels.size(); ++first) {
        std::string candidate = labels[first];
        for (size_t i = first + 1; i < labels.size(); ++i) candidate += "." + labels[i];
        urls.push_back(env.SITE_ICON_URL + "/ip3/" +
                       https::encode_path_segment(candidate + ".ico"));
    }
    return urls;
}

bool remote_icons_allowed() {
    Json value = settings::get_system_setting("remote_icons", true);
    return !value.is_boolean() || value.get<bool>();
}

Icon get_icon_for_email(const std::string& email) {
    std::string digest = email_digest(email);
    fs::path path = cache_file(digest);
    if (auto cached = read_cached(path)) return *cached;
    // Read on every look-up, so that the switch takes effect without a restart. Off, no
    // outside service learns whose address is being shown.
    if (!remote_icons_allowed()) return default_icon();

    std::promise<Icon> promise;
    std::shared_future<Icon> result;
    bool owner = false;
    {
        std::lock_guard<std::mutex> lock(IN_FLIGHT_MUTEX);
        auto it = IN_FLIGHT.find(digest);
        if (it != IN_FLIGHT.end()) {
            result = it->second;
        } else {
            result = promise.get_future().share();
            IN_FLIGHT.emplace(digest, result);
            owner = true;
        }
    }
    if (!owner) return result.get();

    try {
        // Another process, or a look-up that ended just now, may have written it meanwhile.
        std::optional<Icon> icon = read_cached(path);
        // Rows ask for their icons as they appear; the look-ups on the internet wait until
        // the main window has painted them.
        if (!icon) startup::wait_for_first_paint();
        promise.set_value(icon ? *icon : fetch_icon(email, path));
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
    {
        std::lock_guard<std::mutex> lock(IN_FLIGHT_MUTEX);
        IN_FLIGHT.erase(digest);
    }
    return result.get();
}

}  // namespace orvelle::mail
