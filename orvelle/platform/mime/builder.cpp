/*
 * Builds a mail message as a GMime object tree and writes it out as text with CRLF line ends.
 * Header setters validate or flatten their input first, then hand it to the library for encoding
 * or store it as a ready-made raw line. The body setter assembles text parts and attachments into
 * the smallest tree that fits. Most objects here are reference-counted: a container takes its own
 * reference to what is added, so local holders drop theirs at scope end. The message is the shared
 * state of all these steps, and serialising it leaves it unchanged.
 */
#include "orvelle/platform/mime/builder.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

namespace orvelle::mime {

namespace {

// Threads that arrive while the first call is still running wait for it, so none goes on with a
// half-initialised library.
void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Holds one GObject reference.
template <class T>
class Ref {
  public:
    // Takes over the reference that the creating call returned and adds none of its own. A
    // borrowed pointer must not be passed in, or its owner's reference would be dropped.
    explicit Ref(T* object = nullptr) : object_(object) {}
    ~Ref() {
        if (object_) g_object_unref(object_);
    }
    // A copy would release the same single reference twice.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* get() const { return object_; }

  private:
    T* object_;
};

bool is_atext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 local parts (RFC 6532)
    if (std::isalnum(c)) return true;
    // strchr also matches the terminating NUL of the set, hence the extra test for it.
    return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != '\0';
}

// Decides whether a local part can stand without quotes: "a.b" can, while "", ".a", "a." and
// "a..b" cannot.
bool is_dot_atom(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    char previous = '\0';
    for (char c : text) {
        if (c == '.') {
            if (previous == '.') return false;
        } else if (!is_atext(static_cast<unsigned char>(c))) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool has_line_break(std::string_view text) {
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Accepts characters 33 to 126 except the colon, which would end the name early. Bytes from 0x80
// fail whether char is signed or not.
void check_header_name(const std::string& name) {
    bool ok = !name.empty() && std::all_of(name.begin(), name.end(),
                                           [](char c) { return c > 32 && c < 127 && c != ':'; });
    if (!ok) throw ValueError("Invalid header name: " + name);
}

// Long values are folded at spaces so that no line passes 78 characters where a space
// allows it; the header name's length counts on the first line.
std::string fold(const std::string& name, const std::string& value) {
    std::string out;
    // Counts the name and its colon; the blank before each word is added along with the word.
    std::size_t line = name.size() + 1;
    std::size_t start = 0;
    // The <= lets an empty value or a trailing space yield one last empty word, so "" gives " \n"
    // and trailing spaces survive.
    while (start <= value.size()) {
        std::size_t space = value.find(' ', start);
        std::string word =
            value.substr(start, space == std::string::npos ? std::string::npos : space - start);
        if (start == 0) {
            out += " " + word;
            line += 1 + word.size();
        } else if (line + 1 + word.size() > 78 && !word.empty()) {
            out += "\n " + word;
            line = 1 + word.size();
        } else {
            out += " " + word;
            line += 1 + word.size();
        }
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return out + "\n";
}

// Line breaks as LF only, so that the writer's CRLF conversion meets one kind.
std::string normalise_newlines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the LF of a CRLF pair, so the pair becomes one break and not two.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// 7bit only for ASCII text whose lines fit the 998-character limit; otherwise
// quoted-printable, so the text form stays ASCII.
GMimeContentEncoding text_encoding(const std::string& text) {
    // Counts bytes since the last LF, so it expects normalised text: 998 bytes still pass as 7bit,
    // 999 do not.
    std::size_t line = 0;
    for (unsigned char c : text) {
        if (c >= 0x80 || c == '\0') return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
        if (c == '\n') {
            line = 0;
        } else if (++line > 998) {
            return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
        }
    }
    return GMIME_CONTENT_ENCODING_7BIT;
}

// The memory stream copies the bytes, so the string may go away afterwards. The content is marked
// as not yet encoded; the encoding set on the part is applied when the message is written.
void set_content(GMimePart* part, const std::string& bytes) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Ref<GMimeDataWrapper> wrapper(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
}

// Returns a new reference that the caller must release. The encoding is chosen from the normalised
// text, the same bytes that are stored.
GMimeObject* make_text_part(const TextBody& body) {
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(body.subtype.c_str());
    const std::string text = normalise_newlines(body.text);
    set_content(GMIME_PART(part), text);
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
    g_mime_part_set_content_encoding(GMIME_PART(part), text_encoding(text));
    return GMIME_OBJECT(part);
}

// Also returns a new reference. The data skips newline normalisation, and base64 carries every
// byte through the CRLF conversion unchanged.
GMimeObject* make_attachment(const AttachmentPart& attachment) {
    GMimePart* part =
        g_mime_part_new_with_type(attachment.type.c_str(), attachment.subtype.c_str());
    set_content(part, attachment.data);
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);

    Ref<GMimeContentDisposition> disposition(g_mime_content_disposition_new());
    g_mime_content_disposition_set_disposition(disposition.get(), GMIME_DISPOSITION_ATTACHMENT);
    GMimeParamList* params = g_mime_content_disposition_get_parameters(disposition.get());
    // The parameter has to exist before its charset and encoding method can be set on it.
    // Flattening the name also replaces NUL, at which c_str() would otherwise cut it off.
    g_mime_param_list_set_parameter(params, "filename", one_line(attachment.filename).c_str());
    GMimeParam* param = g_mime_param_list_get_parameter(params, "filename");
    g_mime_param_set_charset(param, "utf-8");
    g_mime_param_set_encoding_method(param, GMIME_PARAM_ENCODING_METHOD_RFC2231);
    g_mime_object_set_content_disposition(GMIME_OBJECT(part), disposition.get());
    return GMIME_OBJECT(part);
}

// Matches without regard to case. The type is written only on a match, so callers must test the
// result before reading it.
bool address_type(const std::string& name, GMimeAddressType& type) {
    static const std::pair<const char*, GMimeAddressType> types[] = {
        {"Sender", GMIME_ADDRESS_TYPE_SENDER},
        {"From", GMIME_ADDRESS_TYPE_FROM},
        {"Reply-To", GMIME_ADDRESS_TYPE_REPLY_TO},
        {"To", GMIME_ADDRESS_TYPE_TO},
        {"Cc", GMIME_ADDRESS_TYPE_CC},
        {"Bcc", GMIME_ADDRESS_TYPE_BCC}};
    for (const auto& [n, t] : types) {
        if (g_ascii_strcasecmp(n, name.c_str()) == 0) {
            type = t;
            return true;
        }
    }
    return false;
}

}  // namespace

// Quotes the local part when it is no dot-atom: john doe becomes "john doe"@domain, and a quote or
// backslash inside gets a backslash in front. The domain is appended as given.
std::string make_addr_spec(const std::string& local_part, const std::string& domain) {
    if (is_dot_atom(local_part)) return local_part + "@" + domain;
    std::string quoted = "\"";
    for (char c : local_part) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"@" + domain;
}

// Replaces one character by one, so the length stays the same and a CRLF becomes two spaces.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return text;
}

struct MimeMessage::Impl {
    GMimeMessage* message = nullptr;
    ~Impl() {
        if (message) g_object_unref(message);
    }
    GMimeObject* object() const { return GMIME_OBJECT(message); }
    GMimeHeaderList* headers() const { return g_mime_object_get_header_list(object()); }

    // The first call makes sure a header of that name exists, the rest swaps in its raw form. Raw
    // text is written verbatim after the colon, so it must begin with a blank and end with a
    // newline, as fold() returns it.
    void set_raw(const std::string& name, const std::string& raw) {
        g_mime_header_list_set(headers(), name.c_str(), "", nullptr);
        GMimeHeader* header = g_mime_header_list_get_header(headers(), name.c_str());
        g_mime_header_set_raw_value(header, raw.c_str());
    }
};

MimeMessage::MimeMessage() : impl_(std::make_unique<Impl>()) {
    // Must come before the first GMime object is created.
    ensure_gmime();
    impl_->message = g_mime_message_new(FALSE);
}

// Defined here because deleting an Impl needs its complete type. A moved-from message has no Impl
// left and may only be destroyed or assigned to.
MimeMessage::~MimeMessage() = default;
MimeMessage::MimeMessage(MimeMessage&& other) noexcept = default;
MimeMessage& MimeMessage::operator=(MimeMessage&& other) noexcept = default;

// The value is folded but not encoded, so non-ASCII bytes go out as they are. A line break is
// refused because in raw text it could begin another header.
void MimeMessage::set_header(const std::string& name, const std::string& value) {
    check_header_name(name);
    if (has_line_break(value)) throw ValueError("Line break in the value of header " + name);
    impl_->set_raw(name, fold(name, value));
}

// Unlike set_header, this turns line breaks into spaces instead of throwing and lets the library
// encode non-ASCII text as UTF-8.
void MimeMessage::set_text_header(const std::string& name, const std::string& text) {
    check_header_name(name);
    const std::string value = one_line(text);
    if (g_ascii_strcasecmp(name.c_str(), "Subject") == 0) {
        g_mime_message_set_subject(impl_->message, value.c_str(), "utf-8");
    } else {
        g_mime_object_set_header(impl_->object(), name.c_str(), value.c_str(), "utf-8");
    }
}

void MimeMessage::set_address_header(const std::string& name,
                                     const std::vector<Mailbox>& mailboxes) {
    GMimeAddressType type;
    if (!address_type(name, type)) throw ValueError("Not an address header: " + name);
    // Borrowed from the message, so it is not put in a Ref.
    InternetAddressList* list = g_mime_message_get_addresses(impl_->message, type);

    // Addresses are gathered here first, so a mailbox that throws leaves the message's earlier
    // recipients in place.
    Ref<InternetAddressList> added(internet_address_list_new());
    for (const auto& mailbox : mailboxes) {
        if (has_line_break(mailbox.address))
            throw ValueError("Invalid email address: " + one_line(mailbox.address));
        const std::string display = one_line(mailbox.name);
        Ref<InternetAddress> address(internet_address_mailbox_new(
            display.empty() ? nullptr : display.c_str(), mailbox.address.c_str()));
        // The library parses the address; one it reads differently would put another
        // recipient in the header than the one the envelope names.
        const char* parsed =
            internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address.get()));
        if (!parsed || mailbox.address != parsed)
            throw ValueError("Invalid email address: " + mailbox.address);
        internet_address_set_charset(address.get(), "utf-8");
        internet_address_list_add(added.get(), address.get());
    }

