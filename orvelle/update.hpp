// Self-update: the checks and downloads that the update routes drive, through one update
// client created on first use from the environment's UpdaterConfig.
#pragma once

#include <memory>

#include "orvelle/platform/updater/client.hpp"

namespace orvelle {

// The update that the channel offers beyond the running version, or null. Throws
// updater::UpdateError when the channel cannot be read or cannot be trusted.
std::shared_ptr<updater::Update> check_device_update();

// Downloads the given update (or the one a new check finds) and swaps it in for the
// installed bundle; the running process goes on unchanged. Does nothing but warn when the
// program does not run from its packaged bundle.
void update_device(std::shared_ptr<updater::Update> update = nullptr);

// The one client, created on first use and kept for the life of the process.
updater::UpdateClient& update_client();

// Tests only: forget the client so that the next use builds one from the current environment.
void reset_update_client_for_tests();

}  // namespace orvelle
