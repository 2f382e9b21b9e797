// Incremental IMAP response parser. Bytes go in as they arrive; complete responses come
// out as value trees. It never touches a socket, so it can be fed whole captures, one
// byte at a time, or fuzz input.
//
// Any input yields responses, "need more data" (nullopt) or ImapProtocolError; memory
// stays bounded by ParserLimits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle/platform/imap/errors.hpp"
#include "orvelle/platform/imap/value.hpp"

namespace orvelle::imap {

struct ParserLimits {
    // Bytes of one line between literals. A "* SEARCH" answer for a huge folder is one
    // line, so this is generous.
    std::size_t max_line_length = 64u << 20;
    std::size_t max_literal_size = 512u << 20;
    // Parenthesis nesting (BODYSTRUCTURE of deeply nested multiparts).
    std::size_t max_depth = 100;
    // All lines and literals of one response together.
    std::size_t max_response_size = 1024u << 20;
};

struct Response {
    enum class Kind { Untagged, Tagged, Continuation };

    Kind kind = Kind::Untagged;
    std::string tag;  // Kind::Tagged only
    // Status responses (OK, NO, BAD, PREAUTH, BYE), upper-cased; empty for data responses.
    std::string status;
    // The response code of a status response ("CAPABILITY", "UIDVALIDITY", ...),
    // upper-cased, and its arguments when they parse as values; empty when none.
    std::string code;
    std::vector<Value> code_args;
    // Status responses: the text after the status word as sent, code included.
    // Continuations: the text after "+".
    std::string text;
    // Data responses: every value after "*" ("* 4 FETCH (...)" gives 4, FETCH, (...)).
    std::vector<Value> data;
    // "* SEARCH" followed by nothing but numbers: `data` holds the SEARCH atom alone and
    // the numbers are here, read straight into integers. A folder of a million messages
    // answers with a million numbers, which as values take 80 bytes each (and a fresh
    // process a page fault per fifty of them). Any other SEARCH answer (a number too large
    // for 64 bits, a "(MODSEQ n)" after the numbers) is read into `data` as values.
    std::vector<std::uint64_t> numbers;

    bool is_status() const { return !status.empty(); }
    // Upper-cased name of a data response: the first atom ("LIST", "CAPABILITY") or the
    // atom after a leading number ("EXISTS", "FETCH"); empty when there is none.
    std::string name() const;
    // The leading number of "* n EXISTS" / "* n FETCH"; nullopt when absent.
    std::optional<std::uint64_t> number() const;
};

class ResponseParser {
  public:
    explicit ResponseParser(ParserLimits limits = {});

    void feed(std::string_view bytes);
    // The next complete response, or nullopt when more bytes are needed. After a
    // protocol error the parser stays failed and throws again.
    std::optional<Response> next();
    // Bytes received but not yet returned as a response.
    std::size_t buffered() const { return buffer_.size() - start_; }

  private:
    void fail(const std::string& message);
    void compact();

    ParserLimits limits_;
    std::string buffer_;
    std::size_t start_ = 0;       // first byte of the response being framed
    std::size_t scan_ = 0;        // next byte to examine
    std::size_t line_start_ = 0;  // first byte of the current line
    std::size_t literal_left_ = 0;
    std::string error_;
};

// Parses exactly one complete response (everything the framer returned for it).
Response parse_response(std::string_view frame, const ParserLimits& limits = {});

// Reads values from text such as a response code's arguments: "(\\Seen \\*)" or
// "1 2:3". Throws ImapProtocolError when the text is not a value sequence.
std::vector<Value> parse_values(std::string_view text, const ParserLimits& limits = {});

// IMAP-like text form of a value, for logs and test messages.
std::string format_value(const Value& value);

}  // namespace orvelle::imap
