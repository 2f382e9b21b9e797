// The header FETCH as the engine reads it: FETCH responses parsed and decoded, then one
// header record per UID (ENVELOPE dates, encoded words in subjects and addresses, the
// header block, the excerpt) and its JSON. Anything the server sends gives a record or a
// named error; the record's text is valid UTF-8 once written.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "orvelle/errors.hpp"
#include "orvelle/json.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/imap/bodystructure.hpp"
#include "orvelle/platform/imap/decode.hpp"
#include "orvelle/platform/imap/parser.hpp"
#include "orvelle/platform/mime/charset.hpp"
#include "orvelle/server/mail/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool quiet = [] {
        orvelle::log::reset_for_tests(orvelle::log::Level::CRITICAL, {});
        return true;
    }();
    (void)quiet;
    using namespace orvelle;
    imap::ParserLimits limits;
    limits.max_line_length = 8192;
    limits.max_literal_size = 8192;
    limits.max_depth = 32;
    limits.max_response_size = 32768;
    imap::ResponseParser parser(limits);
    std::vector<imap::Response> responses;
    try {
        parser.feed(std::string_view(reinterpret_cast<const char*>(data), size));
        while (auto r = parser.next())
            if (!r->is_status()) responses.push_back(std::move(*r));
    } catch (const imap::ImapProtocolError&) {
    }
    imap::FetchResult fetched;
    try {
        fetched = imap::decode_fetch_responses(std::move(responses));
    } catch (const imap::ImapProtocolError&) {
        return 0;
    }
    for (const auto& [uid, items] : fetched) {
        mail::PartsMap parts;
        if (auto it = items.find("BODYSTRUCTURE"); it != items.end()) {
            try {
                parts = mail::parse_bodystructure(imap::normalize_bodystructure(it->second));
            } catch (const Error&) {
            }
        }
        try {
            std::vector<mail::ContactTuple> harvest;
            auto record =
                mail::make_email_headers("Fuzz", {"INBOX", "inbox"}, uid, items, parts, &harvest);
            std::string text = dump_json(mail::to_json(record));
            if (!mime::is_valid_utf8(text)) __builtin_trap();
        } catch (const Error&) {
        }
    }
    return 0;
}
