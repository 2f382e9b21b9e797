/*
 * Keeps one process-wide credential store, created on first use, and files passwords in it under a
 * service name built from section and host. Public calls that touch the store take the lock first
 * and reach it through store_locked, so choosing the store and working on it form one step. A
 * lookup also moves entries filed under the bare host to the current name.
 */
#include "orvelle/secrets.hpp"

#include <filesystem>
#include <mutex>

#include "orvelle/log.hpp"
#include "orvelle/settings/atomic_file.hpp"
#include "orvelle/settings/constants.hpp"

namespace orvelle::secrets {

namespace {

std::mutex SECRETS_LOCK;
// Null until first use; guarded by SECRETS_LOCK.
std::unique_ptr<keyring::Keyring> STORE;

std::unique_ptr<keyring::Keyring> platform_store() {
    const auto& env = constants::env();
    if (env.PLATFORM == "Windows" || env.PLATFORM == "Darwin") {
        // The Credential Manager and Keychain back ends arrive with those ports.
        throw keyring::KeyringError("No credential store back end is built for " + env.PLATFORM);
    }
    try {
        return keyring::connect_secret_service();
    } catch (const keyring::KeyringError& e) {
        // Without an app directory the file store has no place to live, so the original error goes
        // on to the caller.
        if (env.APP_DIR.empty()) throw;
        auto dir = std::filesystem::path(env.APP_DIR) / "secrets";
        auto store = keyring::open_file_keyring(dir, settings::write_file_atomically);
        log::warning(std::string(e.what()) + ". Account passwords are kept in the " +
                     store->name() +
                     " (key beside it) instead. Install and start a keyring that provides the " +
                     "Secret Service (for example gnome-keyring in a D-Bus session) to keep them " +
                     "in the system keyring.");
        return store;
    }
}

// The caller must hold SECRETS_LOCK; it is not recursive, so it cannot be taken again here. If
// platform_store throws, STORE stays null and the next call tries again.
keyring::Keyring& store_locked() {
    if (!STORE) STORE = platform_store();
    return *STORE;
}

}  // namespace

std::string service_name(const std::string& section, const std::string& host) {
    return "Orvelle " + section + ": " + host;
}

void prepare() {
    std::lock_guard lock(SECRETS_LOCK);
    store_locked();
}

void use_store(std::unique_ptr<keyring::Keyring> store) {
    std::lock_guard lock(SECRETS_LOCK);
    STORE = std::move(store);
}

std::string store_name() {
    std::lock_guard lock(SECRETS_LOCK);
    return store_locked().name();
}

void set_password(const std::string& section, const std::string& host, const std::string& username,
                  const std::string& password) {
    std::lock_guard lock(SECRETS_LOCK);
    store_locked().set_password(service_name(section, host), username, password);
}

std::optional<std::string> get_password(const std::string& section, const std::string& host,
                                        const std::string& username) {
    std::lock_guard lock(SECRETS_LOCK);
    auto& store = store_locked();
    std::string current = service_name(section, host);
    if (auto password = store.get_password(current, username); password && !password->empty())
        return password;

    auto older = store.get_password(host, username);
    if (!older || older->empty()) return std::nullopt;
    // The new entry is written before the old one is deleted, so a write that throws leaves the
    // password where it was.
    store.set_password(current, username, *older);
    store.delete_password(host, username);
    log::info("Moved the stored password of " + username + " from " + host + " to " + current);
    return older;
}

}  // namespace orvelle::secrets
