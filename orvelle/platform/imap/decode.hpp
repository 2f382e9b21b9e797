// Typed decoders over parsed responses: FETCH, LIST, STATUS, SEARCH, CAPABILITY.
// Each takes one untagged response and throws ImapProtocolError when its shape is wrong.
// ENVELOPE and BODYSTRUCTURE stay value trees in FetchItems (decoded by their own
// modules).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvelle/platform/imap/parser.hpp"
#include "orvelle/platform/imap/protocol_client.hpp"

namespace orvelle::imap {

// Upper-cased names from "* CAPABILITY ..." or a "[CAPABILITY ...]" code; nullopt when
// the response carries none.
std::optional<std::vector<std::string>> decode_capabilities(const Response& response);

// The key a FETCH item is stored under: upper-cased, ".PEEK" dropped and a partial
// "<0.1024>" written as its origin "<0>", so a request item maps to its answer.
std::string fetch_item_key(std::string_view item_name);

// "* n FETCH (...)": the UID the server reported (nullopt when the response has none,
// as in an unsolicited flag update) and the items, SEQ included.
std::pair<std::optional<std::uint64_t>, FetchItems> decode_fetch(const Response& response);
std::pair<std::optional<std::uint64_t>, FetchItems> decode_fetch(Response&& response);
// Every FETCH response with a UID, merged per UID. The rvalue form moves the values
// (bodies, ENVELOPE and BODYSTRUCTURE trees) instead of copying them.
FetchResult decode_fetch_responses(const std::vector<Response>& responses);
FetchResult decode_fetch_responses(std::vector<Response>&& responses);

// "* LIST (flags) delimiter name" (also LSUB/XLIST); the name decoded from modified
// UTF-7 (kept as sent when it is not valid modified UTF-7).
ListEntry decode_list(const Response& response);

struct StatusResult {
    std::string mailbox;  // decoded
    std::map<std::string, std::int64_t> items;
};
StatusResult decode_status(const Response& response);

// "* SEARCH 1 2 3" (with or without numbers).
std::vector<std::uint64_t> decode_search(const Response& response);
// The same, taking the numbers over instead of copying them.
std::vector<std::uint64_t> decode_search(Response&& response);

}  // namespace orvelle::imap