    internet_address_list_clear(list);
    if (mailboxes.empty()) {
        // An empty list leaves the header present with a blank value.
        impl_->set_raw(name, " \n");
    } else {
        internet_address_list_append(list, added.get());
    }
}

// Two texts and one attachment give mixed(alternative(text, text), attachment); a single text
// alone becomes the body itself. Alternatives keep the given order, and mail readers prefer the
// last one they can show, so the plainest belongs first.
void MimeMessage::set_body(const std::vector<TextBody>& alternatives,
                           const std::vector<AttachmentPart>& attachments) {
    if (alternatives.empty()) throw ValueError("A message needs a body");
    GMimeObject* content = nullptr;
    if (alternatives.size() == 1) {
        content = make_text_part(alternatives.front());
    } else {
        GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
        for (const auto& text : alternatives) {
            Ref<GMimeObject> part(make_text_part(text));
            g_mime_multipart_add(alternative, part.get());
        }
        content = GMIME_OBJECT(alternative);
    }
    if (!attachments.empty()) {
        // Takes over the reference in content before that variable is pointed at the new outer
        // container.
        Ref<GMimeObject> first(content);
        GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
        g_mime_multipart_add(mixed, first.get());
        for (const auto& attachment : attachments) {
            Ref<GMimeObject> part(make_attachment(attachment));
            g_mime_multipart_add(mixed, part.get());
        }
        content = GMIME_OBJECT(mixed);
    }
    Ref<GMimeObject> owned(content);
    g_mime_message_set_mime_part(impl_->message, owned.get());
}

