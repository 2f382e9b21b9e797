/*
 * Checks how log records become text and which output each one reaches. The formatter tests build
 * a Record by hand and compare the returned string, so no stream is involved. The routing test
 * installs three outputs over temporary files, logs through the free functions and reads the files
 * back. That installation replaces state shared by the whole process, which is why the test ends
 * with another reset.
 */
#include <gtest/gtest.h>

#include <regex>

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"

using namespace orvelle;
using namespace orvelle::log;

namespace {

const char* SOURCE = "/src/project/orvelle/server/app.cpp";

// Cuts after the second space, so the changing time drops out: "2030-01-02T03:04:05 INFO a b"
// gives "a b". Later spaces stay. With fewer than two spaces, npos + 1 wraps to 0 and the whole
// entry comes back.
std::string body_of(const std::string& entry) {
    // "{date}T{time} {LEVEL} {text}"
    auto first = entry.find(' ');
    auto second = entry.find(' ', first + 1);
    return entry.substr(second + 1);
}

std::string read_all(std::FILE* f) {
    // C requires a flush or a reposition between writing and reading the same stream.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

}  // namespace

TEST(LogFormatter, ColoursAndPrefixPerLevel) {
    // The module prefix is expected on the DEBUG row whose path has an orvelle directory. The
    // orvellex row shows that a directory merely starting with that name does not count. CRITICAL
    // opens two escape codes but closes with one reset.
    struct Row {
        Level level;
        const char* file;
        std::string expected_body;
    } rows[] = {
        {Level::DEBUG, SOURCE, "\x1b[32m[orvelle.server.app] hello\x1b[0m"},
        {Level::DEBUG, "/usr/include/httplib.h", "\x1b[32mhello\x1b[0m"},
        {Level::DEBUG, "/home/x/orvellex/tool.cpp", "\x1b[32mhello\x1b[0m"},
        {Level::INFO, SOURCE, "hello"},
        {Level::WARNING, SOURCE, "\x1b[33mhello\x1b[0m"},
        {Level::ERROR, SOURCE, "\x1b[31mhello\x1b[0m"},
        {Level::CRITICAL, SOURCE, "\x1b[31m\x1b[1mhello\x1b[0m"},
    };
    LogFormatter formatter;
    for (const auto& row : rows) {
        std::string entry = formatter.format(Record{row.level, "hello", "", row.file});
        SCOPED_TRACE(std::string(level_name(row.level)) + " " + row.file);
        EXPECT_EQ(body_of(entry), row.expected_body);
        // The surrounding spaces make the level match as a field of its own.
        EXPECT_NE(entry.find(std::string(" ") + level_name(row.level) + " "), std::string::npos);
    }
}

TEST(LogFormatter, TimeIsLocalIsoSecondsThenLevel) {
    LogFormatter formatter;
    std::string entry = formatter.format(Record{Level::INFO, "m", "", SOURCE});
    // regex_match must cover the whole entry, so a colour code or a trailing newline would fail
    // here too.
    EXPECT_TRUE(std::regex_match(entry, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2} INFO m)")))
        << entry;
}

TEST(LogFormatter, TraceStaysInsideTheColour) {
    LogFormatter formatter;
    std::string entry =
        formatter.format(Record{Level::ERROR, "Exception in server thread!: boom", "line 1\nline 2", SOURCE});
    // The reset comes after the last trace line, so message and trace share one colour span.
    EXPECT_EQ(body_of(entry), "\x1b[31mException in server thread!: boom\nline 1\nline 2\x1b[0m");
}

TEST(LogFilter, RoutesLevelsToTheirStreams) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::FILE* file = std::tmpfile();
    auto formatter = std::make_shared<LogFormatter>();

    for (Level threshold : {Level::DEBUG, Level::WARNING}) {
        SCOPED_TRACE(level_name(threshold));
        std::rewind(out), std::rewind(err), std::rewind(file);
        // Both passes reuse the same files. Without truncation, "d-line" from the DEBUG pass would
        // still be found in the WARNING pass. The rewind makes new text start at offset 0.
        ftruncate(fileno(out), 0), ftruncate(fileno(err), 0), ftruncate(fileno(file), 0);
        std::vector<std::unique_ptr<Output>> fresh;
        fresh.push_back(std::make_unique<Output>(
            out, false, std::make_shared<LogFilter>(std::initializer_list<Level>{Level::DEBUG, Level::INFO}),
            formatter));
        fresh.push_back(std::make_unique<Output>(
            err, false,
            std::make_shared<LogFilter>(
                std::initializer_list<Level>{Level::WARNING, Level::ERROR, Level::CRITICAL}),
            formatter));
        // With a null filter, this output is expected to get every level that passes the
        // threshold.
        fresh.push_back(std::make_unique<Output>(file, false, nullptr, formatter));
        reset_for_tests(threshold, std::move(fresh));

        log::debug("d-line");
        log::info("i-line");
        log::warning("w-line");
        log::error("e-line");
        log::critical("c-line");

        std::string o = read_all(out), e = read_all(err), f = read_all(file);
        bool debug_on = threshold == Level::DEBUG;
        EXPECT_EQ(o.find("d-line") != std::string::npos, debug_on);
        EXPECT_EQ(o.find("i-line") != std::string::npos, debug_on);
        for (const char* w : {"w-line", "e-line", "c-line"}) {
            EXPECT_EQ(o.find(w), std::string::npos) << w;
            EXPECT_NE(e.find(w), std::string::npos) << w;
            EXPECT_NE(f.find(w), std::string::npos) << w;
        }
        EXPECT_EQ(e.find("d-line"), std::string::npos);
        EXPECT_EQ(e.find("i-line"), std::string::npos);
        EXPECT_EQ(f.find("d-line") != std::string::npos, debug_on);
    }
    // Drops the outputs over the temporary files, so later tests do not write to them.
    reset_for_tests(Level::WARNING, {});
}

TEST(LogFormatter, ErrorTraceNamesKindMessageAndPlace) {
    try {
        // Caught as std::exception, yet the trace must still name the concrete kind and the source
        // file of this throw.
        throw ValueError("bad value");
    } catch (const std::exception& e) {
        std::string trace = error_trace(e);
        EXPECT_NE(trace.find("ValueError: bad value"), std::string::npos) << trace;
        EXPECT_NE(trace.find("test_log.cpp"), std::string::npos) << trace;
    }
}
