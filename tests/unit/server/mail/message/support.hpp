// Shared pieces of the message tests: a capture of the logger, captured Dovecot FETCH
// responses, structures written in IMAP syntax, and a throw-away directory.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvelle/log.hpp"
#include "orvelle/platform/imap/bodystructure.hpp"
#include "orvelle/platform/imap/decode.hpp"
#include "orvelle/platform/imap/parser.hpp"
#include "support/log_capture.hpp"

namespace orvelle::testing {

using testkit::LogCapture;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A raw UID FETCH exchange captured from Dovecot (tests/data/message), parsed.
inline imap::FetchResult load_capture(const std::string& name) {
    std::string data = read_file(std::string(ORVELLE_TEST_DATA_DIR) + "/message/" + name);
    imap::ResponseParser parser;
    parser.feed(data);
    std::vector<imap::Response> responses;
    while (auto response = parser.next()) responses.push_back(std::move(*response));
    return imap::decode_fetch_responses(responses);
}

// A BODYSTRUCTURE written in IMAP syntax, in the form the parts-map code reads.
inline imap::Value structure(const std::string& text) {
    return imap::normalize_bodystructure(imap::parse_values(text).at(0));
}

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/orvelle-message-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace orvelle::testing
