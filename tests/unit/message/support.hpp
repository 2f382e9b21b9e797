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

namespace orvelle::testing {

// Installs a temporary file as the logger's only output while it lives. Use one at a time, since
// the end of any capture leaves the logger with no outputs.
class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::DEBUG) : file_(std::tmpfile()) {
        std::vector<std::unique_ptr<log::Output>> outputs;
        outputs.push_back(std::make_unique<log::Output>(file_, false, nullptr, std::make_shared<log::LogFormatter>()));
        log::reset_for_tests(level, std::move(outputs));
    }
    ~LogCapture() {
        // The logger is given an empty list first, so that no later log call writes to the closed
        // file.
        log::reset_for_tests(log::Level::WARNING, {});
        std::fclose(file_);
    }
    // Two copies would both close file_.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Messages logged at `level` ("WARNING", "DEBUG"), without time stamp or module prefix.
    std::vector<std::string> messages(const std::string& level) const {
        std::fflush(file_);
        std::rewind(file_);
        std::string text;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
        // Back to the end, so that entries logged after this call are appended and a later call
        // reads them all.
        std::fseek(file_, 0, SEEK_END);
        std::vector<std::string> out;
        std::istringstream lines(text);
        std::string line;
        // The spaces keep the level from matching inside a longer word. For "T DEBUG [orvelle.a.b]
        // hi" the marker is found at 1 and is 7 long, so the message starts at 8.
        std::string marker = " " + level + " ";
        while (std::getline(lines, line)) {
            std::string clean;
            for (std::size_t i = 0; i < line.size(); ++i) {
                // Colour codes are dropped first, because one stands between the level and the
                // module prefix and would hide the prefix from the check below.
                if (line[i] == '\x1b') {
                    while (i < line.size() && line[i] != 'm') ++i;
                    continue;
                }
                clean += line[i];
            }
            auto at = clean.find(marker);
            // Continuation lines without the marker, such as those of a trace, are passed over.
            if (at == std::string::npos) continue;
            std::string message = clean.substr(at + marker.size());
            // In "[orvelle.a.b] hi" the bracket is at 12, so 14 characters are erased.
            if (message.rfind("[orvelle.", 0) == 0) message.erase(0, message.find("] ") + 2);
            out.push_back(message);
        }
        return out;
    }

private:
    std::FILE* file_;
};

// Reads in binary so that the CRLF line ends of a capture stay as they are. A file that cannot be
// opened gives an empty string.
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
    // One capture can hold several responses; they are gathered first because the decoder takes
    // them all together.
    std::vector<imap::Response> responses;
    while (auto response = parser.next()) responses.push_back(std::move(*response));
    return imap::decode_fetch_responses(responses);
}

// A BODYSTRUCTURE written in IMAP syntax, in the form the parts-map code reads.
inline imap::Value structure(const std::string& text) {
    // Only the first value parsed from the text is used.
    return imap::normalize_bodystructure(imap::parse_values(text).at(0));
}

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orvelle-message-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace orvelle::testing
