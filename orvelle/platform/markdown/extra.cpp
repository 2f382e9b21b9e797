/*
 * Rewrites a parsed cmark tree to add abbreviations, definition lists and attribute lists on
 * headings, code blocks, links and images. The extension hooks in after parsing, so postprocess
 * works on finished nodes: it merges split text, takes abbreviation definitions out, builds the
 * lists, applies attributes and marks abbreviations last. Each pass collects its nodes before
 * changing the tree, because moving or freeing nodes would upset a running walk. New markup is
 * written as custom nodes or raw inline HTML, so the code here does its own escaping. Blocks whose
 * inlines moved away are parked on the root until the document is freed.
 */
#include "orvelle/platform/markdown/extra.hpp"

#include <cmark-gfm.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvelle::markdown {

namespace {

// ---- small helpers ---------------------------------------------------------------------------

cmark_node_type type_of(cmark_node* node) {
    return cmark_node_get_type(node);
}

// Returns a copy, so the text stays usable after the node's literal is replaced or the node is
// freed, as the callers here go on to do. A node without a literal gives an empty string.
std::string literal_of(cmark_node* node) {
    const char* text = cmark_node_get_literal(node);
    return text ? text : "";
}

bool is_break(cmark_node* node) {
    auto type = type_of(node);
    return type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Bytes from 0x80 up count as word characters, so that a multi-byte UTF-8 letter next to a name is
// not taken for a word boundary.
bool is_word_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           c >= 0x80;
}

// Serves both element text and attribute values. The values built here stand in double quotes, so
// the single quote can stay as it is.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// As cmark writes link targets: URL-safe bytes stay, & and ' become entities, the rest is
// percent-encoded.
std::string escape_href(std::string_view url) {
    // % is in the list so that escapes already present are not encoded twice: a%20b stays as it
    // is, while a plain space becomes %20.
    static const std::string_view SAFE = "-_.+!*(),%#@?=;:/$~[]";
    std::string out;
    for (unsigned char c : url) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '\'') {
            out += "&#x27;";
        } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                   SAFE.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the closing zero. A letter of two UTF-8
            // bytes comes out as two escapes, such as %C3%A9.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

cmark_node* new_text(const std::string& text) {
    cmark_node* node = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(node, text.c_str());
    return node;
}

cmark_node* new_html(const std::string& html) {
    cmark_node* node = cmark_node_new(CMARK_NODE_HTML_INLINE);
    cmark_node_set_literal(node, html.c_str());
    return node;
}

// Inserts `nodes` before `anchor`, all or none: a container that refuses one of them (a table
// cell takes only some inline kinds) leaves the tree as it was.
bool insert_all_before(cmark_node* anchor, const std::vector<cmark_node*>& nodes) {
    // cmark_node_insert_before returns 0 when the parent may not hold the node. Ownership passes
    // to this function either way: after false all of `nodes` are freed, including those already
    // inserted, and the caller must not use them again.
    std::size_t done = 0;
    while (done < nodes.size() && cmark_node_insert_before(anchor, nodes[done])) ++done;
    if (done == nodes.size()) return true;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        cmark_node_unlink(nodes[i]);
        cmark_node_free(nodes[i]);
    }
    return false;
}

cmark_node* new_custom(cmark_node_type type, const std::string& on_enter,
                       const std::string& on_exit) {
    cmark_node* node = cmark_node_new(type);
    cmark_node_set_on_enter(node, on_enter.c_str());
    cmark_node_set_on_exit(node, on_exit.c_str());
    return node;
}

// A block that renders `open` children `close` on one line: a custom block cannot hold
// inlines without the renderer breaking the line before its closing text.
cmark_node* new_inline_block(const std::string& open, const std::string& close,
                             cmark_node** content) {
    // The outer block stands where a block is required; the custom inline inside it carries the
    // tags and takes the children. `content` belongs to the block and is freed with it.
    cmark_node* block = new_custom(CMARK_NODE_CUSTOM_BLOCK, "", "");
    *content = new_custom(CMARK_NODE_CUSTOM_INLINE, open, close);
    cmark_node_append_child(block, *content);
    return block;
}

