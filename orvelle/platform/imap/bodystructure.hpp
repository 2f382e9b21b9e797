// BODYSTRUCTURE (RFC 3501) in the nested-list form that MIME code reads: a multipart's
// leading child bodies are gathered into one list that takes the first position, followed
// by the subtype and the extension data; a single part is left as the server sent it.
#pragma once

#include "orvelle/platform/imap/errors.hpp"
#include "orvelle/platform/imap/value.hpp"

namespace orvelle::imap {

// Children are normalised recursively. Throws ImapProtocolError when the value is not a
// non-empty list or nests deeper than any parser lets through.
Value normalize_bodystructure(const Value& raw);

}  // namespace orvelle::imap
