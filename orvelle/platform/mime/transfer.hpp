// Content-Transfer-Encoding decoders (RFC 2045) and the Q and B encodings of RFC 2047.
#pragma once

#include <string>
#include <string_view>

#include "orvelle/errors.hpp"

namespace orvelle::mime {

ORVELLE_ERROR_KIND(Base64Error, ValueError);

// Quoted-printable body text: "=XX" (hex, either case) becomes that byte, "=" before a line
// break (LF, CR LF or CR) or at the very end is a soft break and goes, any other "=" stays.
std::string decode_quoted_printable(std::string_view data);
// decode_quoted_printable into `out`, replacing what it held (its buffer is reused).
void decode_quoted_printable_into(std::string_view data, std::string& out);

// Base64, lenient as mail needs it: characters outside the alphabet (line breaks among them)
// are skipped, a "=" before a group's third character is skipped, and a complete padding
// sequence ends the data. Throws Base64Error when the data ends inside a group.
std::string decode_base64(std::string_view data);
// decode_base64 without the error: false when the data ends inside a group (`out` then holds
// no defined value). For callers that fall back to another reading of such data.
bool try_decode_base64(std::string_view data, std::string& out);
// try_decode_base64 appending to `out`; on false, what it appended holds no defined value.
bool try_append_base64(std::string_view data, std::string& out);

// The Q encoding of an encoded word: "_" is a space, "=XX" a byte, other "=" stay.
std::string decode_q(std::string_view data);
// decode_q appending to `out`.
void append_q(std::string_view data, std::string& out);

}  // namespace orvelle::mime
