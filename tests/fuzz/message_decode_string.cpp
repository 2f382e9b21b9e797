// decode_string over every transfer encoding and a spread of charsets. The first byte picks
// the encoding, the charset and as_str; the rest is the data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvelle/errors.hpp"
#include "orvelle/platform/mime/charset.hpp"
#include "orvelle/server/mail/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The upper-case entry checks that the encoding name may come in another case.
    static const char* encodings[] = {"quoted-printable", "base64", "7bit", "BASE64"};
    static const char* charsets[] = {nullptr,  "utf-8",       "iso-8859-1", "windows-1252",
                                     "koi8-r", "iso-2022-jp", "gb2312",     "shift_jis",
                                     "utf-16", "utf-7",       "big5",       "x-unknown"};
    // Bits 0-1 pick the encoding, bits 2-7 modulo 12 the charset, and bit 7 also sets as_str. For
    // example, 0x85 gives base64, as_str and, from 33 % 12 = 9, utf-7.
    std::uint8_t selector = data[0];
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    orvelle::mail::BodyEncoding description{encodings[selector & 3], std::nullopt};
    if (const char* charset = charsets[(selector >> 2) % 12]) description.charset = charset;
    bool as_str = selector & 0x80;
    try {
        std::string out = orvelle::mail::decode_string(body, description, as_str);
        // With neither as_str nor a charset the result may be raw bytes, so UTF-8 is not demanded
        // then.
        if ((as_str || description.charset) && !orvelle::mime::is_valid_utf8(out)) __builtin_trap();
        // Bounds the growth: a body of 10 bytes may give at most 56.
        if (out.size() > 4 * body.size() + 16) __builtin_trap();
    } catch (const orvelle::ValueError&) {
    }
    return 0;
}
