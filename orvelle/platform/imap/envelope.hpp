// Typed decoding of a FETCH ENVELOPE (RFC 3501) and of the RFC 5322 date inside it.
#pragma once

#include <optional>
#include <string_view>

#include "orvelle/platform/imap/errors.hpp"
#include "orvelle/platform/imap/value.hpp"

namespace orvelle::imap {

// An RFC 5322 date-time ("Mon, 14 Dec 2020 14:59:00 +0100"), also the obsolete forms
// (two-digit years, named zones, comments, no seconds). The time stays as written, with the
// zone's offset; "-0000", a missing zone or an unknown zone name give no offset. nullopt when
// the text is not a readable date.
std::optional<DateTime> parse_rfc5322_date(std::string_view text);

// The ten-element ENVELOPE list. Address lists that are NIL come back empty; address
// entries that are not lists are skipped. Throws ImapProtocolError when the value is not
// a list of at least ten elements.
Envelope decode_envelope(const Value& value);

}  // namespace orvelle::imap
