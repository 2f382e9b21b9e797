// Message texts rendered as Markdown come from any sender: any bytes must render to some
// HTML without a crash, a hang or a leak, with and without links made of bare addresses.
// The first byte picks autolink, so the corpus covers both paths.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvelle/platform/markdown/markdown.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool autolink = data[0] & 1;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)orvelle::markdown::render_html(text, autolink);
    return 0;
}
