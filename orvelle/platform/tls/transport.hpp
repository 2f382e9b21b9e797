// A TCP connection with optional TLS, shared by the IMAP and SMTP clients.
//
// Every blocking step (connect, handshake, each read and write) is bounded by the
// time-out given at connect, so a dead or stalled peer surfaces as TimeoutError.
// Certificates are verified against the default trust store (which honours
// SSL_CERT_FILE); the host-name match can be switched off on its own, the chain check
// never is.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvelle/errors.hpp"

namespace orvelle::tls {

// Socket failures (refused, reset, unreachable) are plain OSError; these refine it.
ORVELLE_ERROR_KIND(TimeoutError, OSError);
ORVELLE_ERROR_KIND(TlsError, OSError);

struct TlsOptions {
    bool verify_hostname = true;
};

class Transport {
  public:
    // Opens a TCP connection to host:port. `timeout` bounds the connect and every later
    // read, write and handshake; nullopt waits without limit.
    static std::unique_ptr<Transport> connect(const std::string& host, int port,
                                              std::optional<std::chrono::milliseconds> timeout);

    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Runs the TLS handshake on the open connection: at once for implicit TLS, after the
    // protocol's STARTTLS for an upgrade. Fails with TlsError when the peer's
    // certificate does not verify.
    void start_tls(const TlsOptions& options = {});

    // Reads up to `size` bytes; 0 means the peer closed the connection.
    std::size_t read_some(char* buffer, std::size_t size);
    void write_all(std::string_view data);
    // Closes without any protocol goodbye. Safe to call twice.
    void close() noexcept;
    bool is_open() const noexcept;

    const std::string& host() const noexcept { return host_; }
    // Our end of the connection as an address literal ("[127.0.0.1]", "[IPv6:::1]").
    std::string local_address_literal() const;

  private:
    Transport(int fd, std::string host, std::optional<std::chrono::milliseconds> timeout);
    // Waits until fd is readable (want_read) or writable; TimeoutError after the time-out.
    void wait(bool want_read, const char* what);

    int fd_ = -1;
    std::string host_;
    std::optional<std::chrono::milliseconds> timeout_;
    struct Tls;
    std::unique_ptr<Tls> tls_;
};

// Makes the client context that connections share, with the trusted roots loaded, ahead of
// the first connection. Loading the system's roots takes milliseconds that the first
// request to a mail server would otherwise wait for; start-up does it beside the window's
// loading. Failures are left for the first connection to report.
void prepare_client_context() noexcept;

// Gives an OpenSSL SSL_CTX made elsewhere (libcurl's, for HTTPS) the trusted roots that
// connections share, loaded once per trust settings instead of once per request. False
// when they cannot be loaded.
bool use_shared_trusted_roots(void* ssl_ctx) noexcept;

}  // namespace orvelle::tls
