// The seam between the secret store and the operating system's credential stores.
// Each back end keeps secrets under a (service, user name) pair and knows nothing of
// accounts or settings. Back ends per platform:
//   - Secret Service over D-Bus (libsecret): secret_service.cpp, Linux and other Unixes;
//   - an AES-256-GCM encrypted file: file_keyring.cpp, where no Secret Service answers;
//   - Windows Credential Manager and the macOS Keychain: to be added beside these with
//     their own connect_* functions when those ports are built.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvelle/errors.hpp"

namespace orvelle::keyring {

// Any failure of a credential store: unreachable, locked, refused, corrupt.
ORVELLE_ERROR_KIND(KeyringError, OSError);

class Keyring {
  public:
    virtual ~Keyring() = default;

    // A short description for log lines ("Secret Service", "encrypted file /path").
    virtual std::string name() const = 0;

    // The stored secret, or nothing when no entry exists.
    virtual std::optional<std::string> get_password(const std::string& service,
                                                    const std::string& username) = 0;
    // Creates the entry or replaces its secret.
    virtual void set_password(const std::string& service, const std::string& username,
                              const std::string& password) = 0;
    // Removes the entry; returns false when there was none.
    virtual bool delete_password(const std::string& service, const std::string& username) = 0;
};

// Connects to the desktop Secret Service on the session bus and opens a session with it.
// Throws KeyringError when there is no session bus or no service provides the secrets API.
std::unique_ptr<Keyring> connect_secret_service();

// Writes a whole file so that a failure leaves its previous content (the caller's
// atomic writer); mode is the file's permission bits.
using FileWriter =
    std::function<void(const std::filesystem::path& path, std::string_view bytes, unsigned mode)>;

// A store kept in `dir` (created 0700): the secrets in one AES-256-GCM encrypted file and
// the random key in another, both 0600, every write through `write_file`.
std::unique_ptr<Keyring> open_file_keyring(const std::filesystem::path& dir, FileWriter write_file);

}  // namespace orvelle::keyring
