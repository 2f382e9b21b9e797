// The Markdown Extra syntax that cmark-gfm lacks, as one cmark-gfm syntax extension whose
// post-processing step rewrites the parsed tree:
//   - definition lists: term lines followed by lines that start with ":" and blanks; a
//     blank line between the terms and a definition wraps the definition in a paragraph;
//   - abbreviations: lines "*[HTML]: Hyper Text Markup Language" are taken out, and every
//     whole-word HTML in the text becomes <abbr title="Hyper Text Markup Language">;
//   - attribute lists {#id .class} at the end of a heading, after a link or an image, and
//     as the info string of a fenced code block (also the short form ``` .class).
// What does not fit these forms stays literal text, as it was before.
#pragma once

#include <cmark-gfm-extension_api.h>

namespace orvelle::markdown {

// Made on first use and never freed; attach it to a parser after the other extensions, so
// that it sees their links and tables. Safe to attach to many parsers at once: it keeps no
// state between documents.
cmark_syntax_extension* markdown_extra_extension();

}  // namespace orvelle::markdown
