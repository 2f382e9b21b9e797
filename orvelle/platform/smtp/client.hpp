// One SMTP connection. The network client implements it; fake mode uses one that
// accepts every call. Failures raise SmtpError (a reply with an error code) or
// OSError (socket, time-out, TLS).
#pragma once

#include <string>
#include <vector>

#include "orvelle/errors.hpp"

namespace orvelle::smtp {

class SmtpError : public Error {
  public:
    SmtpError(int code, const std::string& reply,
              std::source_location where = std::source_location::current())
        : Error(std::to_string(code) + " " + reply, where), code_(code), reply_(reply) {}
    // A failure that is no reply of the server (it went away, offers nothing we can use).
    explicit SmtpError(const std::string& message,
                       std::source_location where = std::source_location::current())
        : Error(message, where), code_(-1), reply_(message) {}
    const char* kind() const noexcept override { return "SmtpError"; }
    int code() const noexcept { return code_; }
    const std::string& reply() const noexcept { return reply_; }

  private:
    int code_;
    std::string reply_;
};

// AUTH refused (535 and friends).
ORVELLE_ERROR_KIND(SmtpAuthenticationError, SmtpError);
// The server closed the connection in the middle of an exchange.
ORVELLE_ERROR_KIND(SmtpServerDisconnected, SmtpError);

class SmtpClient {
  public:
    virtual ~SmtpClient() = default;
    // STARTTLS and the TLS handshake on the open connection.
    virtual void starttls() = 0;
    // AUTH with a mechanism the server offers (PLAIN, LOGIN).
    virtual void login(const std::string& username, const std::string& password) = 0;
    // MAIL FROM, one RCPT TO per recipient, DATA with dot-stuffing.
    virtual void sendmail(const std::string& from, const std::vector<std::string>& recipients,
                          const std::string& message) = 0;
    virtual void quit() = 0;
    // Drops the connection without QUIT.
    virtual void close() = 0;
};

}  // namespace orvelle::smtp
