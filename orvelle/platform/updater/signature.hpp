// Ed25519 signatures of the update channel. The manifest's exact bytes are signed; the
// signature file holds the 64 raw signature bytes and nothing else.
#pragma once

#include <string>

namespace orvelle::updater {

// The 32 raw key bytes from 43 characters of unpadded base64 (a trailing "=" is
// tolerated). Throws UpdateError for any other text.
std::string decode_public_key(const std::string& base64);

// True when `signature` (64 bytes) is the Ed25519 signature of `message` under the raw
// 32-byte `public_key`. A signature of any other length is simply not valid.
bool verify_ed25519(const std::string& public_key, const std::string& message,
                    const std::string& signature);

}  // namespace orvelle::updater
