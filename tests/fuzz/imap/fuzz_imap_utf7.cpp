#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvelle/errors.hpp"
#include "orvelle/platform/imap/utf7.hpp"

// decode(encode(x)) == x for valid UTF-8; for accepted modified UTF-7, re-encoding the
// decoded text gives a spelling that decodes to the same text (adjacent shifts such as
// "&AOQ-&APY-" are accepted but re-encoded as one).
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
        if (decode_modified_utf7(encode_modified_utf7(text)) != text) std::abort();
    } catch (const orvelle::ValueError&) {
    }
    return 0;
}
