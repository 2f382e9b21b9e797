// Character-set decoding to UTF-8. Two modes: replacing (every invalid sequence becomes
// U+FFFD, never fails) and strict (invalid bytes raise). Charset names are looked up through
// an alias table first, for names iconv lacks and for labels mail commonly gets wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvelle/errors.hpp"
#include "orvelle/platform/mime/utf8.hpp"

namespace orvelle::mime {

// A charset name that no decoder knows.
ORVELLE_ERROR_KIND(UnknownCharsetError, ValueError);
// Bytes that are not valid in a charset, raised only by strict decoding.
ORVELLE_ERROR_KIND(CharsetDecodeError, ValueError);

// A decoding error as a value, for callers that handle it without an exception (a header
// that cannot be decoded is common in spam): which error, and the text its exception carries.
struct DecodeFailure {
    enum class Kind { UnknownCharset, InvalidBytes, Base64 };
    Kind kind;
    std::string message;
};

// Decodes bytes in charset to UTF-8, replacing invalid sequences with U+FFFD.
// Throws UnknownCharsetError for a charset no decoder knows.
std::string decode_charset(std::string_view bytes, std::string_view charset);

// decode_charset for bytes the caller hands over: valid UTF-8 in a UTF-8 charset comes back
// in the same buffer instead of a copy.
std::string decode_charset(std::string&& bytes, std::string_view charset);

// decode_charset appending to `out`.
void decode_charset_into(std::string_view bytes, std::string_view charset, std::string& out);

// As decode_charset, but invalid bytes raise CharsetDecodeError.
std::string decode_charset_strict(std::string_view bytes, std::string_view charset);
// decode_charset_strict appending to `out`, with what it would raise returned instead (`out`
// then holds no defined value).
std::optional<DecodeFailure> decode_charset_strict_into(std::string_view bytes,
                                                        std::string_view charset, std::string& out);

// The name the decoders use for a charset label ("gb2312" -> "GB18030"), or "" when the
// label cannot be a charset name at all.
std::string canonical_charset(std::string_view label);

}  // namespace orvelle::mime