// A snapshot of the child pointers. Moving a child changes its next pointer, so a loop that moves
// children has to run over this copy and not over the live chain.
std::vector<cmark_node*> children_of(cmark_node* node) {
    std::vector<cmark_node*> out;
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child))
        out.push_back(child);
    return out;
}

std::vector<cmark_node*> all_nodes(cmark_node* root, cmark_node_type wanted) {
    std::vector<cmark_node*> out;
    cmark_iter* iter = cmark_iter_new(root);
    cmark_event_type event;
    while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        cmark_node* node = cmark_iter_get_node(iter);
        // Nodes with children are reported on entering and on leaving; counting the first alone
        // lists each node once, with outer nodes before the ones inside them. postprocess relies
        // on that order when it walks links backwards.
        if (event == CMARK_EVENT_ENTER && type_of(node) == wanted) out.push_back(node);
    }
    cmark_iter_free(iter);
    return out;
}

void free_node(cmark_node* node) {
    cmark_node_unlink(node);
    cmark_node_free(node);
}

// Inline text nodes point into the text buffer of the block that holds them. A block whose
// inlines moved elsewhere must therefore live as long as the document: it is kept, out of
// the tree, in a list that the document frees with itself.
void retire(cmark_node* root, cmark_node* block) {
    cmark_node_unlink(block);
    // The root's user data is reserved for this list: it is cast without a check, so nothing else
    // may store a pointer there. The list is made on the first call and goes with the root through
    // the free function, which also frees what is still attached to the parked blocks, such as
    // leftover line breaks.
    auto* kept = static_cast<std::vector<cmark_node*>*>(cmark_node_get_user_data(root));
    if (!kept) {
        kept = new std::vector<cmark_node*>();
        cmark_node_set_user_data(root, kept);
        cmark_node_set_user_data_free_func(root, [](cmark_mem*, void* data) {
            auto* blocks = static_cast<std::vector<cmark_node*>*>(data);
            for (cmark_node* node : *blocks) cmark_node_free(node);
            delete blocks;
        });
    }
    kept->push_back(block);
}

// The inline nodes of a paragraph, line by line (the breaks between lines are left out).
std::vector<std::vector<cmark_node*>> lines_of(cmark_node* paragraph) {
    // Starts with one line, so the result is never empty and callers may take front(), though a
    // line itself can hold no nodes.
    std::vector<std::vector<cmark_node*>> lines(1);
    for (cmark_node* child : children_of(paragraph)) {
        if (is_break(child))
            lines.emplace_back();
        else
            lines.back().push_back(child);
    }
    return lines;
}

// The plain text of a node's descendants (the alt text of an image).
std::string plain_text(cmark_node* node) {
    std::string out;
    for (cmark_node* text : all_nodes(node, CMARK_NODE_TEXT)) out += literal_of(text);
    for (cmark_node* code : all_nodes(node, CMARK_NODE_CODE)) out += literal_of(code);
    return out;
}

// ---- attribute lists ---------------------------------------------------------------------------

