// What the rest of the engine knows about a message, one job per file: the parts map read
// from its BODYSTRUCTURE (message_parts), decoding of body data and header values
// (message_decoding), the excerpt shown in message lists (message_excerpt) and the email
// header record built from a FETCH response (message_record). Every function there is a
// pure function of its arguments; saving a record's addresses as contacts is the caller's.
#pragma once

#include "orvelle/server/mail/message_decoding.hpp"
#include "orvelle/server/mail/message_excerpt.hpp"
#include "orvelle/server/mail/message_parts.hpp"
#include "orvelle/server/mail/message_record.hpp"
