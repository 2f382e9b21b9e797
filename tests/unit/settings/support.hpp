// Shared fixtures of the settings tests: a throw-away app directory with its own settings
// file and an encrypted-file secret store, and a capture of the logger's output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "orvelle/log.hpp"
#include "orvelle/secrets.hpp"
#include "orvelle/settings/atomic_file.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/store.hpp"
#include "support/log_capture.hpp"

namespace orvelle::testing {

inline std::filesystem::path make_temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvelle-settings-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Everything the logger writes, at every level, while the capture lives.
using testkit::LogCapture;

// A private app directory: settings.json in it, passwords in an encrypted file store.
class AppDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        auto& env = constants::mutable_env();
        env.APP_DIR = dir_.string();
        env.SETTINGS_FILE = (dir_ / "settings.json").string();
        settings::reset_settings_for_tests();
        secrets::use_store(
            keyring::open_file_keyring(dir_ / "secrets", settings::write_file_atomically));
    }
    void TearDown() override {
        settings::reset_settings_for_tests();
        std::filesystem::remove_all(dir_);
    }

    std::filesystem::path settings_file() const { return dir_ / "settings.json"; }

    std::filesystem::path dir_;
};

}  // namespace orvelle::testing