// The attributes of "{#id .class .other}" (without the braces) as HTML, " id=... class=...";
// nothing when a token is neither an #id nor a .class or when there is no token.
std::optional<std::string> parse_attributes(std::string_view inside) {
    std::optional<std::string> id;
    std::vector<std::string> classes;
    std::size_t at = 0;
    // Splits at blanks and judges each token; one bad token rejects the whole list, and the caller
    // then leaves the text as written. "#top .a .b" becomes id="top" class="a b". Of several ids
    // the last wins, while classes add up in order.
    while (at < inside.size()) {
        while (at < inside.size() && is_blank(inside[at])) ++at;
        if (at == inside.size()) break;
        std::size_t end = at;
        while (end < inside.size() && !is_blank(inside[end])) ++end;
        std::string_view token = inside.substr(at, end - at);
        at = end;
        // A lone # or . has no name and is refused.
        if (token.size() < 2 || (token[0] != '#' && token[0] != '.')) return std::nullopt;
        for (char c : token.substr(1)) {
            const auto u = static_cast<unsigned char>(c);
            // Narrower than is_word_byte: names take ASCII letters, digits, _, - and :, so ".a.b"
            // without a blank is rejected because of its second dot.
            if (!(is_word_byte(u) && u < 0x80) && c != '-' && c != ':') return std::nullopt;
        }
        if (token[0] == '#')
            id = std::string(token.substr(1));
        else
            classes.emplace_back(token.substr(1));
    }
    if (!id && classes.empty()) return std::nullopt;
    std::string out;
    if (id) out += " id=\"" + escape_html(*id) + "\"";
    if (!classes.empty()) {
        std::string joined;
        for (const auto& name : classes) joined += (joined.empty() ? "" : " ") + name;
        out += " class=\"" + escape_html(joined) + "\"";
    }
    return out;
}

// A heading whose text ends in an attribute list: the list leaves the text, the heading
// gets the attributes.
void heading_attributes(cmark_node* root, cmark_node* heading) {
    // Only the last child is looked at, so the list must be in plain text at the very end of the
    // heading; one followed by emphasis or code is left alone.
    cmark_node* last = cmark_node_last_child(heading);
    if (!last || type_of(last) != CMARK_NODE_TEXT) return;
    std::string text = literal_of(last);
    std::size_t end = text.find_last_not_of(" \t");
    if (end == std::string::npos || text[end] != '}') return;
    std::size_t open = text.rfind('{', end);
    if (open == std::string::npos) return;
    // For "Intro {#top}" the closing brace is at 11 and the opening one at 6, so the 4 characters
    // from 7 on, "#top", are parsed.
    auto attributes = parse_attributes(std::string_view(text).substr(open + 1, end - open - 1));
    if (!attributes) return;
    std::string rest = text.substr(0, open);
    // Cuts the blanks before the list, leaving "Intro". When nothing else remains,
    // find_last_not_of gives npos, npos + 1 wraps to 0 and the whole string is erased, so the text
    // node is dropped below.
    rest.erase(rest.find_last_not_of(" \t") + 1);
    if (rest.empty())
        free_node(last);
    else
        cmark_node_set_literal(last, rest.c_str());

    const std::string level = std::to_string(cmark_node_get_heading_level(heading));
    cmark_node* content = nullptr;
    cmark_node* block =
        new_inline_block("<h" + level + *attributes + ">", "</h" + level + ">", &content);
    // Appending a child takes it from the heading, which ends up empty. It is parked rather than
    // freed because the moved text still points into its buffer.
    for (cmark_node* child : children_of(heading)) cmark_node_append_child(content, child);
    cmark_node_insert_before(heading, block);
    retire(root, heading);
}

// A fenced code block whose info string is an attribute list, or a single ".class".
void code_block_attributes(cmark_node* code) {
    const char* info_text = cmark_node_get_fence_info(code);
    if (!info_text) return;
    std::string info = info_text;
    std::optional<std::string> attributes;
    // Braces are stripped before parsing, so "{.python}" and ".python" both give class="python".
    // An ordinary info string such as "python" matches neither form and keeps cmark's own
    // rendering.
    if (info.size() > 2 && info.front() == '{' && info.back() == '}')
        attributes = parse_attributes(std::string_view(info).substr(1, info.size() - 2));
    else if (info.size() > 1 && info.front() == '.')
        attributes = parse_attributes(info);
    if (!attributes) return;
    // The whole element goes into the opening text of a block without children. Custom text is
    // rendered as given, so the code is escaped here.
    cmark_node* block = new_custom(
        CMARK_NODE_CUSTOM_BLOCK,
        "<pre><code" + *attributes + ">" + escape_html(literal_of(code)) + "</code></pre>", "");
    // cmark_node_replace only takes the old node out of the tree; freeing it is left to the
    // caller.
    cmark_node_replace(code, block);
    cmark_node_free(code);
}

