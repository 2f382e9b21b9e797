// The JSON text of a header record, written straight from the record. Building a JSON tree
// per record and dumping it cost a page fetched from the server about as much as decoding
// the records; the text must still be that tree's compact dump byte for byte (the cache
// hands stored texts on as they are, beside records written by older versions), which
// the tests check against the tree on a table of records and a captured folder.
#include <charconv>
#include <string>
#include <string_view>

#include "orvelle/platform/mime/charset.hpp"
#include "orvelle/server/mail/message_record.hpp"

namespace orvelle::mail {
namespace {

class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    bool ok() const { return ok_; }

    void text(std::string_view value) {
        // The encoder refuses what is not UTF-8 (overlong forms, surrogates and all), as this does.
        if (!mime::is_valid_utf8(value)) {
            ok_ = false;
            return;
        }
        out_ += '"';
        std::size_t plain = 0;  // start of the bytes not written yet
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto c = static_cast<unsigned char>(value[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(value, plain, i - plain);
            plain = i + 1;
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                default: {
                    static constexpr char HEX[] = "0123456789abcdef";
                    out_ += "\\u00";
                    out_ += HEX[c >> 4];
                    out_ += HEX[c & 0xF];
                }
            }
        }
        out_.append(value, plain, value.size() - plain);
        out_ += '"';
    }

    void optional_text(const std::optional<std::string>& value) {
        if (value) {
            text(*value);
        } else {
            out_ += "null";
        }
    }

    template <class Integer>
    void number(Integer value) {
        char buffer[24];
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, end);
    }

    void texts(const std::vector<std::string>& values) {
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out_ += ',';
            text(values[i]);
        }
        out_ += ']';
    }

    void contacts(const std::vector<ContactTuple>& values) {
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out_ += ',';
            out_ += '[';
            optional_text(values[i].first);
            out_ += ',';
            text(values[i].second);
            out_ += ']';
        }
        out_ += ']';
    }

    // `"key":`, after a comma unless it is the object's first.
    void key(std::string_view name, bool first = false) {
        if (!first) out_ += ',';
        text(name);
        out_ += ':';
    }

    // key() for the record's own key names: ASCII letters and underscores, which need
    // neither the UTF-8 check nor escaping.
    template <std::size_t N>
    void name(const char (&literal)[N], bool first = false) {
        if (!first) out_ += ',';
        out_ += '"';
        out_.append(literal, N - 1);
        out_ += "\":";
    }

    void part(const PartDescription& part) {
        out_ += '{';
        name("type", true), text(part.type);
        name("subtype"), text(part.subtype);
        name("encoding"), text(part.encoding);
        name("content_id"), optional_text(part.content_id);
        name("size"), number(part.size);
        if (part.charset) name("charset"), text(*part.charset);
        if (part.name) name("name"), text(*part.name);
        out_ += '}';
    }

    void parts(const PartsMap& parts) {
        out_ += '{';
        bool first = true;
        for (const auto& [number, description] : parts.parts) {
            key(number, first);
            first = false;
            part(description);
        }
        name("attachments", first), texts(parts.attachments);
        if (parts.plain_found_first && parts.plain) name("plain"), text(*parts.plain);
        if (parts.html) name("html"), text(*parts.html);
        if (!parts.plain_found_first && parts.plain) name("plain"), text(*parts.plain);
        out_ += '}';
    }

  private:
    std::string& out_;
    bool ok_ = true;
};

}  // namespace

bool append_json(std::string& out, const EmailHeaders& r) {
    const std::size_t start = out.size();
    Writer w(out);
    out += '{';
    w.name("uid", true), w.number(r.uid);
    w.name("seq"), w.number(r.seq);
    w.name("flags"), w.texts(r.flags);
    w.name("size"), w.number(r.size);
    w.name("excerpt"), w.optional_text(r.excerpt);
    w.name("content_encoding"), w.optional_text(r.content_encoding);
    w.name("parts"), w.parts(r.parts);
    w.name("account_name"), w.text(r.account_name);
    w.name("server_folder_name"), w.text(r.server_folder_name);
    w.name("folder_name"), w.text(r.folder_name);
    w.name("date"), w.optional_text(r.date);
    w.name("subject"), w.text(r.subject);
    w.name("from"), w.contacts(r.from);
    w.name("to"), w.contacts(r.to);
    w.name("send"), w.contacts(r.send);
    w.name("cc"), w.contacts(r.cc);
    w.name("bcc"), w.contacts(r.bcc);
    w.name("reply_to"), w.contacts(r.reply_to);
    w.name("in_reply_to"), w.optional_text(r.in_reply_to);
    w.name("message_id"), w.optional_text(r.message_id);
    w.name("references");
    if (auto* text = std::get_if<std::string>(&r.references)) {
        w.text(*text);
    } else if (auto* ids = std::get_if<std::vector<std::string>>(&r.references)) {
        w.texts(*ids);
    } else {
        out += "null";
    }
    out += '}';
    if (w.ok()) return true;
    out.resize(start);
    return false;
}

}  // namespace orvelle::mail
