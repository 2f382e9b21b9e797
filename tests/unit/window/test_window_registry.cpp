/*
 * Checks the saved window geometry and the window calls that work without a real window. The
 * settings tests point the cache file path in the shared environment at a fresh directory, then
 * read or write through the window functions and compare values, file text and logged warnings.
 * The registry tests switch the application flag off to see calls refused, and check the address
 * built for a window.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvelle/log.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/window.hpp"
#include "support/log_capture.hpp"

using namespace orvelle;
namespace fs = std::filesystem;

namespace {

using CapturedLog = testkit::LogCapture;

// Gives each test its own directory with no cache file in it. The unique name keeps parallel runs
// apart, and TearDown removes whatever the test wrote.
class WindowSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("orvelle-win-" + constants::uuid4());
        fs::create_directories(dir);
        constants::mutable_env().WINDOW_CACHE_FILE = (dir / "window_position.json").string();
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& text) {
        // Opening truncates the file, so each call replaces the previous text. The temporary
        // stream closes at the end of the statement, before anything reads the file.
        std::ofstream(constants::env().WINDOW_CACHE_FILE, std::ios::binary) << text;
    }
    fs::path dir;
};

}  // namespace

TEST_F(WindowSettingsTest, DefaultsWithoutFile) {
    auto s = window::get_window_settings();
    EXPECT_EQ(s.width, 1400);
    EXPECT_EQ(s.height, 800);
    EXPECT_EQ(s.x, 0);
    EXPECT_EQ(s.y, 0);
}

TEST_F(WindowSettingsTest, ReadsCurrentAndOlderKeys) {
    // Keys absent from the file take their defaults, so a lone WINDOW_WIDTH of 1000 gives 1000 by
    // 800. WINDOW_LEFT earns a warning but leaves x at 0, while an unknown key such as "other" is
    // passed over silently. Text that is not JSON gives one warning and all defaults.
    struct Row {
        std::string file;
        int width, height, x, y;
        int warnings;
    } rows[] = {
        {R"({"width": 900, "height": 700, "x": 5, "y": 6})", 900, 700, 5, 6, 0},
        {R"({"WINDOW_WIDTH": 1000})", 1000, 800, 0, 0, 1},
        {R"({"WINDOW_LEFT": 50, "WINDOW_HEIGHT": 600})", 1400, 600, 0, 0, 2},
        {R"({"other": 1, "y": 9})", 1400, 800, 0, 9, 0},
        {"not json", 1400, 800, 0, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        write(row.file);
        // Created anew for each row, so the count below covers that row alone.
        CapturedLog captured;
        auto s = window::get_window_settings();
        EXPECT_EQ(s.width, row.width);
        EXPECT_EQ(s.height, row.height);
        EXPECT_EQ(s.x, row.x);
        EXPECT_EQ(s.y, row.y);
        std::string text = captured.text();
        size_t count = 0;
        // Searching again from one past each hit finds every occurrence; the WINDOW_LEFT row must
        // give 2.
        for (size_t at = text.find("WARNING"); at != std::string::npos;
             at = text.find("WARNING", at + 1))
            ++count;
        EXPECT_EQ(count, static_cast<size_t>(row.warnings)) << text;
        if (row.file.find("WINDOW_WIDTH") != std::string::npos)
            EXPECT_NE(text.find("Updated old window setting: WINDOW_width -> width"),
                      std::string::npos);
    }
}

TEST_F(WindowSettingsTest, WritesOneLineInKeyOrderAndReadsBack) {
    window::set_window_settings(1200, 700, 10, 20);
    std::ifstream in(constants::env().WINDOW_CACHE_FILE, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The exact comparison also rules out a trailing newline.
    EXPECT_EQ(text, R"({"width": 1200, "height": 700, "x": 10, "y": 20})");
    auto s = window::get_window_settings();
    EXPECT_EQ(s.width, 1200);
    EXPECT_EQ(s.y, 20);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
}

TEST(WindowRegistry, ServerModeRefusesAndUnknownIdsWarn) {
    // The flag is shared by the process and set to true at the end. EXPECT checks do not leave the
    // test when they fail, so that line is still reached.
    constants::mutable_env().IS_APP = false;
    CapturedLog captured;
    EXPECT_FALSE(window::create_window("/").has_value());
    // Unknown ids must end in a warning, not an exception.
    window::destroy_window("nope");
    window::minimize_window("nope");
    window::maximize_window("nope");
    window::reload_main_window();  // does nothing in server mode
    // Unlike the calls above, this one has to return a window, so having none is an error.
    EXPECT_THROW(window::get_main_window(), std::exception);
    std::string text = captured.text();
    for (const char* line :
         {"Cannot open window in server mode!", "Tried to destroy non-existant window: nope",
          "Tried to minimize non-existant window: nope",
          "Tried to maximize non-existant window: nope"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    constants::mutable_env().IS_APP = true;
}

TEST(WindowRegistry, AddressCarriesPortEndpointAndId) {
    // The endpoint brings its own leading slash, and the id follows as a query parameter.
    EXPECT_EQ(window::window_url(4420, "/send/abc", "ID"),
              "http://localhost:4420/send/abc?window_id=ID");
}