// A link or an image directly followed by an attribute list. Written as raw inline HTML
// around the link's own text, which every inline container (table cells too) accepts.
void link_attributes(cmark_node* link) {
    cmark_node* next = cmark_node_next(link);
    if (!next || type_of(next) != CMARK_NODE_TEXT) return;
    std::string text = literal_of(next);
    // The brace has to be the first character after the link; with a blank in between the text is
    // ordinary. For "{.btn} now" the closing brace is at 5, ".btn" is parsed and " now" stays as
    // text.
    if (text.empty() || text[0] != '{') return;
    std::size_t close = text.find('}');
    if (close == std::string::npos) return;
    auto attributes = parse_attributes(std::string_view(text).substr(1, close - 1));
    if (!attributes) return;

    const char* url = cmark_node_get_url(link);
    const char* title = cmark_node_get_title(link);
    std::string title_attribute = title && *title ? " title=\"" + escape_html(title) + "\"" : "";
    if (type_of(link) == CMARK_NODE_IMAGE) {
        // The description is flattened for alt, since an attribute cannot hold nodes. If the
        // container refuses the new node, both the image and its attribute text stay as they were.
        if (!insert_all_before(link, {new_html("<img src=\"" + escape_href(url ? url : "") +
                                               "\" alt=\"" + escape_html(plain_text(link)) + "\"" +
                                               title_attribute + *attributes + " />")}))
            return;
    } else {
        // The opening tag goes in first as the test: a refusal returns before any child has moved,
        // so the link is still whole.
        if (!insert_all_before(link, {new_html("<a href=\"" + escape_href(url ? url : "") + "\"" +
                                               title_attribute + *attributes + ">")}))
            return;
        // Everything is inserted before the same link node, so the order comes out as opening tag,
        // children, closing tag. By the time the link is freed it has no children left to take
        // with it.
        for (cmark_node* child : children_of(link)) cmark_node_insert_before(link, child);
        insert_all_before(link, {new_html("</a>")});
    }
    free_node(link);
    if (close + 1 == text.size())
        free_node(next);
    else
        cmark_node_set_literal(next, text.substr(close + 1).c_str());
}

// ---- abbreviations -----------------------------------------------------------------------------

using Abbreviations = std::map<std::string, std::string>;

// "*[HTML]: Hyper Text Markup Language" -> ("HTML", "Hyper Text Markup Language").
std::optional<std::pair<std::string, std::string>> abbreviation_definition(
    const std::vector<cmark_node*>& line) {
    // The line must be a single text node, so a definition with emphasis, code or a link in it
    // stays in the paragraph.
    if (line.size() != 1 || type_of(line[0]) != CMARK_NODE_TEXT) return std::nullopt;
    const std::string text = literal_of(line[0]);
    // The shortest form that can pass is "*[A]:" with five characters, which has an empty title.
    if (text.size() < 5 || text[0] != '*' || text[1] != '[') return std::nullopt;
    std::size_t close = text.find("]:", 2);
    if (close == std::string::npos || close == 2) return std::nullopt;
    // In "*[HTML]: Hyper Text" the "]:" is at 6, so the name is the 4 characters from 2 and the
    // title starts at 8, before trimming. An empty name was turned away above; apply_abbreviations
    // depends on that to move forward on every match.
    std::string name = text.substr(2, close - 2);
    if (name.find(']') != std::string::npos) return std::nullopt;
    std::string title = text.substr(close + 2);
    title.erase(0, title.find_first_not_of(" \t"));
    title.erase(title.find_last_not_of(" \t") + 1);
    return std::make_pair(std::move(name), std::move(title));
}

