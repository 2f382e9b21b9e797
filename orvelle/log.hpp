// The one `Orvelle` logger: three outputs (stdout, stderr, the log file) sharing one
// LogFormatter. Every call is safe from any thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace orvelle::log {

enum class Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

const char* level_name(Level level) noexcept;

struct Record {
    Level level;
    std::string message;
    std::string trace;      // stack trace text, empty when none
    std::string_view file;  // source file that logged it
};

class LogFormatter {
  public:
    // Time source for the "{time}" field; replaceable so tests can pin the clock.
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    explicit LogFormatter(Clock clock = std::chrono::system_clock::now)
        : clock_(std::move(clock)) {}
    std::string format(const Record& record) const;

    // "[orvelle.server.app] " for a DEBUG record from orvelle/server/app.cpp, else "".
    static std::string module_prefix(Level level, std::string_view file);

  private:
    Clock clock_;
};

class LogFilter {
  public:
    explicit LogFilter(std::initializer_list<Level> levels) : levels_(levels) {}
    bool filter(const Record& record) const { return levels_.count(record.level) != 0; }

  private:
    std::set<Level> levels_;
};

// One destination with its own lock, so entries never interleave within it.
class Output {
  public:
    Output(std::FILE* stream, bool owns, std::shared_ptr<LogFilter> filter,
           std::shared_ptr<LogFormatter> formatter);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    void handle(const Record& record);

  private:
    std::mutex mutex_;
    std::FILE* stream_;
    bool owns_;
    std::shared_ptr<LogFilter> filter_;
    std::shared_ptr<LogFormatter> formatter_;
};

// `text` with every control character escaped (\n, \r, \t, \xNN; C1 controls as \u00NN),
// so that a value from outside (a URL, a server's reply, a file name) can neither start a
// forged log line nor send terminal codes. Every message passes through it on the way out.
std::string escape_control_characters(std::string_view text);

// Sets the level and attaches the three outputs; returns the numeric level.
// Throws OSError when the log file cannot be opened.
int setup_logging(bool debug, const std::string& log_file);

// Replaces the outputs (tests); stdout/stderr may be any FILE*.
void reset_for_tests(Level level, std::vector<std::unique_ptr<Output>> outputs);

bool enabled(Level level) noexcept;
void write(Level level, std::string message, std::string_view file, std::string trace = {});

// An INFO record whose line breaks are its own (the start-up banner): no outside value may
// reach it.
void info_lines(std::string message, std::source_location where = std::source_location::current());

inline void debug(std::string message,
                  std::source_location where = std::source_location::current()) {
    if (enabled(Level::DEBUG)) write(Level::DEBUG, std::move(message), where.file_name());
}
inline void info(std::string message,
                 std::source_location where = std::source_location::current()) {
    if (enabled(Level::INFO)) write(Level::INFO, std::move(message), where.file_name());
}
inline void warning(std::string message,
                    std::source_location where = std::source_location::current()) {
    if (enabled(Level::WARNING)) write(Level::WARNING, std::move(message), where.file_name());
}
inline void error(std::string message,
                  std::source_location where = std::source_location::current()) {
    if (enabled(Level::ERROR)) write(Level::ERROR, std::move(message), where.file_name());
}
inline void critical(std::string message,
                     std::source_location where = std::source_location::current()) {
    if (enabled(Level::CRITICAL)) write(Level::CRITICAL, std::move(message), where.file_name());
}
// An ERROR record that carries the failure's trace on the lines after the message.
void exception(std::string message, const std::exception& error,
               std::source_location where = std::source_location::current());

}  // namespace orvelle::log
