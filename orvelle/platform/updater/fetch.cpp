/*
 * Fetches small files into memory and large ones to disk over HTTPS, and computes SHA-256 digests.
 * fetch() and download() each fill in a Sink and hand it to perform(), which runs one libcurl
 * request and passes the body to on_data() piece by piece. on_data() enforces the size limit and
 * feeds the buffer, file and digest. perform() returns transfer errors and the HTTP status instead
 * of throwing, so its callers judge the result: fetch() throws at once, while download() sorts
 * failures into final ones and ones worth another attempt.
 */
#include "orvelle/platform/updater/fetch.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "orvelle/platform/updater/errors.hpp"

namespace orvelle::updater {

namespace {

// Global set-up is not thread-safe in every libcurl build, so concurrent first requests wait here
// until one of them has done it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string to_hex(const unsigned char* bytes, unsigned length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte 0x3c gives "3", then "c". Lower case matters because
        // download() compares the result as text.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

// A running digest for a single use: any number of update() calls, then one hex().
class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            throw UpdateError("SHA-256 is not available");
        }
    }
    void update(const char* data, std::size_t length) {
        EVP_DigestUpdate(ctx_.get(), data, length);
    }
    // Finalizes the context, so neither update() nor a second hex() may follow.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        return to_hex(digest, length);
    }

  private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Where the body goes: memory or a file, with a running count and digest.
struct Sink {
    // Destinations left null are skipped; fetch() sets only memory, download() sets file and
    // digest.
    std::string* memory = nullptr;
    std::FILE* file = nullptr;
    Sha256* digest = nullptr;
    std::uint64_t limit = 0;
    // Counts accepted bytes only, so it never exceeds limit.
    std::uint64_t received = 0;
    // libcurl reports the same write error whenever on_data() cuts a transfer short; these two
    // flags tell the callers which cause it was.
    bool too_large = false;
    bool write_failed = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t length = size * count;
    // Tested before anything is stored, and a block that would cross the limit is refused whole.
    // With a limit of 100 and 90 received, a block of 10 is taken and one of 11 ends the transfer.
    if (sink->received + length > sink->limit) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    sink->received += length;
    if (sink->digest) sink->digest->update(data, length);
    if (sink->memory) sink->memory->append(data, length);
    if (sink->file && std::fwrite(data, 1, length, sink->file) != length) {
        sink->write_failed = true;
        // Any return value other than the block's length makes libcurl stop.
        return 0;
    }
    return length;
}

struct Outcome {
    CURLcode code = CURLE_OK;
    // Stays 0 when no response arrived; after redirects it is the status of the last response.
    long status = 0;
    std::string error;
};

Outcome perform(const std::string& url, Sink& sink, const FetchOptions& options) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw UpdateError("Cannot start an HTTPS request");
    CURL* h = handle.get();
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for time-outs, which would affect the whole process and its
    // other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    // Together with the next option this bounds a stalled transfer. There is no limit on total
    // time, so a large archive may take as long as it needs while data keeps flowing.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // Ends the request early when the server announces too large a body. A body without an
    // announced length is caught by on_data().
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // An empty variable counts as unset; passing it on would replace the default roots with an
    // empty path.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
        curl_easy_setopt(h, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
        curl_easy_setopt(h, CURLOPT_CAPATH, dir);

    Outcome outcome;
    outcome.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    // The buffer has the more specific message but may be left empty; then the general text for
    // the code is used.
    outcome.error = *error ? error : curl_easy_strerror(outcome.code);
    // Gives an announced oversize the same flag as one found by on_data(), so callers test one
    // condition.
    if (outcome.code == CURLE_FILESIZE_EXCEEDED) sink.too_large = true;
    return outcome;
}

// Server errors, a request time-out (408) and rate limiting (429) may pass with time. Others, such
// as 404, would only repeat.
bool retryable_status(long status) {
    return status >= 500 || status == 408 || status == 429;
}

