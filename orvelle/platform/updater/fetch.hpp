// HTTPS GET for the update channel over libcurl: https only (redirects too), certificate
// and host-name checks on, time-outs, hard size caps. Trusted roots are the system's; when
// SSL_CERT_FILE / SSL_CERT_DIR are set they replace them, as for every other TLS
// connection of the program (tests point them at a throwaway CA).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace orvelle::updater {

struct FetchOptions {
    std::string user_agent = "Orvelle-Updater";
    std::chrono::seconds connect_timeout{15};
    // A transfer slower than 1 KiB/s for this long is abandoned.
    std::chrono::seconds stall_timeout{30};
};

// The whole body of a 200 answer. Throws UpdateError when the server cannot be reached,
// answers another status, or sends more than max_bytes.
std::string fetch(const std::string& url, std::size_t max_bytes, const FetchOptions& options = {});

struct DownloadPlan {
    std::string url;
    std::string path;  // written afresh by every attempt
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
    int max_attempts = 3;
    std::chrono::milliseconds retry_delay{1000};  // times the attempt number
    // Called before each retry with the attempt that failed (1-based) and why.
    std::function<void(int attempt, const std::string& reason)> on_retry;
};

// Downloads exactly plan.size bytes whose SHA-256 is plan.sha256 into plan.path.
// Network failures, 5xx answers and short bodies are retried up to max_attempts in all;
// a body longer than the size, a wrong checksum, a refused certificate or another status
// fail at once. Throws UpdateError; the file may then hold a partial body.
void download(const DownloadPlan& plan, const FetchOptions& options = {});

// Lower-case hex SHA-256 of a file's bytes (tests and packaging tools).
std::string sha256_file(const std::string& path);

}  // namespace orvelle::updater
