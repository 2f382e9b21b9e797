#include "orvelle/server/mail/message_decoding.hpp"

#include <fmt/format.h>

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
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
        visit(name, value);
    };
    std::size_t i = 0, n = text.size();
    while (i < n) {
        std::size_t end = i;
        while (end < n && text[end] != '\r' && text[end] != '\n') ++end;
        std::size_t next = end;
        if (next < n) next += (text[next] == '\r' && next + 1 < n && text[next + 1] == '\n') ? 2 : 1;
        std::string_view line = text.substr(i, end - i);
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (open) value_end = next;
        } else {
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) break;
            bool name_ok = true;
            for (std::size_t k = 0; k < colon; ++k)
                if (static_cast<unsigned char>(line[k]) <= 0x20 || static_cast<unsigned char>(line[k]) >= 0x7F)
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

std::string decode_string(std::string_view data, const std::optional<BodyEncoding>& description, bool as_str) {
    std::string decoded;
    std::string_view bytes = data;  // the transfer-decoded bytes: `data` itself, or `decoded`
    std::optional<std::string> charset;
    if (description) {
        const std::string& encoding = description->encoding;
        if (description->charset && !description->charset->empty()) charset = ascii_lower(*description->charset);
        if (ascii_iequals(encoding, "quoted-printable")) {
            decoded = mime::decode_quoted_printable(data);
            bytes = decoded;
        } else if (ascii_iequals(encoding, "base64")) {
            if (!mime::try_decode_base64(data, decoded)) {
                // A body cut off mid-group (the excerpt window does that, for most base64
                // bodies): keep the lines that decode by themselves.
                decoded.clear();
                bool any = false;
                std::size_t i = 0;
                auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
                std::string piece;
                while (i < data.size()) {
                    while (i < data.size() && space(data[i])) ++i;
                    std::size_t start = i;
                    while (i < data.size() && !space(data[i])) ++i;
                    if (i == start) break;
                    if (mime::try_decode_base64(data.substr(start, i - start), piece)) {
                        if (any) decoded += '\n';
                        decoded += piece;
                        any = true;
                    }
                }
                if (!any) mime::decode_base64(data);  // raises the whole body's error
            }
            bytes = decoded;
        }
    }
    if (charset) {
        // Transfer-decoded UTF-8 is its own text: no second copy of it.
        if (bytes.data() == decoded.data()) return mime::decode_charset(std::move(decoded), *charset);
        return mime::decode_charset(bytes, *charset);
    }
    if (as_str && !mime::is_valid_utf8(bytes)) return mime::utf8_replace(bytes);
    if (bytes.data() == decoded.data()) return decoded;
    return std::string(bytes);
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
        return mime::decode_encoded_words_into(value, out);
    }
    return mime::decode_encoded_words_into(mime::utf8_replace(value), out);
}

std::map<std::string, std::string> extract_headers(std::string_view block) {
    std::map<std::string, std::string> headers;
    std::string storage;
    std::optional<mime::DecodeFailure> failure;
    for_each_raw_field(utf8_text(block, storage), [&](std::string_view name, std::string_view value) {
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
    for_each_raw_field(utf8_text(block, storage), [&](std::string_view name, std::string_view value) {
        headers[std::string(name)] = std::string(value);
    });
    return headers;
}

void read_header_fields(std::string_view block,
                        const std::function<void(std::string_view name, std::string_view value)>& visit) {
    std::string storage;
    for_each_raw_field(utf8_text(block, storage), visit);
}

std::string markdownify(std::string_view text, bool linkify) { return markdown::render_html(text, linkify); }

}  // namespace orvelle::mail
