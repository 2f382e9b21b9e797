// Release versions of the update channel.
//
// Grammar: one to four dot-separated numbers (each at most 9 digits), optionally followed
// directly by a pre-release tag "dev", "a", "b" or "rc" and an optional number:
// "1.2.0", "0.0.0dev", "2.1b3", "1.0rc1". Missing trailing numbers count as zero, so "1.2"
// equals "1.2.0". Pre-releases order dev < a < b < rc < the release itself. Anything else
// (spaces, a leading "v", "1..2", "1.2-beta") is malformed: parse_version throws
// UpdateError rather than guess an order.
#pragma once

#include <array>
#include <compare>
#include <string>

namespace orvelle::updater {

struct Version {
    std::array<long, 4> numbers{};
    // dev 0, a 1, b 2, rc 3, release 4: the release sorts after its pre-releases.
    int stage = 4;
    long stage_number = 0;

    auto operator<=>(const Version&) const = default;
};

Version parse_version(const std::string& text);

}  // namespace orvelle::updater
