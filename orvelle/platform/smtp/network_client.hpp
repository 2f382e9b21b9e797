// The network SMTP client: implicit TLS or plain with STARTTLS, AUTH PLAIN/LOGIN,
// MAIL/RCPT/DATA with dot-stuffing. With `trace` on, every command and reply goes to
// the trace sink (standard error by default) with credentials masked.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle/platform/smtp/client.hpp"
#include "orvelle/platform/tls/transport.hpp"

namespace orvelle::smtp {

struct SmtpClientOptions {
    std::string host;
    int port = 465;
    bool ssl = true;  // implicit TLS
    bool verify_hostname = true;
    // Bounds the connect and every read; nullopt waits for ever.
    std::optional<std::chrono::milliseconds> timeout;
    bool trace = false;
    // Where trace lines go; standard error when empty.
    std::function<void(std::string_view)> trace_sink;
    // AUTH mechanisms in order of preference; the first one the server offers is used.
    std::vector<std::string> auth_mechanisms = {"PLAIN", "LOGIN"};
};

class NetworkSmtpClient final : public SmtpClient {
  public:
    // Connects (TLS at once when `ssl`), reads the greeting and sends EHLO.
    explicit NetworkSmtpClient(const SmtpClientOptions& options);
    ~NetworkSmtpClient() override;

    void starttls() override;
    void login(const std::string& username, const std::string& password) override;
    void sendmail(const std::string& from, const std::vector<std::string>& recipients,
                  const std::string& message) override;
    void quit() override;
    void close() override;

    struct Reply {
        int code = 0;
        std::vector<std::string> lines;  // text of each line after the code
        std::string text() const;        // the lines joined with "\n"
    };
    // EHLO keywords (upper-cased) and their parameters.
    const std::map<std::string, std::string>& extensions() const { return extensions_; }
    bool has_extension(std::string_view name) const;

  private:
    Reply command(const std::string& line, std::string_view shown = {});
    Reply read_reply();
    std::string read_line();
    void ehlo();
    void trace(std::string_view direction, std::string_view text);
    void fail_reply(const Reply& r);
    void auth_plain(const std::string& username, const std::string& password);
    void auth_login(const std::string& username, const std::string& password);

    SmtpClientOptions options_;
    std::unique_ptr<tls::Transport> transport_;
    std::string buffer_;
    std::map<std::string, std::string> extensions_;
};

// The message as DATA sends it: every line end made CRLF, lines starting with "." get a
// second ".", and the text ends with CRLF (the final "." line is not included).
std::string dot_stuff(std::string_view message);

}  // namespace orvelle::smtp
