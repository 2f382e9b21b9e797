// decode_header and extract_headers on any bytes: text or a ValueError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvelle/errors.hpp"
#include "orvelle/platform/mime/charset.hpp"
#include "orvelle/server/mail/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        std::string decoded = orvelle::mail::decode_header(text);
        // Traps rather than throws, so the ValueError handler cannot hide bad output.
        if (!orvelle::mime::is_valid_utf8(decoded)) __builtin_trap();
    } catch (const orvelle::ValueError&) {
    }
    // A try block of its own, so that a ValueError from decode_header does not keep
    // extract_headers from seeing the same bytes.
    try {
        for (const auto& [name, value] : orvelle::mail::extract_headers(text))
            if (!orvelle::mime::is_valid_utf8(value)) __builtin_trap();
    } catch (const orvelle::ValueError&) {
    }
    return 0;
}
