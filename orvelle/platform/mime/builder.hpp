// Building outgoing MIME messages (RFC 5322 with MIME) on GMime: headers in the order they
// are first set, text bodies in UTF-8, attachments in base64, and the ASCII text form with
// chosen headers left out (Bcc for the copy handed to SMTP).
//
// No caller can add a header through a value: display names and texts have their line
// breaks turned into spaces, and verbatim values or addresses holding one are refused.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/errors.hpp"

namespace orvelle::mime {

struct Mailbox {
    std::string name;     // display name in UTF-8; empty for a bare address
    std::string address;  // an addr-spec, local part quoted where it must be
};

struct TextBody {
    std::string subtype;  // "plain", "html"
    std::string text;     // UTF-8, sent with charset utf-8
};

struct AttachmentPart {
    std::string type;      // "application"
    std::string subtype;   // "pdf"
    std::string data;      // the file's bytes
    std::string filename;  // the name offered to the recipient (UTF-8)
};

// The addr-spec for a local part and a domain: the local part stays as it is when it is a
// dot-atom, otherwise it becomes a quoted string ("a@b"@example.com).
std::string make_addr_spec(const std::string& local_part, const std::string& domain);

// Replaces every CR, LF and NUL with a space: free text that must stay on one header line.
std::string one_line(std::string text);

class MimeMessage {
  public:
    MimeMessage();
    ~MimeMessage();
    MimeMessage(MimeMessage&& other) noexcept;
    MimeMessage& operator=(MimeMessage&& other) noexcept;
    MimeMessage(const MimeMessage&) = delete;
    MimeMessage& operator=(const MimeMessage&) = delete;

    // A header written exactly as given (ASCII, folded at spaces when long). A value with a
    // line break or NUL is refused with ValueError.
    void set_header(const std::string& name, const std::string& value);

    // A free-text header (Subject): non-ASCII words become RFC 2047 encoded words.
    void set_text_header(const std::string& name, const std::string& text);

    // From, Reply-To, To, Cc or Bcc. An empty list still writes the header, with an empty
    // value. Names are encoded as RFC 2047 words when they need it and quoted when they hold
    // specials. An address the MIME library would read differently is refused (ValueError).
    void set_address_header(const std::string& name, const std::vector<Mailbox>& mailboxes);

    // The body: one text part, or multipart/alternative of the texts in the order given;
    // with attachments, multipart/mixed of that and the attachments in order.
    void set_body(const std::vector<TextBody>& alternatives,
                  const std::vector<AttachmentPart>& attachments = {});

    // A header's value with encoded words decoded, or nullopt when the header is absent.
    std::optional<std::string> header(const std::string& name) const;
    // The names of the top-level headers in order (MIME-Version and Content-Type included).
    std::vector<std::string> header_names() const;

    // The whole message in CRLF lines, ASCII only, without the named headers.
    std::string to_string(const std::vector<std::string>& hidden_headers = {}) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvelle::mime