std::optional<std::string> MimeMessage::header(const std::string& name) const {
    const char* value = g_mime_object_get_header(impl_->object(), name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

// The message and its top part keep separate header lists, so both are read, the message's first.
// Before set_body there is no part and only the first list counts. Headers of nested parts are not
// included.
std::vector<std::string> MimeMessage::header_names() const {
    std::vector<std::string> names;
    auto collect = [&names](GMimeHeaderList* list) {
        int count = g_mime_header_list_get_count(list);
        for (int i = 0; i < count; ++i)
            names.emplace_back(g_mime_header_get_name(g_mime_header_list_get_header_at(list, i)));
    };
    collect(impl_->headers());
    if (GMimeObject* part = g_mime_message_get_mime_part(impl_->message))
        collect(g_mime_object_get_header_list(part));
    return names;
}

// Hidden headers are left out of this output only and stay in the message, so a Bcc can be kept
// yet not sent.
std::string MimeMessage::to_string(const std::vector<std::string>& hidden_headers) const {
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    for (const auto& name : hidden_headers)
        g_mime_format_options_add_hidden_header(options, name.c_str());

    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    const ssize_t written = g_mime_object_write_to_stream(impl_->object(), options, stream.get());
    // Freed before the result is checked, so the throw below does not leak the options.
    g_mime_format_options_free(options);
    if (written < 0) throw OSError("Could not write the message");
    // The array belongs to the stream, so its bytes are copied out, by length, before the stream
    // is released.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace orvelle::mime