// Takes the definition lines out of every paragraph (a paragraph of definitions only goes).
Abbreviations take_abbreviations(cmark_node* root) {
    Abbreviations out;
    for (cmark_node* paragraph : all_nodes(root, CMARK_NODE_PARAGRAPH)) {
        const auto children = children_of(paragraph);
        std::vector<cmark_node*> line;
        std::vector<cmark_node*> doomed;
        bool kept_any = false;
        auto finish_line = [&](cmark_node* line_break) {
            // Called once per line. A definition condemns its nodes together with the break after
            // it, so that the lines around it do not end up with two breaks between them. A name
            // defined twice keeps the later title.
            if (auto definition = abbreviation_definition(line)) {
                out[definition->first] = definition->second;
                doomed.insert(doomed.end(), line.begin(), line.end());
                if (line_break) doomed.push_back(line_break);
            } else if (!line.empty()) {
                kept_any = true;
            }
            line.clear();
        };
        for (cmark_node* child : children) {
            if (is_break(child))
                finish_line(child);
            else
                line.push_back(child);
        }
        // The last line has no break after it, so it has to be finished by hand.
        finish_line(nullptr);
        if (doomed.empty()) continue;
        if (!kept_any) {
            free_node(paragraph);
            continue;
        }
        // Freed only now, after the paragraph has been read to its end: `children` and `line` hold
        // bare pointers to these nodes.
        for (cmark_node* node : doomed) free_node(node);
        // A definition on the last line leaves the break before it behind.
        cmark_node* last = cmark_node_last_child(paragraph);
        if (last && is_break(last)) free_node(last);
    }
    return out;
}

void apply_abbreviations(cmark_node* root, const Abbreviations& abbreviations) {
    if (abbreviations.empty()) return;
    // Longest first, so that HTML5 wins over HTML where both are defined.
    std::vector<const std::pair<const std::string, std::string>*> order;
    // Holds pointers into the map, which must not change while they are in use.
    for (const auto& entry : abbreviations) order.push_back(&entry);
    std::stable_sort(order.begin(), order.end(),
                     [](auto* a, auto* b) { return a->first.size() > b->first.size(); });

    // The list is fixed before the loop, so the text nodes added below are not searched again and
    // an abbreviation is not wrapped twice.
    for (cmark_node* text_node : all_nodes(root, CMARK_NODE_TEXT)) {
        const std::string text = literal_of(text_node);
        std::vector<cmark_node*> pieces;
        std::size_t plain_from = 0;
        std::size_t at = 0;
        while (at < text.size()) {
            const bool word_start =
                at == 0 || !is_word_byte(static_cast<unsigned char>(text[at - 1]));
            // The first entry that fits wins, which is why the sorting matters: with both "I" and
            // "I/O" defined, the slash ends a word, so "I" would match inside "I/O" if it were
            // tried first.
            const std::pair<const std::string, std::string>* found = nullptr;
            if (word_start) {
                for (auto* entry : order) {
                    const std::string& name = entry->first;
                    // May lie past the end of the text. compare then sees a shorter piece and
                    // reports a difference, so text[end] is not read.
                    const std::size_t end = at + name.size();
                    if (text.compare(at, name.size(), name) == 0 &&
                        (end == text.size() ||
                         !is_word_byte(static_cast<unsigned char>(text[end])))) {
                        found = entry;
                        break;
                    }
                }
            }
            if (!found) {
                ++at;
                continue;
            }
            // For "The HTML spec" the match is at 4: "The " goes out as text, then the tags around
            // the name, and plain_from moves to 8. The tail " spec" is added after the loop.
            if (at > plain_from)
                pieces.push_back(new_text(text.substr(plain_from, at - plain_from)));
            pieces.push_back(new_html(found->second.empty()
                                          ? "<abbr>"
                                          : "<abbr title=\"" + escape_html(found->second) + "\">"));
            pieces.push_back(new_text(found->first));
            pieces.push_back(new_html("</abbr>"));
            at += found->first.size();
            plain_from = at;
        }
        if (pieces.empty()) continue;
        if (plain_from < text.size()) pieces.push_back(new_text(text.substr(plain_from)));
        // The original text node is removed only when its replacement is in place; a container
        // that refuses the tags keeps its text unmarked.
        if (insert_all_before(text_node, pieces)) free_node(text_node);
    }
}

// ---- definition lists --------------------------------------------------------------------------

