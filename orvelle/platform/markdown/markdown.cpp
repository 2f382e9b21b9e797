#include "orvelle/platform/markdown/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "orvelle/platform/markdown/extra.hpp"

namespace orvelle::markdown {

namespace {

// The extension registry is process-wide and not safe to fill from two threads at once.
void register_extensions() {
    static std::once_flag once;
    std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

void attach(cmark_parser* parser, const char* name) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
        cmark_parser_attach_syntax_extension(parser, ext);
}

}  // namespace

std::string render_html(std::string_view text, bool autolink) {
    register_extensions();
    // UNSAFE keeps raw HTML: the front end shows every rendered body in a sandbox.
    const int options =
        CMARK_OPT_HARDBREAKS | CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE | CMARK_OPT_VALIDATE_UTF8;
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options),
                                                                       &cmark_parser_free);
    attach(parser.get(), "table");
    attach(parser.get(), "strikethrough");
    if (autolink) attach(parser.get(), "autolink");
    // Last, so that it sees the links and tables of the others.
    cmark_parser_attach_syntax_extension(parser.get(), markdown_extra_extension());
    cmark_parser_feed(parser.get(), text.data(), text.size());
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(
        cmark_parser_finish(parser.get()), &cmark_node_free);
    char* html = cmark_render_html(document.get(), options,
                                   cmark_parser_get_syntax_extensions(parser.get()));
    std::string out = html ? html : "";
    std::free(html);
    return out;
}

}  // namespace orvelle::markdown
