// Reading composed messages back with the MIME library's parser, so tests check what a
// receiving mail program sees rather than the bytes we happened to write.
#pragma once

#include <gmime/gmime.h>

#include <string>
#include <vector>

namespace orvelle::testing {

// One node of the MIME tree that parse_part builds. A multipart node fills children and leaves
// content empty, while a leaf part does the reverse. A string stays empty when the header or
// parameter behind it is missing, so absent and empty look the same here.
struct ParsedPart {
    std::string content_type;  // "text/plain"
    std::string charset;
    std::string encoding;  // Content-Transfer-Encoding as written
    std::string disposition;
    std::string filename;  // decoded
    std::string content;   // transfer-decoded bytes
    std::vector<ParsedPart> children;
};

struct ParsedMessage {
    // A repeated header stays as several entries, and each value keeps the space that followed its
    // colon.
    std::vector<std::pair<std::string, std::string>> headers;  // raw top-level headers in order
    ParsedPart body;

    // The decoded value of a top-level header, "" when absent.
    std::string decoded(const std::string& name) const {
        // The first header of that name wins, whatever its letter case. Since "" also stands for
        // an empty value, callers use has() to tell the two apart.
        for (const auto& [n, v] : headers)
            if (g_ascii_strcasecmp(n.c_str(), name.c_str()) == 0) {
                // GMime returns a newly allocated string, so it is copied into out before g_free
                // releases it.
                char* text = g_mime_utils_header_decode_text(nullptr, v.c_str());
                std::string out = text;
                g_free(text);
                while (!out.empty() && out.front() == ' ') out.erase(0, 1);
                return out;
            }
        return "";
    }
    bool has(const std::string& name) const {
        for (const auto& h : headers)
            if (g_ascii_strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
        return false;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& h : headers) out.push_back(h.first);
        return out;
    }
};

inline ParsedPart parse_part(GMimeObject* object) {
    ParsedPart part;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    part.content_type = std::string(g_mime_content_type_get_media_type(type)) + "/" +
                        g_mime_content_type_get_media_subtype(type);
    if (const char* c = g_mime_content_type_get_parameter(type, "charset")) part.charset = c;
    // Reading the raw header rather than GMime's encoding enum keeps the written spelling and
    // leaves "" when the header is absent.
    if (const char* e = g_mime_object_get_header(object, "Content-Transfer-Encoding"))
        part.encoding = e;
    if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(object)) {
        part.disposition = g_mime_content_disposition_get_disposition(d);
        if (const char* f = g_mime_content_disposition_get_parameter(d, "filename"))
            part.filename = f;
    }
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            part.children.push_back(parse_part(g_mime_multipart_get_part(multipart, i)));
    } else if (GMIME_IS_PART(object)) {
        GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
        GMimeStream* out = g_mime_stream_mem_new();
        // Writing the wrapper out undoes the transfer encoding, so base64 or quoted-printable text
        // arrives as the original bytes.
        g_mime_data_wrapper_write_to_stream(wrapper, out);
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
        // The length is passed because content may hold zero bytes. The array belongs to the
        // stream, so the copy must come before the unref.
        part.content.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
        g_object_unref(out);
    }
    return part;
}

inline ParsedMessage parse_message(const std::string& text) {
    ParsedMessage parsed;
    // Raw headers, unfolded, straight from the text.
    const auto end = text.find("\r\n\r\n");
    // Without a blank line, end is npos and the whole text counts as headers.
    std::string block = text.substr(0, end);
    std::size_t pos = 0;
    while (pos < block.size()) {
        auto eol = block.find("\r\n", pos);
        std::string line =
            block.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? block.size() : eol + 2;
        // A folded line joins the header before it and keeps its leading white space: "Subject: a"
        // followed by " b" gives " a b".
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            parsed.headers.back().second += line;
            continue;
        }
        auto colon = line.find(':');
        // A line without a colon becomes a name with an empty value, because substr(0, npos) takes
        // all of it.
        parsed.headers.emplace_back(line.substr(0, colon),
                                    colon == std::string::npos ? "" : line.substr(colon + 1));
    }
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    // If the parser yields no message, body stays empty but the headers read above are still
    // returned. The part tree is copied before the message that owns it is released.
    if (message) {
        parsed.body = parse_part(g_mime_message_get_mime_part(message));
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return parsed;
}

}  // namespace orvelle::testing
