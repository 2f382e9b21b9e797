// Account passwords, kept in the operating system's credential store and never in the
// settings file. One process-wide lock makes every call one step against the store.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvelle/platform/keyring/keyring.hpp"

namespace orvelle::secrets {

// "Orvelle {section}: {host}": the service name that an entry is filed under.
std::string service_name(const std::string& section, const std::string& host);

// Chooses the platform's credential store; the server boot calls it once before the first
// request (later calls keep the first choice). Where no Secret Service answers, passwords
// go to an encrypted file store in the app directory and one warning says so.
void prepare();

// Puts a specific store in place of the platform's (tests, and ports that choose their own).
void use_store(std::unique_ptr<keyring::Keyring> store);

// Description of the store in use, preparing it when nothing is chosen yet.
std::string store_name();

// Creates or replaces the password for `username` under "Orvelle {section}: {host}".
// Errors of the store reach the caller unchanged.
void set_password(const std::string& section, const std::string& host, const std::string& username,
                  const std::string& password);

// The password for `username` under "Orvelle {section}: {host}", or nothing. A non-empty
// password found only under the bare host (the older naming) is moved to the current name.
std::optional<std::string> get_password(const std::string& section, const std::string& host,
                                        const std::string& username);

}  // namespace orvelle::secrets
