/*
 * Pins how a suggested name becomes a file name on disk. The first test treats download_file_name
 * as a plain mapping from a name and a counter to text; the second lets write_download save into a
 * temporary directory and looks at where the bytes land. The second leans on the byte limit and
 * counter suffix pinned by the first, because two of its names are the same.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvelle/server/views/email_api.hpp"

using orvelle::views::download_file_name;
using orvelle::views::write_download;

TEST(DownloadName, SafeForTheFilesystemWithTheExtensionKept) {
    const std::string long_stem(300, 'a');
    const std::string euro = "\xe2\x82\xac";  // three bytes
    std::string euros;
    for (int i = 0; i < 100; ++i) euros += euro;
    struct Row {
        const char* name;
        std::string in;
        int n;
        std::string out;
    } rows[] = {
        {"plain", "report.pdf", 0, "report.pdf"},
        {"second copy", "report.pdf", 1, "report-1.pdf"},
        {"no extension", "README", 2, "README-2"},
        {"CR/LF dropped", "inv\r\noice.pdf", 0, "invoice.pdf"},
        {"escape and tab dropped", "\x1b[31mred\t.txt", 0, "[31mred.txt"},
        {"directories dropped", "../../.bashrc", 0, ".bashrc"},
        {"300 bytes cut to 255", long_stem + ".pdf", 0, std::string(251, 'a') + ".pdf"},
        {"cut leaves room for the counter", long_stem + ".pdf", 12,
         std::string(248, 'a') + "-12.pdf"},
        {"cut never splits a character", euros + ".txt", 0,
         [&] {
             std::string s;
             for (int i = 0; i < 83; ++i) s += euro;  // 249 bytes; a 84th would pass 251
             return s + ".txt";
         }()},
        {"an overlong extension is not kept whole", "x." + long_stem, 0,
         ("x." + long_stem).substr(0, 255)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string got = download_file_name(row.in, row.n);
        EXPECT_EQ(got, row.out);
        // The limit counts bytes, not characters: the row of euro signs comes to 83 * 3 + 4 = 253.
        EXPECT_LE(got.size(), 255u);
    }
}

TEST(DownloadName, HostileNamesAreSavedInsideDownloads) {
    auto dir = std::filesystem::temp_directory_path() /
               ("orvelle-downloads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The long name comes twice so that the second save meets the first one's file. The first
    // takes 251 n's plus ".txt"; the second gives up two more for the counter, 249 + 6 = 255
    // bytes.
    for (const std::string& name : {std::string("a\r\nb.txt"), std::string(300, 'n') + ".txt",
                                    std::string(300, 'n') + ".txt"}) {
        std::string path = write_download(dir.string(), name, "data");
        EXPECT_EQ(std::filesystem::path(path).parent_path(), dir);
        std::ifstream in(path);
        std::string content;
        in >> content;
        EXPECT_EQ(content, "data");
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "ab.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / (std::string(249, 'n') + "-1.txt")));
    std::filesystem::remove_all(dir);
}
