// orvelle-pack BUNDLE_DIR ARCHIVE: writes the update archive of a bundle directory with the
// same code that reads it back, and prints the archive's size and SHA-256 for the manifest.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "orvelle/platform/updater/archive.hpp"
#include "orvelle/platform/updater/fetch.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BUNDLE_DIR ARCHIVE\n", argv[0]);
        return 2;
    }
    try {
        orvelle::updater::create_archive(argv[1], argv[2]);
        std::printf("%ju %s\n", static_cast<std::uintmax_t>(std::filesystem::file_size(argv[2])),
                    orvelle::updater::sha256_file(argv[2]).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvelle-pack: %s\n", e.what());
        return 1;
    }
    return 0;
}
