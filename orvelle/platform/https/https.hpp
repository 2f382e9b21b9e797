// HTTPS GET requests for the outside services (mail-provider database, avatars, site
// icons). Only https is spoken, redirects included, so a reply can never steer a request
// onto plain HTTP or another scheme. Every request is bounded in time and in the size of
// the body it accepts. Certificates are checked against the default trust store (which
// honours SSL_CERT_FILE, as the IMAP and SMTP connections do), host names included.
//
// Failures (name not resolved, connection refused, TLS failure, time-out, a body over the
// cap, too many redirects, a redirect to another scheme) are HttpsError; a reply with any
// status, 404 and 500 included, is a Response.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orvelle/errors.hpp"

namespace orvelle::https {

ORVELLE_ERROR_KIND(HttpsError, OSError);

// libcurl's process-wide set-up. Call once from the main thread before any other thread
// starts; get() falls back to it for programs (tests) that did not.
void global_init();

struct Options {
    std::chrono::milliseconds connect_timeout{5000};
    // The whole request, redirects and body included.
    std::chrono::milliseconds timeout{10000};
    std::size_t max_body_bytes = 1024 * 1024;
    long max_redirects = 5;
};

struct Response {
    long status = 0;
    std::string body;
    // The Content-Type header of the final reply exactly as sent, or nothing.
    std::optional<std::string> content_type;
};

// One GET of `url` (which must be https://...), following redirects.
Response get(const std::string& url, const Options& options = {});

// `text` percent-encoded for use as one path segment (only unreserved characters stay),
// so that a value taken from user input cannot add segments, a query or a fragment.
std::string encode_path_segment(std::string_view text);

}  // namespace orvelle::https
