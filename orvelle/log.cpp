/*
 * Turns log calls into coloured, time-stamped entries and hands them to the attached outputs.
 * write and exception escape outside text first, then write_record passes the record to each
 * Output, which filters, formats and writes it under its own lock. Level and outputs live in one
 * shared state that setup_logging fills; until then the output list is empty and records go
 * nowhere. The list itself has no lock, so it must not be replaced while other threads log.
 */
#include "orvelle/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "orvelle/errors.hpp"

namespace orvelle::log {

namespace {

struct LoggerState {
    std::atomic<int> level{static_cast<int>(Level::WARNING)};
    // Outputs are attached once at start-up, before other threads exist.
    std::vector<std::unique_ptr<Output>> outputs;
};

LoggerState& state() {
    // Built on first use, so logging also works from static initialisers in other source files.
    static LoggerState s;
    return s;
}

void write_record(Level level, std::string message, std::string_view file, std::string trace) {
    // Checked here as well because info_lines comes straight to this function.
    if (!enabled(level)) return;
    Record record{level, std::move(message), std::move(trace), file};
    for (auto& output : state().outputs) output->handle(record);
}

}  // namespace

// Keeps a message on one line and stops it from sending terminal commands: a newline becomes a
// backslash and "n", and byte 0x1b becomes the four characters \x1b. Backslashes already in the
// text are not doubled, so the result cannot be turned back unambiguously.
std::string escape_control_characters(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative, pass the test below 0x20 and
        // give a negative index into hex.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F: terminals that honour C1 controls read U+009B as an escape.
            unsigned char c1 = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[c1 >> 4];
            out += hex[c1 & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

const char* level_name(Level level) noexcept {
    switch (level) {
        case Level::DEBUG:
            return "DEBUG";
        case Level::INFO:
            return "INFO";
        case Level::WARNING:
            return "WARNING";
        case Level::ERROR:
            return "ERROR";
        case Level::CRITICAL:
            return "CRITICAL";
    }
    return "UNKNOWN";
}

// Debug records only: "/src/orvelle/server/mail/contacts.cpp" gives
// "[orvelle.server.mail.contacts] ". A path without the package directory gets no prefix.
std::string LogFormatter::module_prefix(Level level, std::string_view file) {
    if (level != Level::DEBUG) return {};
    // The package directory, not any path part that merely contains the name.
    constexpr std::string_view package = "orvelle/";
    // The last match is taken, so "/home/orvelle/src/orvelle/log.cpp" still starts at
    // "orvelle/log.cpp".
    auto at = file.rfind(package);
    if (at == std::string_view::npos) return {};
    std::string module(file.substr(at));
    auto slash = module.rfind('/');
    auto dot = module.rfind('.');
    // A dot before the last slash belongs to a directory name and is no file extension.
    if (dot != std::string::npos && dot > slash) module.erase(dot);
    for (char& c : module)
        if (c == '/') c = '.';
    return "[" + module + "] ";
}

std::string LogFormatter::format(const Record& record) const {
    std::string text = module_prefix(record.level, record.file) + record.message;
    if (!record.trace.empty()) {
        text += '\n';
        text += record.trace;
    }
    // INFO keeps these empty. The codes go around message and trace together, and the log file
    // gets them too, since setup_logging shares one formatter among its outputs.
    const char* before = "";
    const char* after = "";
    switch (record.level) {
        case Level::DEBUG:
            before = "\x1b[32m";
            after = "\x1b[0m";
            break;
        case Level::INFO:
            break;
        case Level::WARNING:
            before = "\x1b[33m";
            after = "\x1b[0m";
            break;
        case Level::ERROR:
            before = "\x1b[31m";
            after = "\x1b[0m";
            break;
        case Level::CRITICAL:
            before = "\x1b[31m\x1b[1m";
            after = "\x1b[0m";
            break;
    }
    std::time_t now = std::chrono::system_clock::to_time_t(clock_());
    std::tm local{};
    // localtime_r fills the caller's own struct, so several threads can format at once; localtime
    // would share one buffer.
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string entry;
    // The additions need at most 42 characters: 19 for the stamp, 2 spaces, 8 for "CRITICAL", 9
    // and 4 for the colour codes. 48 therefore avoids a second allocation.
    entry.reserve(text.size() + 48);
    entry += stamp;
    entry += ' ';
    entry += level_name(record.level);
    entry += ' ';
    entry += before;
    entry += text;
    entry += after;
    return entry;
}

Output::Output(std::FILE* stream, bool owns, std::shared_ptr<LogFilter> filter,
               std::shared_ptr<LogFormatter> formatter)
    : stream_(stream), owns_(owns), filter_(std::move(filter)), formatter_(std::move(formatter)) {}

Output::~Output() {
    // stdout and stderr are attached with owns_ false, so replacing the outputs does not close
    // them.
    if (owns_ && stream_) std::fclose(stream_);
}

void Output::handle(const Record& record) {
    // An output without a filter takes every record.
    if (filter_ && !filter_->filter(record)) return;
    std::string entry = formatter_->format(record);
    entry += '\n';
    // Formatting is done before the lock; only the write and flush are held together, so entries
    // from different threads do not mix within this output.
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(entry.data(), 1, entry.size(), stream_);
    std::fflush(stream_);
}

// The file is opened before anything is changed, so when this throws, the earlier outputs and
// level remain in force.
int setup_logging(bool debug, const std::string& log_file) {
    auto& s = state();
    Level level = debug ? Level::DEBUG : Level::WARNING;
    // A new log file is the user's alone (it holds account names and server replies); an
    // existing one keeps its mode.
    int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!file) {
        // Saved first, because close() may overwrite errno.
        int error = errno;
        if (fd >= 0) ::close(fd);
        throw OSError("Cannot open log file " + log_file + ": " + std::strerror(error));
    }
    auto formatter = std::make_shared<LogFormatter>();
    s.outputs.clear();
    // DEBUG and INFO go to stdout and the higher levels to stderr, so a record appears on one of
    // the two; the file output below has no filter and gets both groups.
    s.outputs.push_back(std::make_unique<Output>(
        stdout, false,
        std::make_shared<LogFilter>(std::initializer_list<Level>{Level::DEBUG, Level::INFO}),
        formatter));
    s.outputs.push_back(
        std::make_unique<Output>(stderr, false,
                                 std::make_shared<LogFilter>(std::initializer_list<Level>{
                                     Level::WARNING, Level::ERROR, Level::CRITICAL}),
                                 formatter));
    s.outputs.push_back(std::make_unique<Output>(file, true, nullptr, formatter));
    s.level.store(static_cast<int>(level));
    // Appears only with debug on, since otherwise the level just stored is WARNING.
    log::debug("Debug level set to: " + std::to_string(static_cast<int>(level)));
    return static_cast<int>(level);
}

void reset_for_tests(Level level, std::vector<std::unique_ptr<Output>> outputs) {
    auto& s = state();
    // The old outputs are destroyed here, which closes the files they own.
    s.outputs = std::move(outputs);
    s.level.store(static_cast<int>(level));
}

bool enabled(Level level) noexcept {
    // Relies on Level values rising with severity. Relaxed order is enough because only the number
    // itself is read and no other data depends on it.
    return static_cast<int>(level) >= state().level.load(std::memory_order_relaxed);
}

// Only the message is escaped. A trace passes through with its line breaks, so the caller must
// already have escaped outside text in it.
void write(Level level, std::string message, std::string_view file, std::string trace) {
    if (!enabled(level)) return;
    write_record(level, escape_control_characters(message), file, std::move(trace));
}

// Skips the escaping so that line breaks in the message survive; the caller must escape any
// outside values it puts in.
void info_lines(std::string message, std::source_location where) {
    write_record(Level::INFO, std::move(message), where.file_name(), {});
}

void exception(std::string message, const std::exception& error, std::source_location where) {
    // Avoids building a trace that would be dropped.
    if (!enabled(Level::ERROR)) return;
    // The trace's own lines stay lines; the error's text at its end is an outside value.
    std::string trace = error_trace(error);
    std::string_view what = error.what();
    // Only the tail that equals what() is escaped: a trace ending in "KeyError: a", a newline and
    // "b" keeps its own lines but ends in "a\nb" written out. The size test comes first because
    // the subtraction is unsigned and would wrap. Without a match the whole trace is escaped into
    // one line.
    if (trace.size() >= what.size() &&
        trace.compare(trace.size() - what.size(), what.size(), what) == 0)
        trace = trace.substr(0, trace.size() - what.size()) + escape_control_characters(what);
    else
        trace = escape_control_characters(trace);
    write(Level::ERROR, std::move(message), where.file_name(), std::move(trace));
}

}  // namespace orvelle::log
