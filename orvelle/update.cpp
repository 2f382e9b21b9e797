/*
 * Finds, downloads and installs a newer bundle through one shared update client.
 * check_device_update takes the running version and channel from the version record and asks the
 * client for an update; update_device takes that result, or runs the check itself, then downloads
 * and unpacks it. client_lock covers only the creation and dropping of the client, not the calls
 * made on it afterwards.
 */
#include "orvelle/update.hpp"

#include <mutex>

#include "orvelle/log.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/version.hpp"

namespace orvelle {

namespace {

std::mutex client_lock;
std::unique_ptr<updater::UpdateClient> client;

updater::ClientConfig client_config() {
    const auto& env = constants::env();
    const auto& c = env.UPDATER_CONFIG;
    updater::ClientConfig config;
    config.public_key = c.PUBLIC_KEY;
    config.company_name = c.COMPANY_NAME;
    config.app_name = c.APP_NAME;
    config.update_urls = c.UPDATE_URLS;
    config.max_download_retries = c.MAX_DOWNLOAD_RETRIES;
    config.platform = updater::current_platform();
    config.bundle_dir = env.CLIENT_ROOT;
    // Without these the swapped-in directory could not start or would not count as frozen.
    config.required_files = {constants::BUNDLE_MARKER_FILE, "orvelle", "templates/index.html",
                             "static/dist/version.json"};
    // Captures nothing, so the callback can outlive this function inside the client.
    config.on_retry = [](int attempt, const std::string& reason) {
        log::warning("Update download attempt " + std::to_string(attempt) + " failed (" + reason +
                     "), retrying");
    };
    return config;
}

}  // namespace

updater::UpdateClient& update_client() {
    std::lock_guard<std::mutex> lock(client_lock);
    if (!client) client = std::make_unique<updater::UpdateClient>(client_config());
    return *client;
}

void reset_update_client_for_tests() {
    std::lock_guard<std::mutex> lock(client_lock);
    // Destroys the client, so a reference that update_client returned earlier must not be used
    // after this.
    client.reset();
}

std::shared_ptr<updater::Update> check_device_update() {
    const Json& record = get_version_data();
    auto& updater = update_client();
    // Both look-ups rely on read_version_record having checked that the keys exist and hold text;
    // on a const record, operator[] does not handle a missing key.
    std::string channel = record["channel"].get<std::string>();
    std::string version = record["version"].get<std::string>();
    log::info("Checking for updates (channel=" + channel + ", currentVersion=" + version + ")...");
    updater.refresh();
    auto update = updater.update_check(constants::APP_NAME, version, channel);
    if (!update) {
        log::info("No update found");
        return nullptr;
    }
    log::info("Update found: " + update->version());
    return update;
}

void update_device(std::shared_ptr<updater::Update> update) {
    if (!update) update = check_device_update();
    if (!update) return;
    // Tested after the look-up, so a run outside the bundle still checks and logs what it found,
    // but stops before the download.
    if (!constants::env().FROZEN) {
        log::warning("App not frozen, not fetching update");
        return;
    }
    log::debug("Downloading update: " + update->version());
    // An exception here leaves the function before the installed bundle is overwritten.
    update->download();
    log::debug("Download complete, extracting & overwriting");
    update->extract_and_overwrite();
}

}  // namespace orvelle
