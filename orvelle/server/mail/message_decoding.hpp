// Decoding of body data and header values, and Markdown rendering of what the user wrote.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orvelle/platform/mime/charset.hpp"

namespace orvelle::mail {

// How body data is encoded: a part's transfer encoding and charset, or only an encoding.
struct BodyEncoding {
    std::string encoding;
    std::optional<std::string> charset;
};

// Undoes the transfer encoding (quoted-printable, base64; cut-off base64 is salvaged line by
// line) and the charset (invalid sequences become U+FFFD). Without a charset the result is
// UTF-8 text, or, with as_str false, the transfer-decoded bytes. Raises for base64 with no
// decodable piece and for an unknown charset.
std::string decode_string(std::string_view data,
                          const std::optional<BodyEncoding>& description = std::nullopt,
                          bool as_str = true);
// Scratch buffers a thread keeps between decodes are given back when they grew beyond this.
constexpr std::size_t KEPT_BUFFER = 1 << 16;

// decode_string into `out`, replacing what it held (its buffer is reused); `out` holds no
// defined value when this raises.
void decode_string_into(std::string_view data, const std::optional<BodyEncoding>& description,
                        bool as_str, std::string& out);

// A header value with its RFC 2047 encoded words decoded. Null gives "". Raises for an
// encoded word in an unknown charset or with bytes invalid in it; never for plain text.
std::string decode_header(const std::optional<std::string>& value);
std::string decode_header(std::string_view value);
inline std::string decode_header(const std::string& value) {
    return decode_header(std::string_view(value));
}
inline std::string decode_header(const char* value) {
    return decode_header(std::string_view(value));
}
// decode_header appending to `out`, with what it would raise returned instead (`out` then
// holds no defined value), for callers that keep an undecodable value as written.
std::optional<mime::DecodeFailure> decode_header_into(std::string_view value, std::string& out);

// The fields of a raw header block, not unfolded, values passed through decode_header. Names
// are exact (case included); of repeated fields the last wins.
std::map<std::string, std::string> extract_headers(std::string_view block);
// The same fields with their values as written (invalid UTF-8 replaced); never raises, for
// a block whose encoded words cannot be decoded.
std::map<std::string, std::string> extract_headers_as_written(std::string_view block);
// Each field of the block in order, its name and its value as written (invalid UTF-8
// replaced), as extract_headers_as_written reads them, without copying them.
void read_header_fields(
    std::string_view block,
    const std::function<void(std::string_view name, std::string_view value)>& visit);

std::string markdownify(std::string_view text, bool linkify = true);

// Bytes as a readable literal for log lines: printable ASCII as is, the rest escaped.
std::string bytes_repr(std::string_view bytes);

}  // namespace orvelle::mail
