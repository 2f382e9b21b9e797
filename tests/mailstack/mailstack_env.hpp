// Reading the env.sh that tests/mailstack/start.sh writes, for integration tests.
// The file path comes from ORVELLE_MAILSTACK_ENV (set by the suite's CMakeLists).
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace orvelle::testing {

struct Mailstack {
    std::map<std::string, std::string> vars;

    const std::string& get(const std::string& key) const {
        auto it = vars.find(key);
        if (it == vars.end()) throw std::runtime_error("mailstack env.sh lacks " + key);
        return it->second;
    }
    std::string host() const { return get("MAILTEST_HOST"); }
    int imap_port() const { return std::stoi(get("MAILTEST_IMAP_PORT")); }
    int imaps_port() const { return std::stoi(get("MAILTEST_IMAPS_PORT")); }
    int smtp_port() const { return std::stoi(get("MAILTEST_SMTP_PORT")); }
    int smtps_port() const { return std::stoi(get("MAILTEST_SMTPS_PORT")); }
    std::string ca() const { return get("MAILTEST_CA"); }
    std::string dir() const { return get("MAILTEST_DIR"); }
    std::string smtp_log() const { return get("MAILTEST_SMTP_LOG"); }
    std::string dovecot_conf() const { return get("MAILTEST_DOVECOT_CONF"); }

    // Users of the stack's passwd file; bob's password needs quoting on purpose.
    static constexpr const char* alice = "alice@example.test";
    static constexpr const char* alice_password = "alice-secret";
    static constexpr const char* bob = "bob@example.test";
    static constexpr const char* bob_password = "b0b pass \"q\" \\x";

    // Loads ORVELLE_MAILSTACK_ENV; nullopt-like empty vars when it is not set.
    static Mailstack load() {
        Mailstack m;
        const char* path = std::getenv("ORVELLE_MAILSTACK_ENV");
        if (!path || !*path) throw std::runtime_error("ORVELLE_MAILSTACK_ENV is not set");
        std::ifstream in(path);
        if (!in) throw std::runtime_error(std::string("cannot read ") + path);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq == std::string::npos || line[0] == '#') continue;
            m.vars[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return m;
    }
};

// The stack this test run started, read once.
inline const Mailstack& stack() {
    static const Mailstack m = Mailstack::load();
    return m;
}

// Decodes base64 text, such as the `data_b64` of the SMTP server's message log.
inline std::string unbase64(const std::string& in) {
    std::string out(in.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t pad = in.size() >= 2 && in.substr(in.size() - 2) == "=="
                          ? 2
                          : (!in.empty() && in.back() == '=' ? 1 : 0);
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// A name no other test process on the shared stack has used: the process id alone repeats
// once the kernel wraps its pids (32768 by default), and folders and subjects outlive the
// process that made them; the start time tells two holders of one pid apart.
inline std::string unique_name(const std::string& base, const std::string& separator = "-") {
    static const std::string process = [] {
        const auto start = std::chrono::system_clock::now().time_since_epoch();
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(start).count();
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "%x", static_cast<unsigned>(micros & 0xfffffff));
        return std::to_string(::getpid()) + "t" + stamp;  // no "." : a hierarchy separator
    }();
    static std::atomic<int> n{0};
    return base + separator + process + "-" + std::to_string(++n);
}

}  // namespace orvelle::testing
