/*
 * Turns JSON from the compose window into EmailFields, builds a complete MIME message from them
 * and hands it to an SMTP connection. Fields are set one at a time, with TypeError for a wrong
 * shape; addresses and attachments are checked only when the message is built. send_email builds
 * before it connects, so bad input raises before the server is contacted. The SMTP envelope comes
 * from the same parsed mailboxes as the headers, which keeps the two in step.
 */
#include "orvelle/server/mail/outgoing.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/mime/mime_types.hpp"
#include "orvelle/server/mail/message_decoding.hpp"
#include "orvelle/version.hpp"

namespace orvelle::mail {

namespace {

std::string type_name(const Json& value) {
    return value.type_name();
}

// Null and "" stay distinct here, as nullopt and an empty string, but make_email_message treats
// both as absent for the subject, the HTML body and the reply fields.
std::optional<std::string> optional_text(const Json& value, const std::string& field) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string())
        throw TypeError(
            fmt::format("{} must be a string or null, not {}", field, type_name(value)));
    return value.get<std::string>();
}

// Unlike address_forms_from_json, a bare string is refused rather than taken as a list of one, and
// a single item of another type rejects the whole list.
std::vector<std::string> text_list(const Json& value, const std::string& field) {
    std::vector<std::string> out;
    if (value.is_null()) return out;
    if (!value.is_array())
        throw TypeError(fmt::format("{} must be a list or null, not {}", field, type_name(value)));
    for (const auto& item : value) {
        if (!item.is_string())
            throw TypeError(fmt::format("{} must hold strings, not {}", field, type_name(item)));
        out.push_back(item.get<std::string>());
    }
    return out;
}

mime::Mailbox to_mailbox(const AddressForm& form) {
    // Searching from the end keeps an at sign inside a quoted local part: "a@b"@example.org splits
    // into "a@b" (quotes included) and example.org.
    const auto at = form.address.rfind('@');
    if (at == std::string::npos) throw ValueError("Invalid email address (no @): " + form.address);
    mime::Mailbox mailbox;
    mailbox.name = form.name.value_or("");
    mailbox.address = mime::make_addr_spec(form.address.substr(0, at), form.address.substr(at + 1));
    return mailbox;
}

std::vector<mime::Mailbox> to_mailboxes(const std::vector<AddressForm>& forms) {
    std::vector<mime::Mailbox> out;
    for (const auto& form : forms) out.push_back(to_mailbox(form));
    return out;
}

// Loads the whole file into memory. The MIME type comes from guess_type on the path, not from the
// bytes read below.
mime::AttachmentPart read_attachment(const std::string& path) {
    namespace fs = std::filesystem;
    mime::AttachmentPart part;
    const std::string type = mime::guess_type(path).value_or("application/octet-stream");
    const auto slash = type.find('/');
    // "image/png" gives "image" and "png". Without a slash, substr(0, npos) takes the whole text
    // as the type, and the subtype falls back to octet-stream.
    part.type = type.substr(0, slash);
    part.subtype = slash == std::string::npos ? "octet-stream" : type.substr(slash + 1);

    std::error_code ec;
    // The error_code overload returns false for a missing path instead of throwing, so the open
    // below reports it. Directories are caught here because on Linux opening one for reading can
    // succeed.
    if (fs::is_directory(path, ec)) throw OSError(fmt::format("Is a directory: '{}'", path));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError(fmt::format("{}: '{}'", std::strerror(errno), path));
    std::ostringstream bytes;
    // An empty file inserts nothing and sets failbit on `bytes`, not on `in`; the attachment is
    // then kept with empty data.
    bytes << in.rdbuf();
    if (in.bad()) throw OSError(fmt::format("Could not read '{}'", path));
    part.data = std::move(bytes).str();
    // Only the last path component goes into the message, so "/home/u/a.pdf" is sent as "a.pdf"
    // and the local directories stay out of it.
    part.filename = fs::path(path).filename().string();
    return part;
}

}  // namespace

// Checks the JSON shape only; a text without an at sign passes here and raises ValueError later,
// in to_mailbox.
AddressForm address_form_from_json(const Json& value, const std::string& field) {
    if (value.is_string()) return AddressForm{std::nullopt, value.get<std::string>()};
    if (value.is_array() && value.size() == 2 && (value[0].is_null() || value[0].is_string()) &&
        value[1].is_string()) {
        AddressForm form;
        if (value[0].is_string()) form.name = value[0].get<std::string>();
        form.address = value[1].get<std::string>();
        return form;
    }
    throw TypeError(fmt::format("{}: an address is a string or a [name, address] pair, not {}",
                                field, dump_json(value)));
}

std::vector<AddressForm> address_forms_from_json(const Json& value, const std::string& field) {
    std::vector<AddressForm> out;
    if (value.is_null()) return out;
    if (value.is_array()) {
        for (const auto& item : value) out.push_back(address_form_from_json(item, field));
        return out;
    }
    out.push_back(address_form_from_json(value, field));
    return out;
}

