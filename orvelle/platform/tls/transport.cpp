/*
 * Carries bytes over a non-blocking TCP socket, in the clear or through OpenSSL, behind calls that
 * behave as blocking ones. connect() resolves the host and tries its addresses in turn;
 * start_tls() can then put a session on the same descriptor, and read_some() and write_all() use
 * it once tls_ is set. Whenever the socket is not ready, wait() polls for the needed direction and
 * the operation is repeated. Client contexts come from a process-wide cache behind a mutex, and
 * each user holds a reference of its own.
 */
#include "orvelle/platform/tls/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace orvelle::tls {

namespace {

std::string errno_text(int err) {
    return fmt::format("[Errno {}] {}", err, std::strerror(err));
}

// The most recent OpenSSL error, emptied from the thread's queue.
std::string openssl_error_text() {
    std::string text;
    // Emptying the queue matters as much as the text, since leftovers would be blamed on a later
    // call in this thread. The result is empty when nothing was queued, and callers test for that.
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    return text;
}

// inet_pton takes bare addresses only: "::1" is a literal here, "[::1]" is not.
bool is_ip_literal(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

void set_nonblocking(int fd) {
    // The flags are read first so that O_NONBLOCK is added without dropping the others.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw OSError(errno_text(errno));
}

// Converts to the argument of poll(), where -1 means no limit. A negative duration becomes 0 so
// that it is not taken for that, and values beyond int are capped at 2147483647 ms.
int poll_timeout_ms(const std::optional<std::chrono::milliseconds>& timeout) {
    if (!timeout) return -1;
    auto ms = timeout->count();
    if (ms < 0) return 0;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Client contexts are shared between connections: making one and loading the trusted roots
// into it cost milliseconds on every connect. They are keyed by the variables that name the
// roots (SSL_CERT_FILE, SSL_CERT_DIR), read at each connect as a fresh context would read
// them, so a changed variable still takes effect. Returns a reference the caller frees.
SSL_CTX* client_context() {
    // The "=" keeps an unset variable (empty key part) apart from one set to an empty value ("=").
    auto variable = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value ? std::string("=") + value : std::string();
    };
    const auto key = std::make_pair(variable(X509_get_default_cert_file_env()),
                                    variable(X509_get_default_cert_dir_env()));
    // The lock is held while the roots load, so two first connections do not both load them.
    // Entries are not removed: one context for each distinct pair of settings lives as long as the
    // process.
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, SSL_CTX*> contexts;
    std::lock_guard<std::mutex> lock(mutex);
    // A new key starts as null. If making the context throws, the null stays and the next call
    // with this key tries again.
    SSL_CTX*& ctx = contexts[key];
    if (!ctx) {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        if (!made) throw TlsError(openssl_error_text());
        SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
        // Sessions inherit this from the context, so the chain is checked whatever start_tls() is
        // told about host names.
        SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(made) != 1) {
            SSL_CTX_free(made);
            throw TlsError(openssl_error_text());
        }
        ctx = made;
    }
    // The map keeps its own reference, so a caller's SSL_CTX_free() does not destroy the cached
    // context.
    SSL_CTX_up_ref(ctx);
    return ctx;
}

}  // namespace

void prepare_client_context() noexcept {
    try {
        // Only the cache entry is wanted, so the caller's reference is given back at once.
        SSL_CTX_free(client_context());
    } catch (...) {
    }
}

bool use_shared_trusted_roots(void* ssl_ctx) noexcept {
    try {
        SSL_CTX* shared = client_context();
        // The set1 call takes its own reference to the store, so the shared context can be
        // released right after.
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), SSL_CTX_get_cert_store(shared));
        SSL_CTX_free(shared);
        return true;
    } catch (...) {
        return false;
    }
}

// Owns one reference to the shared context and one session. The session may still be null on
// destruction, since start_tls() can throw between filling the two.
struct Transport::Tls {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Tls() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
};

Transport::Transport(int fd, std::string host, std::optional<std::chrono::milliseconds> timeout)
    : fd_(fd), host_(std::move(host)), timeout_(timeout) {}

Transport::~Transport() {
    close();
}

