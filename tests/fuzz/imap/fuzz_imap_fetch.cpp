/*
 * Collects the framed responses first, because decode_fetch_responses takes the whole batch, then
 * passes each atom found directly inside a list to fetch_item_key, even when the batch was
 * refused.
 */
#include "fuzz_common.hpp"
#include "orvelle/platform/imap/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvelle::imap;
    std::vector<Response> responses;
    fuzz::for_each_response(data, size, [&](const Response& r) { responses.push_back(r); });
    try {
        decode_fetch_responses(responses);
    } catch (const ImapProtocolError&) {
    }
    for (const auto& r : responses)
        for (const auto& v : r.data)
            if (v.is_list())
                for (const auto& item : v.list)
                    if (item.is_atom()) fetch_item_key(item.text);
    return 0;
}
