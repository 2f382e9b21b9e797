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
    const char* kind() const noexcept override { return "SmtpError"; }
    int code() const noexcept { return code_; }
    const std::string& reply() const noexcept { return reply_; }

private:
    int code_;
    std::string reply_;
};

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