std::unique_ptr<Transport> Transport::connect(const std::string& host, int port,
                                              std::optional<std::chrono::milliseconds> timeout) {
    // OpenSSL writes to the socket with write(2); a peer that has gone must give EPIPE,
    // not kill the process.
    static std::once_flag sigpipe_once;
    std::call_once(sigpipe_once, [] { std::signal(SIGPIPE, SIG_IGN); });
    if (port <= 0 || port > 65535) throw OSError(fmt::format("invalid port {}", port));
    addrinfo hints{};
    // Asks for IPv4 and IPv6 alike; the loop below follows the resolver's order and returns the
    // first address that connects.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) throw OSError(fmt::format("[Errno {}] {}", rc, gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);

    std::string last_error = "no address found";
    bool timed_out = false;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_error = errno_text(errno);
            continue;
        }
        // From here t owns fd, so each `continue` or throw below closes it through the destructor.
        std::unique_ptr<Transport> t(new Transport(fd, host, timeout));
        set_nonblocking(fd);
        int one = 1;
        // Without this, a short write such as a command line can be held back until earlier data
        // is acknowledged. A failure is ignored because the connection works either way.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return t;
        // EINPROGRESS is the normal answer of a non-blocking connect; another error means this
        // address has failed already.
        if (errno != EINPROGRESS) {
            last_error = errno_text(errno);
            continue;
        }
        // The time-out applies to each address: with 5 seconds and three silent addresses the loop
        // takes about 15.
        pollfd p{fd, POLLOUT, 0};
        int n;
        do n = ::poll(&p, 1, poll_timeout_ms(timeout));
        while (n < 0 && errno == EINTR);
        if (n == 0) {
            last_error = "timed out";
            timed_out = true;
            continue;
        }
        // Becoming writable only says that the attempt is over. SO_ERROR holds its outcome, 0
        // meaning connected.
        int err = 0;
        socklen_t len = sizeof err;
        if (n < 0)
            err = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            err = errno;
        if (err == 0) return t;
        last_error = errno_text(err);
        timed_out = false;
    }
    if (timed_out) throw TimeoutError(last_error);
    throw OSError(last_error);
}

// poll() also returns on errors and hang-ups, so coming back does not promise data; the caller
// repeats its operation and gets the error there. `what` completes the message, as in "timed out
// while reading".
void Transport::wait(bool want_read, const char* what) {
    pollfd p{fd_, static_cast<short>(want_read ? POLLIN : POLLOUT), 0};
    int n;
    do n = ::poll(&p, 1, poll_timeout_ms(timeout_));
    while (n < 0 && errno == EINTR);
    if (n < 0) throw OSError(errno_text(errno));
    if (n == 0) throw TimeoutError(fmt::format("timed out while {}", what));
}

void Transport::start_tls(const TlsOptions& options) {
    if (!is_open()) throw OSError("connection is closed");
    if (tls_) throw TlsError("TLS is already active");
    // Kept in a local until the handshake is done, so a throw on the way frees the session and the
    // context reference.
    auto tls = std::make_unique<Tls>();
    tls->ctx = client_context();
    tls->ssl = SSL_new(tls->ctx);
    if (!tls->ssl) throw TlsError(openssl_error_text());
    // Server Name Indication carries names only; an address literal is never sent as SNI.
    bool ip = is_ip_literal(host_);
    if (!ip) SSL_set_tlsext_host_name(tls->ssl, host_.c_str());
    // An address is matched against the certificate's IP entries and a name against its host
    // names, hence the two calls. Both must come before SSL_connect(), which makes the check.
    if (options.verify_hostname) {
        if (ip) {
            X509_VERIFY_PARAM* param = SSL_get0_param(tls->ssl);
            if (X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str()) != 1)
                throw TlsError(openssl_error_text());
        } else if (SSL_set1_host(tls->ssl, host_.c_str()) != 1) {
            throw TlsError(openssl_error_text());
        }
    }
    // This does not hand over ownership: SSL_free() leaves the descriptor open, and close() shuts
    // it.
    SSL_set_fd(tls->ssl, fd_);
    for (;;) {
        // SSL_get_error() also looks at the thread's error queue, so a stale entry could make a
        // plain retry look like a failure.
        ERR_clear_error();
        int rc = SSL_connect(tls->ssl);
        if (rc == 1) break;
        int err = SSL_get_error(tls->ssl, rc);
        if (err == SSL_ERROR_WANT_READ) {
            wait(true, "handshaking");
            continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            wait(false, "handshaking");
            continue;
        }
        // Asked first because the verify result names the cause, such as an expired certificate,
        // where the error queue gives only a general failure.
        long verify = SSL_get_verify_result(tls->ssl);
        if (verify != X509_V_OK) {
            throw TlsError(
                fmt::format("[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: {}",
                            X509_verify_cert_error_string(verify)));
        }
        std::string detail = openssl_error_text();
        if (detail.empty())
            detail = err == SSL_ERROR_SYSCALL ? "connection closed during TLS handshake"
                                              : "TLS handshake failed";
        throw TlsError(detail);
    }
    tls_ = std::move(tls);
}

