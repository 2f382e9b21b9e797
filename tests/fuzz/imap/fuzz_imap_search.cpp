/*
 * A protocol error from decode_search is swallowed per response, so later responses still get
 * decoded; status responses go to decode_capabilities instead.
 */
#include "fuzz_common.hpp"
#include "orvelle/platform/imap/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvelle::imap;
    fuzz::for_each_response(data, size, [](const Response& r) {
        if (r.is_status()) {
            decode_capabilities(r);
            return;
        }
        try {
            decode_search(r);
        } catch (const ImapProtocolError&) {
        }
    });
    return 0;
}
