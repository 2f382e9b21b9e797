// The excerpt that message lists show: the first lines of a body's text, markup removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvelle/server/mail/message_decoding.hpp"

namespace orvelle::mail {

// The plain-text excerpt of the first bytes of a body part, or null. Never raises: a failure
// is logged as a warning and gives null.
std::optional<std::string> extract_excerpt(std::string_view raw_body,
                                           const std::optional<BodyEncoding>& description);

}  // namespace orvelle::mail
