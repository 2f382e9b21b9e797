// The update channel's manifest: one small JSON object per channel and platform, served
// at {server}/{channel}/{platform}/manifest.json beside its detached Ed25519 signature
// manifest.json.sig. Only bytes whose signature verified are ever handed to
// parse_manifest.
//
//   {"app_name": "Orvelle", "channel": "alpha", "platform": "linux-x86_64",
//    "version": "0.2.0", "archive": "Orvelle-0.2.0-linux-x86_64.tar.zst",
//    "size": 8123456, "sha256": "<64 lower-case hex digits>"}
//
// `archive` is a path relative to the manifest's URL: letters, digits, ".", "-", "_" and
// "/" only, no empty, "." or ".." segment, so it can only name a file on the same server
// below the manifest. Unknown members are ignored, so later releases may add some.
#pragma once

#include <cstdint>
#include <string>

namespace orvelle::updater {

// Largest archive a manifest may announce: far above any real bundle, low enough that a
// bad size cannot fill a disk.
inline constexpr std::uint64_t MAX_ARCHIVE_SIZE = 2ull << 30;

struct Manifest {
    std::string app_name;
    std::string channel;
    std::string platform;
    std::string version;
    std::string archive;
    std::uint64_t size = 0;
    std::string sha256;
};

// Parses and checks the shape of every member; throws UpdateError naming what is wrong.
// Whether the manifest fits this program (name, channel, platform) is the caller's check.
Manifest parse_manifest(const std::string& bytes);

}  // namespace orvelle::updater
