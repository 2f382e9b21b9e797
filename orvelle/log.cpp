#include "orvelle/log.hpp"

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
    static LoggerState s;
    return s;
}

}  // namespace

const char* level_name(Level level) noexcept {
    switch (level) {
        case Level::DEBUG: return "DEBUG";
        case Level::INFO: return "INFO";
        case Level::WARNING: return "WARNING";
        case Level::ERROR: return "ERROR";
        case Level::CRITICAL: return "CRITICAL";
    }
    return "UNKNOWN";
}

std::string LogFormatter::module_prefix(Level level, std::string_view file) {
    if (level != Level::DEBUG) return {};
    // The package directory, not any path part that merely contains the name.
    constexpr std::string_view package = "orvelle/";
    auto at = file.rfind(package);
    if (at == std::string_view::npos) return {};
    std::string module(file.substr(at));
    auto slash = module.rfind('/');
    auto dot = module.rfind('.');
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
    const char* before = "";
    const char* after = "";
    switch (record.level) {
        case Level::DEBUG: before = "\x1b[32m"; after = "\x1b[0m"; break;
        case Level::INFO: break;
        case Level::WARNING: before = "\x1b[33m"; after = "\x1b[0m"; break;
        case Level::ERROR: before = "\x1b[31m"; after = "\x1b[0m"; break;
        case Level::CRITICAL: before = "\x1b[31m\x1b[1m"; after = "\x1b[0m"; break;
    }
    std::time_t now = std::chrono::system_clock::to_time_t(clock_());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string entry;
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
    if (owns_ && stream_) std::fclose(stream_);
}

void Output::handle(const Record& record) {
    if (filter_ && !filter_->filter(record)) return;
    std::string entry = formatter_->format(record);
    entry += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(entry.data(), 1, entry.size(), stream_);
    std::fflush(stream_);
}

int setup_logging(bool debug, const std::string& log_file) {
    auto& s = state();
    Level level = debug ? Level::DEBUG : Level::WARNING;
    std::FILE* file = std::fopen(log_file.c_str(), "a");
    if (!file) throw OSError("Cannot open log file " + log_file + ": " + std::strerror(errno));
    auto formatter = std::make_shared<LogFormatter>();
    s.outputs.clear();
    s.outputs.push_back(std::make_unique<Output>(
        stdout, false, std::make_shared<LogFilter>(std::initializer_list<Level>{Level::DEBUG, Level::INFO}),
        formatter));
    s.outputs.push_back(std::make_unique<Output>(
        stderr, false,
        std::make_shared<LogFilter>(
            std::initializer_list<Level>{Level::WARNING, Level::ERROR, Level::CRITICAL}),
        formatter));
    s.outputs.push_back(std::make_unique<Output>(file, true, nullptr, formatter));
    s.level.store(static_cast<int>(level));
    log::debug("Debug level set to: " + std::to_string(static_cast<int>(level)));
    return static_cast<int>(level);
}

void reset_for_tests(Level level, std::vector<std::unique_ptr<Output>> outputs) {
    auto& s = state();
    s.outputs = std::move(outputs);
    s.level.store(static_cast<int>(level));
}

bool enabled(Level level) noexcept {
    return static_cast<int>(level) >= state().level.load(std::memory_order_relaxed);
}

void write(Level level, std::string message, std::string_view file, std::string trace) {
    if (!enabled(level)) return;
    Record record{level, std::move(message), std::move(trace), file};
    for (auto& output : state().outputs) output->handle(record);
}

void exception(std::string message, const std::exception& error, std::source_location where) {
    if (!enabled(Level::ERROR)) return;
    write(Level::ERROR, std::move(message), where.file_name(), error_trace(error));
}

}  // namespace orvelle::log
