// extract_excerpt never raises and gives UTF-8 text or null, whatever the body and its
// description.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvelle/log.hpp"
#include "orvelle/platform/mime/charset.hpp"
#include "orvelle/server/mail/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool quiet = [] {
        orvelle::log::reset_for_tests(orvelle::log::Level::CRITICAL, {});
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    static const char* encodings[] = {"quoted-printable", "base64", "7bit", "8bit"};
    static const char* charsets[] = {nullptr,       "utf-8",  "iso-8859-1",
                                     "iso-2022-jp", "gb2312", "x-unknown"};
    // Bit 7 decides whether there is a description at all, yet it also counts in the charset
    // index. For example, 0x80 gives quoted-printable and, from 32 % 6 = 2, iso-8859-1.
    std::uint8_t selector = data[0];
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::optional<orvelle::mail::BodyEncoding> description;
    if (selector & 0x80) {
        description = orvelle::mail::BodyEncoding{encodings[selector & 3], std::nullopt};
        if (const char* charset = charsets[(selector >> 2) % 6]) description->charset = charset;
    }
    // There is no try block here on purpose of the contract: an exception that escapes ends the
    // run as a failure.
    auto excerpt = orvelle::mail::extract_excerpt(body, description);
    // An empty string is a failure too: a body without an excerpt has to give null.
    if (excerpt && (excerpt->empty() || !orvelle::mime::is_valid_utf8(*excerpt))) __builtin_trap();
    return 0;
}
