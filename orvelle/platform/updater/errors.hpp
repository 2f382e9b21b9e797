#pragma once

#include "orvelle/errors.hpp"

namespace orvelle::updater {

// Every failure of the update channel: network, signature, manifest, download, archive,
// swap. Its message is what the user sees in the update route's reply.
ORVELLE_ERROR_KIND(UpdateError, Error);

}  // namespace orvelle::updater