bool Transport::is_open() const noexcept {
    return fd_ >= 0;
}

// Returns as soon as some bytes are there, without filling the buffer. A size of 0 also returns 0,
// which a caller could not tell from a closed connection.
std::size_t Transport::read_some(char* buffer, std::size_t size) {
    if (!is_open()) throw OSError("connection is closed");
    if (size == 0) return 0;
    if (!tls_) {
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Each wait starts the time-out afresh, so it bounds the silence between
                // deliveries, not a whole reply.
                wait(true, "reading");
                continue;
            }
            throw OSError(errno_text(errno));
        }
    }
    for (;;) {
        ERR_clear_error();
        std::size_t got = 0;
        int rc = SSL_read_ex(tls_->ssl, buffer, size, &got);
        if (rc == 1) return got;
        int err = SSL_get_error(tls_->ssl, rc);
        // `continue` inside the switch belongs to the enclosing loop and repeats the read.
        switch (err) {
            case SSL_ERROR_WANT_READ:
                wait(true, "reading");
                continue;
            // A TLS read may have to send protocol data first, so it can wait for writability.
            case SSL_ERROR_WANT_WRITE:
                wait(false, "reading");
                continue;
            // The peer sent close_notify, the orderly end of a TLS stream.
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            case SSL_ERROR_SYSCALL: {
                // Saved first, because the calls in openssl_error_text() may change errno.
                int e = errno;
                std::string detail = openssl_error_text();
                // A peer that closes without close_notify is an EOF for our purposes.
                if (detail.empty() && (e == 0 || e == ECONNRESET)) {
                    if (e == ECONNRESET) throw OSError(errno_text(e));
                    return 0;
                }
                throw OSError(detail.empty() ? errno_text(e) : detail);
            }
            default: {
                std::string detail = openssl_error_text();
                // OpenSSL 3 reports an EOF without close_notify as an SSL error.
                if (detail.find("unexpected eof") != std::string::npos) return 0;
                throw TlsError(detail.empty() ? "TLS read failed" : detail);
            }
        }
    }
}

void Transport::write_all(std::string_view data) {
    if (!is_open()) throw OSError("connection is closed");
    // Only accepted bytes leave the front of `data`: if 300 of 1000 are taken, the next round
    // offers the remaining 700.
    while (!data.empty()) {
        if (!tls_) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait(false, "writing");
                continue;
            }
            throw OSError(errno_text(errno));
        }
        ERR_clear_error();
        std::size_t written = 0;
        // After WANT_READ or WANT_WRITE, OpenSSL expects the same buffer and length again. Those
        // paths leave `data` untouched, which satisfies that.
        int rc = SSL_write_ex(tls_->ssl, data.data(), data.size(), &written);
        if (rc == 1) {
            data.remove_prefix(written);
            continue;
        }
        int err = SSL_get_error(tls_->ssl, rc);
        if (err == SSL_ERROR_WANT_READ) {
            wait(true, "writing");
            continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            wait(false, "writing");
            continue;
        }
        int e = errno;
        std::string detail = openssl_error_text();
        // With errno 0 there is no socket error to name, so EPIPE is reported instead of a message
        // that reads like success.
        if (err == SSL_ERROR_SYSCALL && detail.empty()) throw OSError(errno_text(e ? e : EPIPE));
        throw TlsError(detail.empty() ? "TLS write failed" : detail);
    }
}

// ehlo() uses this as the client's name. A closed socket or a failed lookup gives the loopback
// literal instead of an error.
std::string Transport::local_address_literal() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char text[INET6_ADDRSTRLEN] = {0};
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return "[127.0.0.1]";
    if (addr.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
        return fmt::format("[IPv6:{}]", text);
    }
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    return fmt::format("[{}]", text);
}

void Transport::close() noexcept {
    // The session goes first, while the descriptor number is still ours. Setting fd_ to -1 below
    // makes a second call do nothing and is_open() return false.
    tls_.reset();  // no close_notify: callers drop connections, they do not log out
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace orvelle::tls
