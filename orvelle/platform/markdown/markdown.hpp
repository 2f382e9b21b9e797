// Markdown to an HTML fragment (CommonMark with the GitHub extensions: tables, strikethrough,
// footnotes, fenced code; and the Markdown Extra definition lists, abbreviations and
// attribute lists, see extra.hpp). Every line break inside a paragraph becomes <br />, raw HTML
// passes through, and bare web addresses become links when `autolink` is set.
#pragma once

#include <string>
#include <string_view>

namespace orvelle::markdown {

std::string render_html(std::string_view text, bool autolink);

}  // namespace orvelle::markdown
