// The mail-provider database's reply comes from the network: any bytes must end in parts
// or in the documented ValueError, never in a crash or another error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvelle/errors.hpp"
#include "orvelle/server/mail/autoconf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        orvelle::mail::parse_ispdb_document(std::string(reinterpret_cast<const char*>(data), size),
                                            "fuzz.test");
    } catch (const orvelle::ValueError&) {
    }
    return 0;
}
