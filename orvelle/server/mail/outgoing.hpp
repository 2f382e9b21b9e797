// Outgoing mail: the one function that builds every message that leaves Orvelle (sent
// mail, Sent copies and drafts), the address forms the compose window sends, and delivery
// over an account's SMTP connection.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/json.hpp"
#include "orvelle/platform/mime/builder.hpp"
#include "orvelle/server/mail/connection.hpp"

namespace orvelle::mail {

// An address as the compose window gives it: a plain address, or a display name (null or
// empty for none) with an address. The address is split at its last at sign.
struct AddressForm {
    std::optional<std::string> name;
    std::string address;
};

// A plain address text, or a [name, address] pair.
AddressForm address_form_from_json(const Json& value, const std::string& field);
// Null gives none, a plain address text one, a list of address forms each of them. A bare
// [name, address] pair is a list of two addresses, so a named recipient must stand in a list.
std::vector<AddressForm> address_forms_from_json(const Json& value, const std::string& field);

// The inputs of make_email_message.
struct EmailFields {
    std::optional<AddressForm> from;
    std::vector<AddressForm> to;
    std::vector<AddressForm> cc;
    std::vector<AddressForm> bcc;
    std::optional<std::string> subject;
    std::optional<std::string> text;       // Markdown written by the user
    std::optional<std::string> html;       // an HTML body prepared by the caller
    std::vector<std::string> attachments;  // local file paths
    std::optional<std::string> reply_to_message_id;
    std::vector<std::string> reply_to_message_references;
    std::optional<std::string> reply_to_html;
    bool raise_for_no_recipients = true;
};

// Sets one composition field from its JSON value under its own name (to, cc, bcc, subject,
// text, html, attachments, reply_to_message_id, reply_to_message_references, reply_to_html).
// An unknown name or a value of the wrong type is a TypeError.
void set_email_field(EmailFields& fields, const std::string& name, const Json& value);

// A composed message. The text form keeps Bcc (the Sent copy and drafts); the SMTP form
// leaves it out.
class EmailMessage {
  public:
    EmailMessage(mime::MimeMessage mime, std::string from_address,
                 std::vector<std::string> recipients);

    // Envelope sender: the From address.
    const std::string& from_address() const { return from_address_; }
    // Envelope recipients: every To, Cc and Bcc address in that order.
    const std::vector<std::string>& recipients() const { return recipients_; }
    // A header's value with encoded words decoded, nullopt when absent.
    std::optional<std::string> header(const std::string& name) const { return mime_.header(name); }
    std::vector<std::string> header_names() const { return mime_.header_names(); }

    // The whole message in ASCII with CRLF line ends, Bcc included.
    std::string as_string() const { return mime_.to_string(); }
    // What SMTP transmits: the same without the Bcc header.
    std::string as_smtp_string() const { return mime_.to_string({"Bcc"}); }

  private:
    mime::MimeMessage mime_;
    std::string from_address_;
    std::vector<std::string> recipients_;
};

// "Mon, 14 Dec 2020 15:05:23 -0000"
std::string format_email_date(std::chrono::system_clock::time_point time);

// Builds the message; raises for a missing or malformed address, a message without
// recipients ("No recipients defined!") when they are required, and an unreadable attachment.
EmailMessage make_email_message(const EmailFields& fields);

// Opens the account's SMTP connection, sends the message (envelope from From to every
// recipient, Bcc header left out) and closes with QUIT. `subject` is the requested subject,
// for the log line. `accepted`, when given, runs as soon as the server has accepted the
// message, before QUIT.
void send_email_message(SmtpConnection& smtp, const EmailMessage& message,
                        const std::optional<std::string>& subject,
                        const std::function<void()>& accepted = {});

// A whole send: build, then deliver. Returns the delivered message (Bcc included) for the
// caller to file as the Sent copy; building or delivery failing raises, so nothing is filed.
EmailMessage send_email(SmtpConnection& smtp, const EmailFields& fields);

}  // namespace orvelle::mail
