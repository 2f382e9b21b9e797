#pragma once

#include "orvelle/errors.hpp"

namespace orvelle::imap {

// A NO or BAD reply to a command.
ORVELLE_ERROR_KIND(ImapError, Error);
// The connection is unusable: BYE, EOF, or a protocol violation by the server.
ORVELLE_ERROR_KIND(ImapAbortError, ImapError);
// LOGIN refused by the server.
ORVELLE_ERROR_KIND(ImapLoginError, ImapError);
// The server sent bytes that are not an IMAP response (or exceed the parser's limits).
ORVELLE_ERROR_KIND(ImapProtocolError, ImapAbortError);

}  // namespace orvelle::imap
