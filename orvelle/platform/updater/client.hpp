// The self-update client: checks the signed update channel, downloads an update and
// swaps it in for the installed bundle.
//
// Channel layout under each base URL: {base}/{channel}/{platform}/manifest.json with its
// detached signature manifest.json.sig (64 raw Ed25519 bytes over the manifest's exact
// bytes), and the archive the manifest names relative to itself (manifest.hpp).
//
// Safety: the signature is verified before a byte of the manifest is parsed; the manifest
// must name this application, channel and platform; the archive must have the announced
// size and SHA-256; it is extracted with checked names into a fresh directory beside the
// bundle and must hold a complete bundle before the swap. Until the swap the installed
// bundle is never touched, and any failure removes what the update left beside it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/platform/updater/fetch.hpp"
#include "orvelle/platform/updater/manifest.hpp"

namespace orvelle::updater {

struct ClientConfig {
    std::string public_key;  // 43 characters of unpadded base64
    std::string company_name;
    std::string app_name;
    std::vector<std::string> update_urls;  // tried in order until one answers
    int max_download_retries = 3;          // attempts per download, the first included
    std::string platform;                  // e.g. "linux-x86_64"; see current_platform()
    std::string bundle_dir;                // the installed bundle that updates replace
    // Files that must exist in an extracted bundle before it may replace the installed one.
    std::vector<std::string> required_files;
    std::chrono::milliseconds retry_delay{1000};
    std::function<void(int attempt, const std::string& reason)> on_retry;
};

// "linux-x86_64", "linux-aarch64", ...: the operating system and the CPU this program was
// built for.
std::string current_platform();

class Update {
  public:
    Update(std::shared_ptr<const ClientConfig> config, Manifest manifest, std::string archive_url);
    ~Update();
    Update(const Update&) = delete;
    Update& operator=(const Update&) = delete;

    const std::string& version() const { return manifest_.version; }
    const Manifest& manifest() const { return manifest_; }

    // Fetches the archive into a work directory beside the bundle and checks it.
    void download();
    // Extracts the downloaded archive into a new directory beside the bundle and checks
    // that it is a complete bundle; returns that directory. The installed bundle is untouched.
    std::string extract();
    // Puts the extracted bundle in the installed one's place with renames, then removes
    // the old bundle. On failure the installed bundle is back in place.
    void swap();
    // extract() then swap().
    void extract_and_overwrite();

  private:
    void discard_work_dir();

    std::shared_ptr<const ClientConfig> config_;
    Manifest manifest_;
    std::string archive_url_;
    std::string work_dir_;
    std::string archive_path_;
    std::string staged_dir_;
};

class UpdateClient {
  public:
    explicit UpdateClient(ClientConfig config);

    // Forgets the channel descriptions loaded so far, so that the next check loads the
    // current signed description from the update server.
    void refresh();
    // An update of `app_name` newer than `current_version` on `channel`, or nothing.
    // Throws UpdateError for an unreachable server, a bad signature, a manifest for
    // another application, channel or platform, or a malformed version.
    std::shared_ptr<Update> update_check(const std::string& app_name,
                                         const std::string& current_version,
                                         const std::string& channel);

    const ClientConfig& config() const { return *config_; }

  private:
    struct Loaded {
        std::string channel;
        std::string manifest_url;
        Manifest manifest;
    };
    Loaded load(const std::string& channel);

    std::shared_ptr<const ClientConfig> config_;
    std::string public_key_;
    std::mutex mutex_;
    std::optional<Loaded> loaded_;
};

}  // namespace orvelle::updater
