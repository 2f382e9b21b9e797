/*
 * Finds a newer signed release on a channel and puts it in place of the installed bundle.
 * UpdateClient::update_check() gets its manifest from load(), which fetches and verifies it, keeps
 * the result for later checks, and returns an Update when the version is higher. An Update then
 * goes through download(), extract() and swap() in that order. Its three path strings record how
 * far it has come, and extract() and swap() throw when the step before has not been done. The
 * steps share one work directory next to the bundle, which discard_work_dir() removes once a
 * started step fails, after a swap and on destruction.
 */
#include "orvelle/platform/updater/client.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "orvelle/platform/updater/archive.hpp"
#include "orvelle/platform/updater/errors.hpp"
#include "orvelle/platform/updater/signature.hpp"
#include "orvelle/platform/updater/version.hpp"

namespace fs = std::filesystem;

namespace orvelle::updater {

namespace {

// A manifest is a few hundred bytes; anything near these sizes is not one of ours.
constexpr std::size_t MAX_MANIFEST_BYTES = 64 * 1024;
constexpr std::size_t MAX_SIGNATURE_BYTES = 1024;

// load() pastes the channel name into the URL unescaped, so it must be a single plain path
// segment: "beta-2" passes, while "a/b", "a%2Fb" and "a?b" are refused.
bool safe_url_segment(const std::string& s) {
    // The dot names are made of allowed characters, so the loop below would accept them and the
    // URL would point at another directory.
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Lets a base URL be configured with or without trailing slashes; load() adds exactly one when it
// joins the parts.
std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

FetchOptions fetch_options(const ClientConfig& config) {
    FetchOptions options;
    options.user_agent = config.app_name + "-Updater (" + config.company_name + ")";
    return options;
}

}  // namespace

// Settled by the preprocessor at build time, so an x86_64 build reports x86_64 even under
// emulation. update_check() compares platform names as exact strings, so changing a spelling here
// means changing it in the published manifests and directories too.
std::string current_platform() {
#if defined(__linux__)
    std::string os = "linux";
#elif defined(__APPLE__)
    std::string os = "darwin";
#elif defined(_WIN32)
    std::string os = "windows";
#else
    std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
    return os + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return os + "-aarch64";
#elif defined(__i386__)
    return os + "-i386";
#else
    return os + "-unknown";
#endif
}

// ---------------------------------------------------------------- Update

Update::Update(std::shared_ptr<const ClientConfig> config, Manifest manifest,
               std::string archive_url)
    : config_(std::move(config)),
      manifest_(std::move(manifest)),
      archive_url_(std::move(archive_url)) {}

// Dropping an Update that was downloaded or extracted but not swapped in deletes its files as
// well.
Update::~Update() {
    discard_work_dir();
}

// Resets the object to its state before download(): with the paths empty, extract() and swap()
// refuse to run. The error_code overload keeps a failed removal from throwing, which matters
// because the destructor and the catch blocks call this.
void Update::discard_work_dir() {
    if (work_dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(work_dir_, ec);
    work_dir_.clear();
    archive_path_.clear();
    staged_dir_.clear();
}

void Update::download() {
    discard_work_dir();
    fs::path bundle = fs::path(config_->bundle_dir).lexically_normal();
    // A trailing slash leaves an empty last component: "/opt/app/" has no filename, so its parent
    // "/opt/app" is taken. Without this the work directory would be created inside the bundle
    // instead of beside it.
    if (bundle.filename().empty()) bundle = bundle.parent_path();
    if (!fs::is_directory(bundle))
        throw UpdateError("The installed bundle " + bundle.string() + " does not exist");
    // Beside the bundle: the same file system, so the swap is a rename.
    std::string pattern =
        (bundle.parent_path() / ("." + bundle.filename().string() + "-update-XXXXXX")).string();
    // mkdtemp replaces the X's in the string itself, so afterwards pattern holds the real name,
    // for example "/opt/.app-update-" and six characters for the bundle "/opt/app".
    if (!::mkdtemp(pattern.data())) {
        throw UpdateError("Cannot prepare the update beside " + bundle.string() + ": " +
                          std::strerror(errno));
    }
    work_dir_ = pattern;
    archive_path_ = (fs::path(work_dir_) / "archive").string();
    try {
        DownloadPlan plan;
        plan.url = archive_url_;
        plan.path = archive_path_;
        plan.size = manifest_.size;
        plan.sha256 = manifest_.sha256;
        // A configured count of zero or less still gives one attempt.
        plan.max_attempts = std::max(1, config_->max_download_retries);
        plan.retry_delay = config_->retry_delay;
        plan.on_retry = config_->on_retry;
        updater::download(plan, fetch_options(*config_));
    } catch (...) {
        // Also clears archive_path_, so a partial file can never be taken by extract() for a
        // finished download.
        discard_work_dir();
        throw;
    }
}

std::string Update::extract() {
    if (archive_path_.empty()) throw UpdateError("The update has not been downloaded");
    fs::path staged = fs::path(work_dir_) / "bundle";
    try {
        std::error_code ec;
        // Clears what an earlier extract() left, so files of two runs do not mix.
        fs::remove_all(staged, ec);
        fs::create_directory(staged);
        // create_directory is subject to the umask, and this directory itself becomes the root of
        // the installed bundle, so its mode is set explicitly.
        fs::permissions(staged, fs::perms(0755));
        extract_archive(archive_path_, staged.string());
        for (const auto& file : config_->required_files) {
            // symlink_status looks at the entry itself, so a required file may be a symbolic link
            // whose target is not resolved here.
            if (!fs::exists(fs::symlink_status(staged / file))) {
                throw UpdateError("The update archive is not a complete bundle: " + file +
                                  " is missing");
            }
        }
        // The new files reach the disk before any rename makes them the installed program.
        int fd = ::open(staged.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            ::syncfs(fd);
            ::close(fd);
        }
    } catch (...) {
        // The downloaded archive goes too; after a failed extraction the caller has to start again
        // with download().
        discard_work_dir();
        throw;
    }
    // Set only once every check has passed, because swap() takes a non-empty value as leave to
    // install.
    staged_dir_ = staged.string();
    return staged_dir_;
}

void Update::swap() {
    if (staged_dir_.empty()) throw UpdateError("The update has not been extracted");
    fs::path bundle = fs::path(config_->bundle_dir).lexically_normal();
    if (bundle.filename().empty()) bundle = bundle.parent_path();
    // One atomic exchange where the file system offers it: the bundle path never dangles.
    if (::renameat2(AT_FDCWD, staged_dir_.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) !=
        0) {
        // These three codes mean that the kernel or file system lacks the exchange, and lead to
        // the two plain renames below. Any other error ends the swap with the installed bundle
        // still in place.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            // Copied before the clean-up, whose own system calls may overwrite errno.
            std::string why = std::strerror(errno);
            discard_work_dir();
            throw UpdateError("Cannot swap in the update at " + bundle.string() + ": " + why);
        }
        // Inside the work directory, so the final clean-up removes the old bundle just as it does
        // after an exchange, which leaves it at the staged path. Between the two renames nothing
        // exists at the bundle path.
        fs::path old = fs::path(work_dir_) / "old";
        if (::rename(bundle.c_str(), old.c_str()) != 0) {
            std::string why = std::strerror(errno);
            discard_work_dir();
            throw UpdateError("Cannot move the installed bundle aside: " + why);
        }
        if (::rename(staged_dir_.c_str(), bundle.c_str()) != 0) {
            std::string why = std::strerror(errno);
            ::rename(old.c_str(), bundle.c_str());
            discard_work_dir();
            throw UpdateError("Cannot move the update into place at " + bundle.string() + ": " +
                              why);
        }
    }
    // The old bundle now lies in the work directory and goes with it.
    discard_work_dir();
}

void Update::extract_and_overwrite() {
    extract();
    swap();
}

// ---------------------------------------------------------------- UpdateClient

UpdateClient::UpdateClient(ClientConfig config)
    : config_(std::make_shared<const ClientConfig>(std::move(config))),
      public_key_(decode_public_key(config_->public_key)) {
    // The initializer of public_key_ reads config_, so config_ must stay declared before it in the
    // class. Refusing an empty list here also means that load() has a failure to report whenever
    // its loop runs out.
    if (config_->update_urls.empty()) throw UpdateError("No update server is configured");
}

// Waits for a check that is loading at the moment, since update_check() holds the same mutex
// during its requests.
void UpdateClient::refresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_.reset();
}

UpdateClient::Loaded UpdateClient::load(const std::string& channel) {
    if (!safe_url_segment(channel))
        throw UpdateError("Invalid update channel name: '" + channel + "'");
    auto options = fetch_options(*config_);
    std::string last_failure;
    for (const auto& base : config_->update_urls) {
        std::string dir =
            strip_trailing_slashes(base) + "/" + channel + "/" + config_->platform + "/";
        std::string manifest_url = dir + "manifest.json";
        std::string bytes;
        std::string signature;
        try {
            bytes = fetch(manifest_url, MAX_MANIFEST_BYTES, options);
            signature = fetch(manifest_url + ".sig", MAX_SIGNATURE_BYTES, options);
        } catch (const UpdateError& e) {
            // Only a failed fetch moves on to the next server. A bad signature or a malformed
            // manifest below ends the whole load, even if further servers are configured.
            last_failure = e.what();
            continue;
        }
        // Nothing of the manifest is read before its signature holds.
        if (!verify_ed25519(public_key_, bytes, signature)) {
            throw UpdateError("The update manifest's signature does not match the update key (" +
                              manifest_url + ")");
        }
        Loaded loaded;
        loaded.channel = channel;
        loaded.manifest_url = manifest_url;
        loaded.manifest = parse_manifest(bytes);
        return loaded;
    }
    throw UpdateError(last_failure);
}

std::shared_ptr<Update> UpdateClient::update_check(const std::string& app_name,
                                                   const std::string& current_version,
                                                   const std::string& channel) {
    Loaded loaded;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One channel is remembered at a time; asking for another replaces it. If load() throws,
        // the assignment does not happen and the earlier entry stays.
        if (!loaded_ || loaded_->channel != channel) loaded_ = load(channel);
        // Copied under the lock, so a concurrent refresh() cannot destroy the manifest while the
        // checks below read it.
        loaded = *loaded_;
    }
    const Manifest& m = loaded.manifest;
    // The signature proves only which key signed the manifest, not where it belongs. These three
    // comparisons stop one that is correctly signed but was published for another application,
    // channel or platform.
    if (m.app_name != app_name) {
        throw UpdateError("The update manifest is for the application '" + m.app_name + "', not '" +
                          app_name + "'");
    }
    if (m.channel != channel) {
        throw UpdateError("The update manifest is for the channel '" + m.channel + "', not '" +
                          channel + "'");
    }
    if (m.platform != config_->platform) {
        throw UpdateError("The update manifest is for the platform '" + m.platform + "', not '" +
                          config_->platform + "'");
    }
    // An equal version counts as no update, and so does a lower one, so a check never offers a
    // downgrade.
    if (parse_version(m.version) <= parse_version(current_version)) return nullptr;
    // Keeps everything up to and including the last slash:
    // "{base}/stable/linux-x86_64/manifest.json" becomes "{base}/stable/linux-x86_64/", to which
    // the archive's relative path is added.
    std::string base = loaded.manifest_url.substr(0, loaded.manifest_url.rfind('/') + 1);
    return std::make_shared<Update>(config_, m, base + m.archive);
}

}  // namespace orvelle::updater
