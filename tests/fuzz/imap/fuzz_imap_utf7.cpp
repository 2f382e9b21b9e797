#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvelle/errors.hpp"
#include "orvelle/platform/imap/utf7.hpp"

// decode(encode(x)) == x for valid UTF-8, and encode(decode(y)) == y for valid modified
// UTF-7 (each text has exactly one spelling).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvelle::imap;
    std::string input(reinterpret_cast<const char*>(data), size);
    try {
        std::string wire = encode_modified_utf7(input);
        if (decode_modified_utf7(wire) != input) std::abort();
    } catch (const orvelle::ValueError&) {
    }
    try {
        std::string text = decode_modified_utf7(input);
        if (encode_modified_utf7(text) != input) std::abort();
    } catch (const orvelle::ValueError&) {
    }
    return 0;
}
