/*
 * Tests how log entries are formatted, sent to outputs by level and escaped. The formatter tests
 * call LogFormatter directly and compare what body_of leaves once the time and level are cut off.
 * The tests of routing and of forged lines install Outputs over temporary files with
 * reset_for_tests, log through the free functions and read the files back with read_all. Those
 * tests finish by giving the logger an empty output list, so that later tests do not write to
 * their files.
 */
#include <gtest/gtest.h>

#include <regex>

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"

using namespace orvelle;
using namespace orvelle::log;

namespace {

// The module name orvelle.server.app expected below comes from this path, from its orvelle
// directory onwards and without the extension.
const char* SOURCE = "/src/project/orvelle/server/app.cpp";

// Cuts only at the first two spaces, so spaces and line breaks inside the message or trace are
// kept.
std::string body_of(const std::string& entry) {
    // "{date}T{time} {LEVEL} {text}"
    auto first = entry.find(' ');
    auto second = entry.find(' ', first + 1);
    return entry.substr(second + 1);
}

// Flushes first so that buffered writes are seen, and leaves the position at the end of the file.
std::string read_all(std::FILE* f) {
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
    // Only DEBUG rows can carry a module prefix, and only for a path with a directory named
    // exactly orvelle: httplib.h has none and orvellex merely begins the same way. INFO has no
    // colour codes, and CRITICAL adds bold to the red of ERROR.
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
        // body_of has thrown the level away, so it is checked here on the whole entry.
        EXPECT_NE(entry.find(std::string(" ") + level_name(row.level) + " "), std::string::npos);
    }
}

TEST(LogFormatter, TimeIsLocalIsoSecondsThenLevel) {
    LogFormatter formatter;
    std::string entry = formatter.format(Record{Level::INFO, "m", "", SOURCE});
    // regex_match has to cover the whole entry, so fractions of a second, a zone suffix or a
    // trailing newline would fail the test.
    EXPECT_TRUE(
        std::regex_match(entry, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2} INFO m)")))
        << entry;
}

TEST(LogFormatter, TraceStaysInsideTheColour) {
    LogFormatter formatter;
    std::string entry = formatter.format(
        Record{Level::ERROR, "Exception in server thread!: boom", "line 1\nline 2", SOURCE});
    // The reset code is expected once, after the last line of the trace, so the continuation lines
    // keep the colour of their entry.
    EXPECT_EQ(body_of(entry), "\x1b[31mException in server thread!: boom\nline 1\nline 2\x1b[0m");
}

TEST(LogFilter, RoutesLevelsToTheirStreams) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::FILE* file = std::tmpfile();
    auto formatter = std::make_shared<LogFormatter>();

    for (Level threshold : {Level::DEBUG, Level::WARNING}) {
        SCOPED_TRACE(level_name(threshold));
        // ftruncate does not move the file position. Without the rewind, the second round would
        // write at the old offset and leave a gap of zero bytes before its text.
        std::rewind(out), std::rewind(err), std::rewind(file);
        ftruncate(fileno(out), 0), ftruncate(fileno(err), 0), ftruncate(fileno(file), 0);
        std::vector<std::unique_ptr<Output>> fresh;
        fresh.push_back(std::make_unique<Output>(
            out, false,
            std::make_shared<LogFilter>(std::initializer_list<Level>{Level::DEBUG, Level::INFO}),
            formatter));
        fresh.push_back(
            std::make_unique<Output>(err, false,
                                     std::make_shared<LogFilter>(std::initializer_list<Level>{
                                         Level::WARNING, Level::ERROR, Level::CRITICAL}),
                                     formatter));
        // This output has no filter, so it shows what the threshold alone lets through.
        fresh.push_back(std::make_unique<Output>(file, false, nullptr, formatter));
        reset_for_tests(threshold, std::move(fresh));

        log::debug("d-line");
        log::info("i-line");
        log::warning("w-line");
        log::error("e-line");
        log::critical("c-line");

        std::string o = read_all(out), e = read_all(err), f = read_all(file);
        // In the WARNING round the threshold drops debug and info lines although the first
        // output's filter accepts them, so they are expected only in the DEBUG round.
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
    reset_for_tests(Level::WARNING, {});
}

TEST(LogFormatter, ErrorTraceNamesKindMessageAndPlace) {
    try {
        throw ValueError("bad value");
    } catch (const std::exception& e) {
        std::string trace = error_trace(e);
        EXPECT_NE(trace.find("ValueError: bad value"), std::string::npos) << trace;
        // The trace must name the file of the throw above, so renaming this source file means
        // changing this check.
        EXPECT_NE(trace.find("test_log.cpp"), std::string::npos) << trace;
    }
}

TEST(LogEscaping, OutsideTextCannotForgeALineOrSendTerminalCodes) {
    // The nul row gives its length because a C string would end at the zero byte. The C1 row
    // splits its literal because "\x9b31" would be read as one long hex escape. Its bytes c2 9b
    // are U+009B, which is escaped, while c2 a0 is U+00A0, just past the control range, and stays.
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    } rows[] = {
        {"line feed", "https://x.example/\n2026-12-15T20:30:00 CRITICAL forged",
         "https://x.example/\\n2026-12-15T20:30:00 CRITICAL forged"},
        {"carriage return", "a\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb"},
        {"escape", "\x1b[2J", "\\x1b[2J"},
        {"nul and delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"C1 control in UTF-8",
         "a\xc2\x9b"
         "31m",
         "a\\u009b31m"},
        {"ordinary UTF-8 stays", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xc2\xa0",
         "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xc2\xa0"},
        {"backslash stays", "C:\\path", "C:\\path"},
    };
    for (const auto& row : rows) EXPECT_EQ(escape_control_characters(row.in), row.out) << row.name;
}

TEST(LogEscaping, EveryMessageAndErrorTextIsEscapedOnlyTheBannerKeepsItsLines) {
    std::FILE* file = std::tmpfile();
    std::vector<std::unique_ptr<Output>> outputs;
    outputs.push_back(
        std::make_unique<Output>(file, false, nullptr, std::make_shared<LogFormatter>()));
    reset_for_tests(Level::DEBUG, std::move(outputs));

    // The text after the line feed imitates a complete entry; if the line feed were written raw,
    // it would start a line of its own.
    log::critical("Failed to open browser link: x\n2026-12-15T20:30:00 CRITICAL forged!");
    try {
        throw ValueError("bad\nvalue");
    } catch (const std::exception& e) {
        log::exception("Unexpected exception in view: bad\nvalue", e);
    }
    // The line breaks of this call are expected to survive, unlike those of the two calls before
    // it.
    log::info_lines("\n#\n# Booting Orvelle 1.0\n#");
    std::string text = read_all(file);
    reset_for_tests(Level::WARNING, {});

    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // Every line either starts an entry or continues the trace or the banner: none of them
    // starts with the forged timestamp.
    for (const auto& line : lines) EXPECT_NE(line.rfind("2026-12-15T20:30:00", 0), 0u) << line;
    // The forged text is still logged, but behind a written-out \n on the line of the real entry.
    EXPECT_NE(text.find("link: x\\n2026-12-15T20:30:00 CRITICAL forged!"), std::string::npos)
        << text;
    EXPECT_NE(text.find("ValueError: bad\\nvalue"), std::string::npos) << text;
    EXPECT_NE(text.find("Traceback (most recent call last):\n  File "), std::string::npos) << text;
    // The banner begins with a line feed, so its entry breaks right after the level.
    EXPECT_NE(text.find(" INFO \n#\n# Booting Orvelle 1.0\n#\n"), std::string::npos) << text;
}
