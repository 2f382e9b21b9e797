/*
 * Drives one SMTP session over a tls::Transport. The constructor connects, reads the greeting and
 * introduces itself with ehlo(). From then on command() writes a line and calls read_reply(),
 * which builds a reply from the lines that read_line() cuts out of buffer_. ehlo() fills
 * extensions_, and starttls(), login() and sendmail() look there before they use a feature. A
 * reply that breaks the protocol also closes the transport, because later replies could no longer
 * be matched to their commands.
 */
#include "orvelle/platform/smtp/network_client.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "orvelle/ascii.hpp"

namespace orvelle::smtp {

namespace {

// The two limits bound what a server can make the client hold for one reply. This one counts bytes
// waiting in buffer_ without a line end.
constexpr std::size_t kMaxReplyLine = 64 * 1024;
constexpr std::size_t kMaxReplyLines = 1000;
constexpr const char* kMasked = "********";

std::string base64(std::string_view data) {
    // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
    // hence the + 1. Five bytes need 4 * ((5 + 2) / 3) + 1 = 9; the call returns 8 and the resize
    // drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Addresses travel inside <...> on a command line: nothing may end the line or the
// brackets early.
void check_address(const std::string& address) {
    for (char c : address)
        if (c == '\r' || c == '\n' || c == '\0' || c == '<' || c == '>')
            throw ValueError(fmt::format("invalid character in mail address {:?}", address));
}

bool is_ascii(std::string_view s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string NetworkSmtpClient::Reply::text() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

std::string dot_stuff(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 50 + 8);
    // True at the very beginning too, so a dot in the first byte is doubled. ".a\n.\nb" becomes
    // "..a\r\n..\r\nb\r\n".
    bool line_start = true;
    for (std::size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        if (c == '\r' || c == '\n') {
            // CRLF counts as one line end, a lone CR or LF as one each, so "a\r\r\n" comes out
            // with two CRLFs.
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
            out += "\r\n";
            line_start = true;
            continue;
        }
        if (line_start && c == '.') out.push_back('.');
        out.push_back(c);
        line_start = false;
    }
    // An empty message still becomes one CRLF; a message that already ends its last line gets
    // nothing added.
    if (!line_start || out.empty()) out += "\r\n";
    return out;
}

NetworkSmtpClient::NetworkSmtpClient(const SmtpClientOptions& options) : options_(options) {
    transport_ = tls::Transport::connect(options.host, options.port, options.timeout);
    // The destructor does not run when the constructor throws, so the connection is shut here
    // before the error goes on.
    try {
        if (options.ssl) transport_->start_tls(tls::TlsOptions{options.verify_hostname});
        Reply greeting = read_reply();
        if (greeting.code != 220) fail_reply(greeting);
        ehlo();
    } catch (...) {
        transport_->close();
        throw;
    }
}

NetworkSmtpClient::~NetworkSmtpClient() {
    close();
}

// Writes the text as given. Masking is up to the caller, which is what the `shown` argument of
// command() is for.
void NetworkSmtpClient::trace(std::string_view direction, std::string_view text) {
    if (!options_.trace) return;
    std::string line = fmt::format("{}: {}", direction, text);
    if (options_.trace_sink) {
        options_.trace_sink(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
}

// One read may deliver several lines or only part of one, so whatever follows the LF stays in
// buffer_ for the next call.
std::string NetworkSmtpClient::read_line() {
    char chunk[4096];
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Reached only while no line end is buffered. Each read adds up to 4096 bytes after this
        // test, so buffer_ can grow to 65536 + 4096 = 69632 bytes.
        if (buffer_.size() > kMaxReplyLine) {
            transport_->close();
            throw SmtpError("SMTP reply line too long");
        }
        std::size_t n = transport_->read_some(chunk, sizeof chunk);
        if (n == 0) {
            transport_->close();
            throw SmtpServerDisconnected("Connection unexpectedly closed");
        }
        buffer_.append(chunk, n);
    }
}

NetworkSmtpClient::Reply NetworkSmtpClient::read_reply() {
    Reply reply;
    for (;;) {
        std::string line = read_line();
        trace("reply", line);
        // "250", "250 OK" and "250-SIZE" pass; "25 OK" and "2500" do not. The length test must
        // come first, as it guards the accesses to the first four characters, and the digit test
        // keeps std::stoi below from throwing.
        if (line.size() < 3 ||
            !std::all_of(line.begin(), line.begin() + 3,
                         [](char c) { return c >= '0' && c <= '9'; }) ||
            (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
            transport_->close();
            throw SmtpError(fmt::format("malformed SMTP reply: {:?}", line.substr(0, 200)));
        }
        int code = std::stoi(line.substr(0, 3));
        // Zero means that no line has set the code yet.
        if (reply.code != 0 && code != reply.code) {
            transport_->close();
            throw SmtpError("SMTP reply lines with different codes");
        }
        reply.code = code;
        // "250" and "250 " both add an empty text, so `lines` has one element for each line
        // received.
        reply.lines.push_back(line.size() > 4 ? line.substr(4) : "");
        if (line.size() == 3 || line[3] == ' ') return reply;
        // Only a continuation line gets this far: a reply whose 1000th line is its last is
        // accepted, one that goes on is refused.
        if (reply.lines.size() >= kMaxReplyLines) {
            transport_->close();
            throw SmtpError("SMTP reply with too many lines");
        }
    }
}

// Sends one line and waits for its whole reply, so replies pair up with commands. `line` must hold
// no line end of its own; sendmail() sees to that with check_address(), and login data goes
// through base64().
NetworkSmtpClient::Reply NetworkSmtpClient::command(const std::string& line,
                                                    std::string_view shown) {
    if (!transport_ || !transport_->is_open())
        throw SmtpServerDisconnected("please run connect() first");
    trace("send", shown.empty() ? std::string_view(line) : shown);
    transport_->write_all(line + "\r\n");
    return read_reply();
}

void NetworkSmtpClient::fail_reply(const Reply& r) {
    throw SmtpError(r.code, r.text());
}

void NetworkSmtpClient::ehlo() {
    std::string name = transport_->local_address_literal();
    Reply r = command("EHLO " + name);
    // Dropping the old list here keeps extensions announced before starttls() from outliving it,
    // even when the HELO fallback below announces none.
    extensions_.clear();
    if (r.code != 250) {
        Reply helo = command("HELO " + name);
        if (helo.code != 250) fail_reply(helo);
        return;
    }
    for (std::size_t i = 1; i < r.lines.size(); ++i) {
        const std::string& l = r.lines[i];
        auto sep = l.find_first_of(" =");
        std::string key = ascii_upper(l.substr(0, sep));
        std::string params = sep == std::string::npos ? "" : l.substr(sep + 1);
        // Servers may announce AUTH in both spellings, so the lists are joined: "AUTH PLAIN" and
        // "AUTH=LOGIN" give "PLAIN LOGIN". Other repeated keywords keep their last value.
        if (key == "AUTH" && extensions_.count(key)) params = extensions_[key] + " " + params;
        extensions_[key] = params;
    }
}

bool NetworkSmtpClient::has_extension(std::string_view name) const {
    return extensions_.count(ascii_upper(name)) != 0;
}

void NetworkSmtpClient::starttls() {
    if (!has_extension("STARTTLS")) throw SmtpError("STARTTLS extension not supported by server.");
    Reply r = command("STARTTLS");
    if (r.code != 220) fail_reply(r);
    // Anything the server sent before the handshake would be unauthenticated plaintext.
    buffer_.clear();
    transport_->start_tls(tls::TlsOptions{options_.verify_hostname});
    // A server may offer different extensions once TLS is on, often AUTH among them, so the list
    // is asked for again.
    ehlo();
}

void NetworkSmtpClient::login(const std::string& username, const std::string& password) {
    if (!has_extension("AUTH")) throw SmtpError("SMTP AUTH extension not supported by server.");
    std::vector<std::string> offered;
    {
        std::string params = ascii_upper(extensions_.at("AUTH"));
        std::size_t pos = 0;
        while (pos < params.size()) {
            auto end = params.find(' ', pos);
            if (end == std::string::npos) end = params.size();
            if (end > pos) offered.push_back(params.substr(pos, end - pos));
            pos = end + 1;
        }
    }
    // Our order decides, not the server's: with {"PLAIN", "LOGIN"} and an offer of "LOGIN PLAIN",
    // PLAIN is used. Once a mechanism is chosen, its refusal throws and the next one is not tried.
    for (const auto& mech : options_.auth_mechanisms) {
        if (std::find(offered.begin(), offered.end(), ascii_upper(mech)) == offered.end()) continue;
        if (ascii_upper(mech) == "PLAIN") return auth_plain(username, password);
        if (ascii_upper(mech) == "LOGIN") return auth_login(username, password);
    }
    throw SmtpError("No suitable authentication method found.");
}

void NetworkSmtpClient::auth_plain(const std::string& username, const std::string& password) {
    // The layout is NUL, user name, NUL, password; the empty field in front is the authorization
    // identity. The length is passed to std::string because a bare "\0" literal would give an
    // empty string.
    std::string blob = base64(std::string("\0", 1) + username + std::string("\0", 1) + password);
    Reply r = command("AUTH PLAIN " + blob, std::string("AUTH PLAIN ") + kMasked);
    // 334 asks for the credentials on a line of their own.
    if (r.code == 334) r = command(blob, kMasked);
    // 503 is the answer to AUTH in a session that is already authenticated, so it passes like 235.
    if (r.code != 235 && r.code != 503) throw SmtpAuthenticationError(r.code, r.text());
}

void NetworkSmtpClient::auth_login(const std::string& username, const std::string& password) {
    Reply r = command("AUTH LOGIN");
    // Each step is sent only when the server asks with 334. Otherwise r keeps the refusal, and the
    // last test reports it.
    if (r.code == 334) r = command(base64(username), kMasked);
    if (r.code == 334) r = command(base64(password), kMasked);
    if (r.code != 235 && r.code != 503) throw SmtpAuthenticationError(r.code, r.text());
}

void NetworkSmtpClient::sendmail(const std::string& from,
                                 const std::vector<std::string>& recipients,
                                 const std::string& message) {
    // The address and SMTPUTF8 checks come before MAIL FROM, so a failure there leaves no
    // transaction open on the server.
    if (recipients.empty()) throw ValueError("no recipients");
    check_address(from);
    bool needs_utf8 = !is_ascii(from);
    for (const auto& r : recipients) {
        check_address(r);
        needs_utf8 = needs_utf8 || !is_ascii(r);
    }
    std::string params;
    if (!is_ascii(message) && has_extension("8BITMIME")) params += " BODY=8BITMIME";
    if (needs_utf8) {
        if (!has_extension("SMTPUTF8")) throw SmtpError("SMTPUTF8 not supported by server");
        params += " SMTPUTF8";
    }
    Reply r = command("MAIL FROM:<" + from + ">" + params);
    if (r.code != 250) fail_reply(r);
    // One refused recipient ends the send before DATA, so nobody receives the message. 251 also
    // accepts: the server will forward the mail.
    for (const auto& rcpt : recipients) {
        Reply rr = command("RCPT TO:<" + rcpt + ">");
        if (rr.code != 250 && rr.code != 251)
            throw SmtpError(rr.code, rr.text() + " <" + rcpt + ">");
    }
    r = command("DATA");
    if (r.code != 354) fail_reply(r);
    // The stuffed text ends in CRLF, so the "." written below stands alone on its line and ends
    // the message. The server replies only after that, which is why neither write goes through
    // command().
    std::string data = dot_stuff(message);
    trace("send", fmt::format("<message of {} bytes>", data.size()));
    transport_->write_all(data);
    trace("send", ".");
    transport_->write_all(".\r\n");
    r = read_reply();
    if (r.code != 250) fail_reply(r);
}

void NetworkSmtpClient::quit() {
    // The work is done by now; whatever the server answers to QUIT changes nothing.
    command("QUIT");
    close();
}

void NetworkSmtpClient::close() {
    if (transport_) transport_->close();
}

}  // namespace orvelle::smtp
