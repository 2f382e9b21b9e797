#include "orvelle/server/mail/message_decoding.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orvelle/ascii.hpp"
#include "orvelle/platform/markdown/markdown.hpp"
#include "orvelle/platform/mime/charset.hpp"
#include "orvelle/platform/mime/encoded_words.hpp"
#include "orvelle/platform/mime/transfer.hpp"

namespace orvelle::mail {

namespace {

// RFC 5322 fields without unfolding: continuation lines stay in the value; the blanks after
// the colon and the final line break go. Parsing ends at the first line that is neither a
// field nor a continuation (the blank line that ends the block). A value with its
// continuation lines is one stretch of the text, so each field is handed over as views.
template <class Visit>
void for_each_raw_field(std::string_view text, Visit&& visit) {
    std::string_view name;
    std::size_t value_start = 0, value_end = 0;
    bool open = false;
    auto close = [&] {
        if (!open) return;
        std::string_view value = text.substr(value_start, value_end - value_start);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.remove_suffix(1);
        visit(name, value);
    };
    std::size_t i = 0, n = text.size();
    while (i < n) {
        std::size_t end = i;
        while (end < n && text[end] != '\r' && text[end] != '\n') ++end;
        std::size_t next = end;
        if (next < n)
            next += (text[next] == '\r' && next + 1 < n && text[next + 1] == '\n') ? 2 : 1;
        std::string_view line = text.substr(i, end - i);
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (open) value_end = next;
        } else {
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) break;
            bool name_ok = true;
            for (std::size_t k = 0; k < colon; ++k)
                if (static_cast<unsigned char>(line[k]) <= 0x20 ||
                    static_cast<unsigned char>(line[k]) >= 0x7F)
                    name_ok = false;
            if (!name_ok) break;
            close();
            open = true;
            name = line.substr(0, colon);
            std::size_t rest = i + colon + 1;
            while (rest < next && (text[rest] == ' ' || text[rest] == '\t')) ++rest;
            value_start = rest;
            value_end = next;
        }
        i = next;
    }
    close();
}

// The block's text with invalid UTF-8 replaced; `storage` holds it when that changed it.
std::string_view utf8_text(std::string_view block, std::string& storage) {
    if (mime::is_valid_utf8(block)) return block;
    storage = mime::utf8_replace(block);
    return storage;
}

bool is_base64_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The next run of non-blanks at or after `i` (empty at the end), with `i` moved past it.
std::string_view next_piece(std::string_view data, std::size_t& i) {
    while (i < data.size() && is_base64_space(data[i])) ++i;
    std::size_t start = i;
#if defined(__SSE2__)
    // Sixteen bytes at a time while none of them is a control byte or a space (a base64 line
    // holds none until its end).
    const __m128i above_space = _mm_set1_epi8(0x21);
    while (i + 16 <= data.size()) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data.data() + i));
        // Bytes from 0x21 up, counted unsigned, are their maximum with 0x21.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(block, above_space), block)) != 0xFFFF)
            break;
        i += 16;
    }
#endif
    while (i < data.size() && !is_base64_space(data[i])) ++i;
    return data.substr(start, i - start);
}

// Base64 body data into `out`: decoded whole when that ends on a whole group, else, for data
// cut off mid-group (the excerpt window does that to most base64 bodies), its lines (runs of
// non-blanks) that decode by themselves, joined by LF. Raises the whole data's error when no
// line decodes. `piece` is scratch.
void decode_base64_window(std::string_view data, std::string& out, std::string& piece) {
    // Both readings in one pass over the lines, while every line but the last ends a group
    // and holds no "=": the whole reading then ends a group with each of them, so it is their
    // bytes one after another, and it ends on a whole group exactly when the last line does.
    // The lines are written joined by LF, and where each LF went is kept.
    thread_local std::vector<std::size_t> joints;
    joints.clear();
    out.clear();
    bool one_pass = true, last_complete = true, last_padded = false;
    std::size_t i = 0, lines = 0;
    for (std::string_view line = next_piece(data, i); !line.empty(); line = next_piece(data, i)) {
        if (!last_complete || last_padded) {
            one_pass = false;
            break;
        }
        if (lines++) {
            joints.push_back(out.size());
            out += '\n';
        }
        last_complete = mime::try_append_base64(line, out);
        last_padded = line.find('=') != std::string_view::npos;
        if (!last_complete)
            out.resize(joints.empty() ? 0 : joints.back());  // the line and its LF go
    }
    if (one_pass) {
        if (last_complete) {
            // The whole reading: the lines' bytes without the LFs between them.
            std::size_t o = joints.empty() ? out.size() : joints.front();
            for (std::size_t k = 0; k < joints.size(); ++k) {
                const std::size_t from = joints[k] + 1,
                                  to = k + 1 < joints.size() ? joints[k + 1] : out.size();
                std::memmove(out.data() + o, out.data() + from, to - from);
                o += to - from;
            }
            out.resize(o);
            return;
        }
        if (lines > 1) return;      // the lines before the last
        mime::decode_base64(data);  // no line decodes: raises the whole data's error
    }
    // The general case: the whole reading first, then line by line.
    if (mime::try_decode_base64(data, out)) return;
    out.clear();
    bool any = false;
    i = 0;
    for (std::string_view line = next_piece(data, i); !line.empty(); line = next_piece(data, i)) {
        if (mime::try_decode_base64(line, piece)) {
            if (any) out += '\n';
            out += piece;
            any = true;
        }
    }
    if (!any) mime::decode_base64(data);  // raises the whole body's error
}

}  // namespace

