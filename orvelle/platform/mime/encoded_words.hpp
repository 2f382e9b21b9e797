// RFC 2047 encoded words in header values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle/platform/mime/charset.hpp"

namespace orvelle::mime {

// One piece of a header value: plain text (no charset), or the transfer-decoded bytes of one
// or more adjacent encoded words written in the same charset (lower-cased, RFC 2231 language
// suffix removed). Merging adjacent words keeps a character that an encoder split across two
// words whole.
struct HeaderPiece {
    std::string data;
    std::optional<std::string> charset;
    bool operator==(const HeaderPiece&) const = default;
};

bool has_encoded_word(std::string_view text);

// Splits a header value (UTF-8 text) into pieces. The lines of a folded value are joined with
// one space; white space between two adjacent encoded words is dropped. A value without
// encoded words is one plain piece, unchanged. Throws Base64Error for a B word that is not
// base64.
std::vector<HeaderPiece> split_encoded_words(std::string_view text);

// The whole value as UTF-8: every encoded piece decoded strictly in its charset
// (UnknownCharsetError, CharsetDecodeError), plain pieces as they are.
std::string decode_encoded_words(std::string_view text);
// decode_encoded_words appending to `out`, with what it would raise returned instead (`out`
// then holds no defined value). As there, a B word that is not base64 is reported before an
// undecodable piece anywhere in the value.
std::optional<DecodeFailure> decode_encoded_words_into(std::string_view text, std::string& out);

// Raises the exception a failure stands for (Base64Error, UnknownCharsetError,
// CharsetDecodeError).
[[noreturn]] void raise(const DecodeFailure& failure);

}  // namespace orvelle::mime
