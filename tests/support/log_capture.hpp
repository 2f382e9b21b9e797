// Captures the Orvelle logger's lines for a test, as (level, message) pairs with the
// time stamp, colours and debug module prefix removed.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orvelle/log.hpp"

namespace orvelle::testkit {

// One entry split into its parts: "2026-01-02T10:00:00 INFO ready now" gives level "INFO" and
// message "ready now".
struct LogLine {
    std::string level;
    std::string message;
};

// Takes over the logger's outputs for its lifetime, so two captures must not overlap: the first to
// end leaves the logger with an empty output list.
class LogCapture {
  public:
    explicit LogCapture(log::Level level = log::Level::DEBUG) : file_(std::tmpfile()) {
        std::vector<std::unique_ptr<log::Output>> outputs;
        outputs.push_back(std::make_unique<log::Output>(file_, false, nullptr,
                                                        std::make_shared<log::LogFormatter>()));
        log::reset_for_tests(level, std::move(outputs));
    }
    ~LogCapture() {
        // The outputs are replaced before the stream is closed, because a log call after fclose
        // would write to a closed FILE.
        log::reset_for_tests(log::Level::WARNING, {});
        std::fclose(file_);
    }
    // A copy would close the same FILE a second time.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const {
        std::string text = this->text();
        std::vector<LogLine> out;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            // Colours go before the split, so that a module prefix stands at the very start of the
            // message.
            std::string line = strip_colours(text.substr(at, end - at));
            // For a last line without a newline, end is text.size(), so this steps past the end
            // and stops the loop.
            at = end + 1;
            // "{time} {LEVEL} {message}"
            auto first = line.find(' ');
            if (first == std::string::npos) continue;
            auto second = line.find(' ', first + 1);
            if (second == std::string::npos) continue;
            LogLine entry{line.substr(first + 1, second - first - 1), line.substr(second + 1)};
            if (entry.level == "DEBUG" && entry.message.rfind("[orvelle.", 0) == 0) {
                // For "[orvelle.server.app] hello" the bracket is at 19, so 21 characters go and
                // "hello" is left.
                auto close = entry.message.find("] ");
                if (close != std::string::npos) entry.message.erase(0, close + 2);
            }
            out.push_back(std::move(entry));
        }
        return out;
    }

    // Messages at one level, in order.
    std::vector<std::string> messages(const std::string& level) const {
        std::vector<std::string> out;
        for (auto& line : lines())
            if (line.level == level) out.push_back(line.message);
        return out;
    }

    // The raw entries as written (time stamps and colour codes included).
    std::string text() const {
        // Flushing makes buffered entries readable. The seek to the end afterwards lets later
        // entries append, and C requires such a repositioning between reading and writing one
        // stream.
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

    // How often `needle` occurs in the raw entries.
    std::size_t count(const std::string& needle) const {
        std::string all = text();
        std::size_t n = 0;
        // Stepping by one counts overlapping matches too: "aa" occurs twice in "aaa".
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }

    std::string all_text() const {
        std::string out;
        for (auto& line : lines()) out += line.level + " " + line.message + "\n";
        return out;
    }

  private:
    static std::string strip_colours(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // The inner loop stops on the 'm' that ends a colour code and the outer ++i passes it.
            // An unfinished code swallows the rest of the text.
            if (text[i] == '\x1b') {
                while (i < text.size() && text[i] != 'm') ++i;
                continue;
            }
            out += text[i];
        }
        return out;
    }

    std::FILE* file_;
};

}  // namespace orvelle::testkit