std::string bytes_repr(std::string_view bytes) {
    std::string out = "'";
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

std::string decode_string(std::string_view data, const std::optional<BodyEncoding>& description,
                          bool as_str) {
    std::string out;
    decode_string_into(data, description, as_str, out);
    return out;
}

void decode_string_into(std::string_view data, const std::optional<BodyEncoding>& description,
                        bool as_str, std::string& out) {
    // The transfer-decoded bytes are read once more, into `out`: their buffer is kept for
    // the next call on this thread, up to a size that bodies seldom pass (a larger one, an
    // attachment say, is handed over or given back, not kept).
    thread_local std::string decoded, piece;
    auto trim = [] {
        if (decoded.capacity() > KEPT_BUFFER) decoded = std::string();
        if (piece.capacity() > KEPT_BUFFER) piece = std::string();
    };
    trim();                         // after a call that raised
    std::string_view bytes = data;  // the transfer-decoded bytes: `data` itself, or `decoded`
    std::optional<std::string> charset;
    if (description) {
        const std::string& encoding = description->encoding;
        if (description->charset && !description->charset->empty())
            charset = ascii_lower(*description->charset);
        if (ascii_iequals(encoding, "quoted-printable")) {
            mime::decode_quoted_printable_into(data, decoded);
            bytes = decoded;
        } else if (ascii_iequals(encoding, "base64")) {
            decode_base64_window(data, decoded, piece);
            bytes = decoded;
        }
    }
    out.clear();
    if (charset) {
        mime::decode_charset_into(bytes, *charset, out);
    } else if (as_str && !mime::is_valid_utf8(bytes)) {
        out = mime::utf8_replace(bytes);
    } else if (bytes.data() == decoded.data() && bytes.size() == decoded.size()) {
        out.swap(decoded);  // the decoded bytes are the answer: no copy
    } else {
        out.assign(bytes);
    }
    trim();
}

std::string decode_header(const std::optional<std::string>& value) {
    if (!value) return "";
    return decode_header(std::string_view(*value));
}

std::string decode_header(std::string_view value) {
    std::string out;
    if (auto failure = decode_header_into(value, out)) mime::raise(*failure);
    return out;
}

std::optional<mime::DecodeFailure> decode_header_into(std::string_view value, std::string& out) {
    // Most values are valid UTF-8 and hold no encoded word: they are their text.
    if (mime::is_valid_utf8(value)) {
        if (value.find("=?") == std::string_view::npos) {
            out.append(value);
            return std::nullopt;
        }
        // Decoded words are seldom longer than as written: one allocation for most.
        out.reserve(out.size() + value.size());
        return mime::decode_encoded_words_into(value, out);
    }
    return mime::decode_encoded_words_into(mime::utf8_replace(value), out);
}

std::map<std::string, std::string> extract_headers(std::string_view block) {
    std::map<std::string, std::string> headers;
    std::string storage;
    std::optional<mime::DecodeFailure> failure;
    for_each_raw_field(utf8_text(block, storage),
                       [&](std::string_view name, std::string_view value) {
                           if (failure) return;
                           std::string decoded;
                           failure = decode_header_into(value, decoded);
                           headers[std::string(name)] = std::move(decoded);
                       });
    if (failure) mime::raise(*failure);
    return headers;
}

std::map<std::string, std::string> extract_headers_as_written(std::string_view block) {
    std::map<std::string, std::string> headers;
    std::string storage;
    for_each_raw_field(utf8_text(block, storage),
                       [&](std::string_view name, std::string_view value) {
                           headers[std::string(name)] = std::string(value);
                       });
    return headers;
}

void read_header_fields(
    std::string_view block,
    const std::function<void(std::string_view name, std::string_view value)>& visit) {
    std::string storage;
    for_each_raw_field(utf8_text(block, storage), visit);
}

std::string markdownify(std::string_view text, bool linkify) {
    return markdown::render_html(text, linkify);
}

}  // namespace orvelle::mail
