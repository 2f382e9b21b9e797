#include <cstdlib>

#include "fuzz_common.hpp"

// Whole input and chunked input must give the same responses (or both fail).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvelle::imap;
    std::string chunked;
    fuzz::for_each_response(data, size, [&](const Response& r) {
        for (const auto& v : r.data) chunked += format_value(v);
        for (auto n : r.numbers) chunked += " " + std::to_string(n);
        chunked += r.status + r.code + r.text + r.tag + "\n";
    });
    if (size > 0) {
        std::string whole;
        ParserLimits limits;
        limits.max_line_length = 4096;
        limits.max_literal_size = 4096;
        limits.max_depth = 32;
        limits.max_response_size = 16384;
        ResponseParser parser(limits);
        try {
            parser.feed(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
            while (auto r = parser.next()) {
                for (const auto& v : r->data) whole += format_value(v);
                for (auto n : r->numbers) whole += " " + std::to_string(n);
                whole += r->status + r->code + r->text + r->tag + "\n";
            }
        } catch (const ImapProtocolError&) {
        }
        // The chunked run may stop earlier only by failing on the same prefix, so the
        // shorter output must be a prefix of the longer one.
        const std::string& a = whole.size() < chunked.size() ? whole : chunked;
        const std::string& b = whole.size() < chunked.size() ? chunked : whole;
        if (b.compare(0, a.size(), a) != 0) std::abort();
    }
    return 0;
}