// A line that starts a definition: ":" followed by blanks. Returns the first text node.
cmark_node* definition_marker(const std::vector<cmark_node*>& line) {
    if (line.empty() || type_of(line[0]) != CMARK_NODE_TEXT) return nullptr;
    // The blank after the colon is required, so text such as ":smile:" does not start a
    // definition.
    const std::string text = literal_of(line[0]);
    if (text.size() < 2 || text[0] != ':' || !is_blank(text[1])) return nullptr;
    return line[0];
}

void strip_marker(cmark_node* text_node) {
    std::string text = literal_of(text_node);
    // ":   Apple" becomes "Apple". In ": *Apple*" the first text node holds just the marker and is
    // freed, so callers must not use it after this call.
    std::size_t start = text.find_first_not_of(" \t", 1);
    if (start == std::string::npos)
        free_node(text_node);
    else
        cmark_node_set_literal(text_node, text.substr(start).c_str());
}

// Turns paragraphs into dl blocks, one container at a time and in document order. The order
// matters because a definition joins the list right before it, which an earlier paragraph of the
// same container has created. Use one object for one run over one tree.
class DefinitionLists {
  public:
    explicit DefinitionLists(cmark_node* root) : root_(root) {}

    void run() {
        cmark_node* root = root_;
        // Containers first collected, then rewritten: rewriting moves paragraphs around.
        std::vector<cmark_node*> containers = {root};
        for (auto type : {CMARK_NODE_BLOCK_QUOTE, CMARK_NODE_ITEM, CMARK_NODE_FOOTNOTE_DEFINITION})
            for (cmark_node* node : all_nodes(root, type)) containers.push_back(node);
        for (cmark_node* container : containers)
            for (cmark_node* child : children_of(container))
                if (type_of(child) == CMARK_NODE_PARAGRAPH) paragraph(child);
    }

  private:
    // The list that `node` continues: ours, right before it.
    cmark_node* list_before(cmark_node* node) {
        cmark_node* previous = cmark_node_previous(node);
        // Membership in lists_ tells the lists made here from other custom blocks. The lists are
        // not freed during the run, so the stored pointers stay valid.
        return previous && lists_.count(previous) ? previous : nullptr;
    }

    cmark_node* list_for(cmark_node* node) {
        // Continuing the list before the node makes neighbouring groups of terms and definitions
        // share one dl instead of opening a new one each.
        if (cmark_node* list = list_before(node)) return list;
        cmark_node* list = new_custom(CMARK_NODE_CUSTOM_BLOCK, "<dl>", "</dl>");
        cmark_node_insert_before(node, list);
        lists_.insert(list);
        return list;
    }

    static void append_line(cmark_node* list, const char* open, const char* close,
                            const std::vector<cmark_node*>& nodes) {
        cmark_node* content = nullptr;
        cmark_node_append_child(list, new_inline_block(open, close, &content));
        for (cmark_node* node : nodes) cmark_node_append_child(content, node);
    }

    void paragraph(cmark_node* node) {
        auto lines = lines_of(node);
        std::size_t first_definition = 0;
        // Counts the term lines. "Apple", "Malus", ": A fruit" gives 2, so two dt entries come
        // before the dd; with no marker at all the paragraph is ordinary text.
        while (first_definition < lines.size() && !definition_marker(lines[first_definition]))
            ++first_definition;
        if (first_definition == lines.size()) return;
        if (first_definition == 0) {
            loose_definition(node);
            return;
        }
        // Terms, then definitions; a line without the marker goes on with the definition
        // before it, keeping its line break.
        cmark_node* list = list_for(node);
        for (std::size_t i = 0; i < first_definition; ++i)
            append_line(list, "<dt>", "</dt>", lines[i]);
        // Set by the first pass of the loop, since the line at first_definition has a marker; the
        // branch for continued lines can therefore rely on it.
        cmark_node* content = nullptr;
        for (std::size_t i = first_definition; i < lines.size(); ++i) {
            if (cmark_node* marker = definition_marker(lines[i])) {
                cmark_node_append_child(list, new_inline_block("<dd>", "</dd>", &content));
                for (cmark_node* inline_node : lines[i])
                    cmark_node_append_child(content, inline_node);
                // Stripped after the line has moved, because strip_marker may free the node that
                // lines[i] still lists.
                strip_marker(marker);
            } else {
                // lines_of left the original breaks out, and they stay behind in the old
                // paragraph, so a new one joins the two lines.
                cmark_node_append_child(content, cmark_node_new(CMARK_NODE_SOFTBREAK));
                for (cmark_node* inline_node : lines[i])
                    cmark_node_append_child(content, inline_node);
            }
        }
        retire(root_, node);
    }

