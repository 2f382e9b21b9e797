/*
 * Sends status responses to the capability decoder and the others to decode_status.
 */
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvelle::imap;
    fuzz::decode_each(data, size, [](const Response& r) { decode_status(r); });
    return 0;
}
