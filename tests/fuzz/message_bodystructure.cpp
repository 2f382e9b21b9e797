// Any BODYSTRUCTURE text the IMAP parser accepts gives a parts map or a named error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/imap/bodystructure.hpp"
#include "orvelle/platform/imap/parser.hpp"
#include "orvelle/server/mail/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The static initialiser runs on the first input only, so the log level is set once per
    // process.
    static bool quiet = [] {
        orvelle::log::reset_for_tests(orvelle::log::Level::CRITICAL, {});
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<orvelle::imap::Value> values;
    try {
        values = orvelle::imap::parse_values(text);
    } catch (const orvelle::Error&) {
        return 0;
    }
    for (const auto& value : values) {
        // The structure read as sent must give what its nested-list form gives, errors included.
        std::optional<orvelle::mail::PartsMap> direct;
        // Keeps the error text of the direct reading, since the second reading must fail with the
        // same words.
        std::string direct_error;
        try {
            direct = orvelle::mail::parse_fetched_bodystructure(value);
        } catch (const orvelle::Error& e) {
            direct_error = e.what();
        }
        try {
            auto parts =
                orvelle::mail::parse_bodystructure(orvelle::imap::normalize_bodystructure(value));
            // A trap ends the process and is not an exception, so the handler below cannot swallow
            // a mismatch.
            if (!direct || !(*direct == parts)) __builtin_trap();
            auto json = orvelle::mail::to_json(parts);
            if (!(orvelle::mail::parts_map_from_json(json) == parts)) __builtin_trap();
            (void)orvelle::dump_json(json);
        } catch (const orvelle::Error& e) {
            // Also reached when the JSON steps throw after equal parts. In that case direct is
            // set, so a parts map that cannot go through JSON and back traps as well.
            if (direct || direct_error != e.what()) __builtin_trap();
        }
    }
    return 0;
}
