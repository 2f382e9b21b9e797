// Shared by the IMAP fuzz targets: the input as a stream of responses, framed by the
// incremental parser with small limits so that limit paths are reached too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "orvelle/platform/imap/decode.hpp"
#include "orvelle/platform/imap/parser.hpp"

namespace orvelle::imap::fuzz {

inline void for_each_response(const std::uint8_t* data, std::size_t size,
                              const std::function<void(const Response&)>& f) {
    if (size == 0) return;
    // The first byte picks the chunk size, so framing across every split gets exercised.
    std::size_t chunk = 1 + data[0] % 64;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    ParserLimits limits;
    limits.max_line_length = 4096;
    limits.max_literal_size = 4096;
    limits.max_depth = 32;
    limits.max_response_size = 16384;
    ResponseParser parser(limits);
    try {
        for (std::size_t i = 0; i < input.size(); i += chunk) {
            parser.feed(input.substr(i, chunk));
            while (auto r = parser.next()) f(*r);
        }
    } catch (const ImapProtocolError&) {
    }
}

// Feeds every response to `decode`, which may refuse it only with a protocol error;
// status responses go through the capability decoder instead.
template <class Decode>
void decode_each(const std::uint8_t* data, std::size_t size, Decode decode) {
    for_each_response(data, size, [&](const Response& r) {
        if (r.is_status()) {
            decode_capabilities(r);
            return;
        }
        try {
            decode(r);
        } catch (const ImapProtocolError&) {
        }
    });
}

}  // namespace orvelle::imap::fuzz
