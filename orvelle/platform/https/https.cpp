#include "orvelle/platform/https/https.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "orvelle/platform/tls/transport.hpp"

namespace orvelle::https {

namespace {

std::once_flag INIT_ONCE;

struct Transfer {
    std::string body;
    std::size_t max_body_bytes = 0;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (transfer->body.size() + bytes > transfer->max_body_bytes) {
        transfer->too_large = true;
        return 0;  // makes curl abort the transfer with CURLE_WRITE_ERROR
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// libcurl reads its own compiled-in CA bundle and ignores SSL_CERT_FILE; OpenSSL's default
// paths are used instead so that every TLS connection of the program trusts the same roots.
// They are the mail connections' roots, already loaded: loading the system's bundle for each
// request cost tens of milliseconds, on every icon and configuration lookup.
CURLcode use_default_trust_store(CURL*, void* ssl_ctx, void*) {
    return tls::use_shared_trusted_roots(ssl_ctx) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

void check(CURLcode code, const char* what) {
    if (code != CURLE_OK)
        throw HttpsError(
            fmt::format("Cannot set up an HTTPS request ({}): {}", what, curl_easy_strerror(code)));
}

}  // namespace

void global_init() {
    std::call_once(INIT_ONCE, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw HttpsError("libcurl could not be initialised");
    });
}

Response get(const std::string& url, const Options& options) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw HttpsError("libcurl could not create a request");
    CURL* h = curl.get();
    Transfer transfer;
    transfer.max_body_bytes = options.max_body_bytes;
    char error_text[CURL_ERROR_SIZE] = {0};

    check(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), "url");
    check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"), "protocols");
    check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"), "redirect protocols");
    check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L), "follow");
    check(curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects), "redirects");
    // Request threads must never receive SIGALRM or SIGPIPE from the resolver or a socket.
    check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "nosignal");
    check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(options.connect_timeout.count())),
          "connect time-out");
    check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())),
          "time-out");
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), "verify peer");
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), "verify host");
    check(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr), "ca file");
    check(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr), "ca path");
    check(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_default_trust_store), "trust store");
    // A loopback address is never reached through a proxy.
    check(curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1"), "no proxy");
    check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body), "body");
    check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer), "body");
    check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text), "errors");
    check(curl_easy_setopt(h, CURLOPT_USERAGENT, "Orvelle"), "user agent");

    CURLcode code = curl_easy_perform(h);
    if (transfer.too_large)
        throw HttpsError(
            fmt::format("The reply of {} is larger than {} bytes", url, options.max_body_bytes));
    if (code != CURLE_OK) {
        std::string reason = error_text[0] ? error_text : curl_easy_strerror(code);
        throw HttpsError(fmt::format("HTTPS request to {} failed: {}", url, reason));
    }

    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        response.content_type = type;
    response.body = std::move(transfer.body);
    return response;
}

std::string encode_path_segment(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    // "." and ".." would be taken as dot-segments and move the request up the path.
    if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

}  // namespace orvelle::https