    // A definition after a blank line: the paragraph before it holds the terms (or it goes
    // on with a list), and the definition keeps its paragraph.
    void loose_definition(cmark_node* node) {
        cmark_node* list = list_before(node);
        cmark_node* previous = cmark_node_previous(node);
        if (!list) {
            // Without a list or a paragraph before it there is nothing to define, and the text
            // stays as it is, colon included.
            if (!previous || type_of(previous) != CMARK_NODE_PARAGRAPH) return;
            auto terms = lines_of(previous);
            list = list_for(previous);
            for (const auto& term : terms) append_line(list, "<dt>", "</dt>", term);
            // With the term paragraph gone, the new list is the node right before this one, so a
            // further loose definition finds it through list_before.
            retire(root_, previous);
        }
        cmark_node* marker = definition_marker(lines_of(node).front());
        strip_marker(marker);
        cmark_node* definition = new_custom(CMARK_NODE_CUSTOM_BLOCK, "<dd>", "</dd>");
        cmark_node_append_child(list, definition);
        cmark_node_unlink(node);
        // The paragraph moves as a whole and keeps its own text buffer, so unlike the term
        // paragraph it need not be retired.
        cmark_node_append_child(definition, node);
    }

    cmark_node* root_;
    std::set<cmark_node*> lists_;
};

// ---- the extension
// -------------------------------------------------------------------------------

cmark_node* postprocess(cmark_syntax_extension*, cmark_parser*, cmark_node* root) {
    // cmark can leave one run of text in several nodes, split at characters such as _ or [. The
    // passes below test single nodes for whole patterns, so they would miss "{#my_id}" without
    // this merge.
    cmark_consolidate_text_nodes(root);
    // Done before the lists are built, so that a definition line is not taken for a term. The
    // titles are copied into the map, as the nodes they come from are freed.
    const Abbreviations abbreviations = take_abbreviations(root);
    DefinitionLists(root).run();
    // Headings that get attributes leave the tree but are not freed, so the pointers collected
    // here stay valid throughout the loop.
    for (cmark_node* heading : all_nodes(root, CMARK_NODE_HEADING))
        heading_attributes(root, heading);
    for (cmark_node* code : all_nodes(root, CMARK_NODE_CODE_BLOCK)) code_block_attributes(code);
    // Innermost first: an image may sit in another image's description, and rewriting the
    // outer one frees everything inside it.
    for (auto type : {CMARK_NODE_LINK, CMARK_NODE_IMAGE}) {
        const auto links = all_nodes(root, type);
        for (auto link = links.rbegin(); link != links.rend(); ++link) link_attributes(*link);
    }
    // Last, because it cuts text nodes into pieces: done earlier, it could split an attribute list
    // or part it from its link. Tags written by the earlier steps are not text nodes and so are
    // not searched.
    apply_abbreviations(root, abbreviations);
    return root;
}

}  // namespace

cmark_syntax_extension* markdown_extra_extension() {
    // Made once, on the first call; later calls return the same pointer, so a caller must not free
    // it.
    static cmark_syntax_extension* extension = [] {
        cmark_syntax_extension* made = cmark_syntax_extension_new("orvelle-markdown-extra");
        cmark_syntax_extension_set_postprocess_func(made, postprocess);
        return made;
    }();
    return extension;
}

}  // namespace orvelle::markdown