bool retryable_code(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        // Certificate verification failures land here, so they are not retried.
        default:
            return false;
    }
}

}  // namespace

std::string fetch(const std::string& url, std::size_t max_bytes, const FetchOptions& options) {
    std::string body;
    Sink sink;
    sink.memory = &body;
    sink.limit = max_bytes;
    Outcome outcome = perform(url, sink, options);
    // Has to come before the test of the code: an oversized body also ends in a curl error and
    // would otherwise be reported as an unreachable server.
    if (sink.too_large)
        throw UpdateError("Update server sent more than " + std::to_string(max_bytes) +
                          " bytes for " + url);
    if (outcome.code != CURLE_OK)
        throw UpdateError("Cannot reach the update server: " + outcome.error + " (" + url + ")");
    // Bodies of error answers are collected too, so the status must be checked before the body is
    // returned.
    if (outcome.status != 200) {
        throw UpdateError("Update server answered " + std::to_string(outcome.status) + " for " +
                          url);
    }
    return body;
}

void download(const DownloadPlan& plan, const FetchOptions& options) {
    for (int attempt = 1;; ++attempt) {
        // Mode "wb" empties the file, and the digest and sink are new in each round, so nothing of
        // a failed attempt counts towards the next.
        std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(plan.path.c_str(), "wb"),
                                                                std::fclose);
        if (!file) throw UpdateError("Cannot write the update download to " + plan.path);
        Sha256 digest;
        Sink sink;
        sink.file = file.get();
        sink.digest = &digest;
        sink.limit = plan.size;
        Outcome outcome = perform(plan.url, sink, options);
        // Forces buffered bytes out now, so that a full disk shows up as a write failure before
        // the download is accepted.
        if (std::fflush(file.get()) != 0) sink.write_failed = true;

        std::string failure;
        bool retry = false;
        // The order of these tests matters: both flags come with a curl error that would hide the
        // real cause. Neither a disk failure nor an oversized body is retried.
        if (sink.write_failed) {
            throw UpdateError("Cannot write the update download to " + plan.path);
        } else if (sink.too_large) {
            throw UpdateError("Update download is larger than the manifest's " +
                              std::to_string(plan.size) + " bytes (" + plan.url + ")");
        } else if (outcome.code != CURLE_OK) {
            failure = outcome.error;
            retry = retryable_code(outcome.code);
        } else if (outcome.status != 200) {
            failure = "the server answered " + std::to_string(outcome.status);
            retry = retryable_status(outcome.status);
        } else if (sink.received != plan.size) {
            // The limit equals the planned size, so a different count can only mean a short body.
            failure = "received " + std::to_string(sink.received) + " of " +
                      std::to_string(plan.size) + " bytes";
            retry = true;
        } else {
            std::string got = digest.hex();
            if (got != plan.sha256) {
                throw UpdateError("Update download's SHA-256 " + got +
                                  " does not match the manifest's " + plan.sha256);
            }
            return;
        }
        // Attempts count from 1: with max_attempts 3, failures 1 and 2 may be retried and the
        // third throws.
        if (!retry || attempt >= plan.max_attempts) {
            throw UpdateError("Update download failed after " + std::to_string(attempt) +
                              (attempt == 1 ? " attempt: " : " attempts: ") + failure + " (" +
                              plan.url + ")");
        }
        if (plan.on_retry) plan.on_retry(attempt, failure);
        // The wait grows with each attempt: with a delay of 1000 ms, one second after the first
        // failure and two after the second.
        std::this_thread::sleep_for(plan.retry_delay * attempt);
    }
}

std::string sha256_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UpdateError("Cannot read " + path);
    Sha256 digest;
    char buffer[1 << 16];
    // The last, shorter block makes read() fail but still has bytes in gcount(). A file of 150000
    // bytes gives 65536, 65536 and 18928, and the next read gets 0 and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        digest.update(buffer, static_cast<std::size_t>(in.gcount()));
    return digest.hex();
}

}  // namespace orvelle::updater