// Each call replaces the whole field, so null clears it, and a value that raises leaves the old
// one in place. The sender cannot be set this way: "from" is an unknown name here.
void set_email_field(EmailFields& fields, const std::string& name, const Json& value) {
    if (name == "to") {
        fields.to = address_forms_from_json(value, name);
    } else if (name == "cc") {
        fields.cc = address_forms_from_json(value, name);
    } else if (name == "bcc") {
        fields.bcc = address_forms_from_json(value, name);
    } else if (name == "subject") {
        fields.subject = optional_text(value, name);
    } else if (name == "text") {
        fields.text = optional_text(value, name);
    } else if (name == "html") {
        fields.html = optional_text(value, name);
    } else if (name == "attachments") {
        fields.attachments = text_list(value, name);
    } else if (name == "reply_to_message_id") {
        fields.reply_to_message_id = optional_text(value, name);
    } else if (name == "reply_to_message_references") {
        fields.reply_to_message_references = text_list(value, name);
    } else if (name == "reply_to_html") {
        fields.reply_to_html = optional_text(value, name);
    } else {
        throw TypeError("make_email_message() got an unexpected keyword argument '" + name + "'");
    }
}

EmailMessage::EmailMessage(mime::MimeMessage mime, std::string from_address,
                           std::vector<std::string> recipients)
    : mime_(std::move(mime)),
      from_address_(std::move(from_address)),
      recipients_(std::move(recipients)) {}

// The English names are spelled out because strftime would follow the locale, and gmtime_r fills a
// local struct, so threads do not share a buffer. tm_mon counts from 0 and tm_year from 1900: 11
// and 120 give Dec 2020. "-0000" marks UTC without saying anything about the sender's zone.
std::string format_email_date(std::chrono::system_clock::time_point time) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} -0000", days[utc.tm_wday],
                       utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                       utc.tm_sec);
}

EmailMessage make_email_message(const EmailFields& fields) {
    const std::string text = fields.text.value_or("");
    mime::MimeMessage message;

    message.set_header("X-Mailer", "Orvelle v" + get_version());
    message.set_header("Date", format_email_date(std::chrono::system_clock::now()));

    if (!fields.from) throw ValueError("No sender defined!");
    const mime::Mailbox from = to_mailbox(*fields.from);
    message.set_address_header("From", {from});

    if (fields.raise_for_no_recipients && fields.to.empty() && fields.cc.empty() &&
        fields.bcc.empty())
        throw ValueError("No recipients defined!");

    const auto to = to_mailboxes(fields.to);
    const auto cc = to_mailboxes(fields.cc);
    const auto bcc = to_mailboxes(fields.bcc);
    message.set_address_header("To", to);
    if (!cc.empty()) message.set_address_header("Cc", cc);
    // Bcc is a real header at this point; as_smtp_string drops it at delivery, so the text given
    // to the SMTP server must not come from as_string.
    if (!bcc.empty()) message.set_address_header("Bcc", bcc);

    if (fields.subject && !fields.subject->empty())
        message.set_text_header("Subject", *fields.subject);

    // References ends with the message being answered: earlier ids <a> and <b> with id <c> give
    // "<a> <b> <c>". References without an id are ignored.
    if (fields.reply_to_message_id && !fields.reply_to_message_id->empty()) {
        // Ids come from the front end; a line break in one must not start a header.
        const std::string id = mime::one_line(*fields.reply_to_message_id);
        std::string references;
        for (const auto& reference : fields.reply_to_message_references)
            references += mime::one_line(reference) + " ";
        message.set_header("In-Reply-To", id);
        message.set_header("References", references + id);
    }

    std::string html =
        fields.html && !fields.html->empty() ? *fields.html : markdownify(text, true);
    // The quoted original goes into the HTML body only; the plain part holds just the user's text.
    if (fields.reply_to_html && !fields.reply_to_html->empty())
        html += "<blockquote>" + *fields.reply_to_html + "</blockquote>";

    std::vector<mime::AttachmentPart> attachments;
    for (const auto& path : fields.attachments) attachments.push_back(read_attachment(path));

    // Plain comes before HTML because in multipart/alternative the later form is the preferred
    // one.
    message.set_body({{"plain", text}, {"html", html}}, attachments);

    std::vector<std::string> recipients;
    // Duplicates are kept: an address in both To and Cc is listed twice in the envelope.
    for (const auto* list : {&to, &cc, &bcc})
        for (const auto& mailbox : *list) recipients.push_back(mailbox.address);
    return EmailMessage(std::move(message), from.address, std::move(recipients));
}

void send_email_message(SmtpConnection& smtp, const EmailMessage& message,
                        const std::optional<std::string>& subject,
                        const std::function<void()>& accepted) {
    auto connection = smtp.get_connection();
    smtp.log(log::Level::DEBUG,
             fmt::format("Send email via SMTP/{}: {}, from {} => {}", smtp.address(),
                         subject.value_or(""), message.header("From").value_or(""),
                         message.header("To").value_or("")));
    connection->sendmail(message.from_address(), message.recipients(), message.as_smtp_string());
    // Reached only when sendmail did not raise. The callback should not throw: its exception would
    // reach the caller like a failed send although the message is out, and
    // OutboxSend::mark_delivered is noexcept accordingly.
    if (accepted) accepted();
}

// Passes no callback, so nothing is told of the moment of acceptance; a caller that needs it
// builds the message and calls send_email_message itself.
EmailMessage send_email(SmtpConnection& smtp, const EmailFields& fields) {
    EmailMessage message = make_email_message(fields);
    send_email_message(smtp, message, fields.subject);
    return message;
}

}  // namespace orvelle::mail
