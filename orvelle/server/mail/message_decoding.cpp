#include "orvelle/server/mail/message_decoding.hpp"

#include <fmt/format.h>

#include "orvelle/ascii.hpp"
#include "orvelle/platform/markdown/markdown.hpp"
#include "orvelle/platform/mime/charset.hpp"
#include "orvelle/platform/mime/encoded_words.hpp"
#include "orvelle/platform/mime/transfer.hpp"

namespace orvelle::mail {

namespace {

struct RawField {
    std::string name;
    std::string value;
};

// RFC 5322 fields without unfolding: continuation lines stay in the value; the blanks after
// the colon and the final line break go. Parsing ends at the first line that is neither a
// field nor a continuation (the blank line that ends the block).
std::vector<RawField> raw_fields(std::string_view text) {
    std::vector<RawField> fields;
    std::size_t i = 0, n = text.size();
    while (i < n) {
        std::size_t end = i;
        while (end < n && text[end] != '\r' && text[end] != '\n') ++end;
        std::size_t next = end;
        if (next < n) next += (text[next] == '\r' && next + 1 < n && text[next + 1] == '\n') ? 2 : 1;
        std::string_view line = text.substr(i, end - i);
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (!fields.empty()) fields.back().value.append(text.substr(i, next - i));
        } else {
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) break;
            bool name_ok = true;
            for (std::size_t k = 0; k < colon; ++k)
                if (static_cast<unsigned char>(line[k]) <= 0x20 || static_cast<unsigned char>(line[k]) >= 0x7F)
                    name_ok = false;
            if (!name_ok) break;
            std::string_view rest = text.substr(i + colon + 1, next - i - colon - 1);
            std::size_t blanks = rest.find_first_not_of(" \t");
            fields.push_back({std::string(line.substr(0, colon)),
                              std::string(blanks == std::string_view::npos ? std::string_view{} : rest.substr(blanks))});
        }
        i = next;
    }
    for (RawField& f : fields)
        while (!f.value.empty() && (f.value.back() == '\r' || f.value.back() == '\n')) f.value.pop_back();
    return fields;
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
    std::string bytes;
    std::optional<std::string> charset;
    if (description) {
        std::string encoding = ascii_lower(description->encoding);
        if (description->charset && !description->charset->empty()) charset = ascii_lower(*description->charset);
        if (encoding == "quoted-printable") {
            bytes = mime::decode_quoted_printable(data);
        } else if (encoding == "base64") {
            if (!mime::try_decode_base64(data, bytes)) {
                // A body cut off mid-group (the excerpt window does that, for most base64
                // bodies): keep the lines that decode by themselves.
                bytes.clear();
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
                        if (any) bytes += '\n';
                        bytes += piece;
                        any = true;
                    }
                }
                if (!any) mime::decode_base64(data);  // raises the whole body's error
            }
        } else {
            bytes.assign(data);
        }
    } else {
        bytes.assign(data);
    }
    if (charset) return mime::decode_charset(bytes, *charset);
    if (as_str) return mime::utf8_replace(bytes);
    return bytes;
}

std::string decode_header(const std::optional<std::string>& value) {
    if (!value) return "";
    return decode_header(std::string_view(*value));
}

std::string decode_header(std::string_view value) {
    return mime::decode_encoded_words(mime::utf8_replace(value));
}

std::map<std::string, std::string> extract_headers(std::string_view block) {
    std::map<std::string, std::string> headers;
    for (RawField& field : raw_fields(mime::utf8_replace(block)))
        headers[std::move(field.name)] = decode_header(std::string_view(field.value));
    return headers;
}

std::map<std::string, std::string> extract_headers_as_written(std::string_view block) {
    std::map<std::string, std::string> headers;
    for (RawField& field : raw_fields(mime::utf8_replace(block)))
        headers[std::move(field.name)] = std::move(field.value);
    return headers;
}

std::string markdownify(std::string_view text, bool linkify) { return markdown::render_html(text, linkify); }

}  // namespace orvelle::mail
