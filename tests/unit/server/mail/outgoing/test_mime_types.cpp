// The extension table behind attachment types: the system file over the built-in one.
#include <gtest/gtest.h>

#include <sstream>

#include "orvelle/platform/mime/mime_types.hpp"

namespace orvelle::mime {
namespace {

// The table is passed in, so the rows do not depend on the machine. Its keys are lower case, so
// "REPORT.PDF" matches only if the extension is folded first.
TEST(MimeTypes, GuessesByTheLastExtensionOfTheBaseName) {
    const MimeTypeTable table = {
        {"pdf", "application/pdf"}, {"gz", "application/gzip"}, {"txt", "text/plain"}};
    struct Row {
        const char* name;
        std::optional<std::string> type;
    };
    // Only the part after the last slash counts, then the part after its last dot:
    // "archive.tar.gz" gives gz, and the txt in "/home/u/dir.txt/report.Pdf" is ignored.
    // "trailing." leaves an empty extension, which has no type.
    const Row rows[] = {
        {"report.pdf", "application/pdf"},
        {"REPORT.PDF", "application/pdf"},
        {"/home/u/dir.txt/report.Pdf", "application/pdf"},
        {"archive.tar.gz", "application/gzip"},
        {"notes", std::nullopt},
        {".txt", std::nullopt},  // a hidden file, not an extension
        {"dir.pdf/notes", std::nullopt},
        {"trailing.", std::nullopt},
        {"x.unknown", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(guess_type(row.name, table), row.type) << row.name;
}

TEST(MimeTypes, SystemFileOverBuiltInTable) {
    // CST2 is looked up below as cst2, so keys are stored in lower case. "not-a-type" has no
    // slash, and its extension must stay out of the table.
    std::istringstream file(
        "# comment line\n"
        "application/x-custom\t\tcst CST2  # trailing comment\n"
        "text/x-override  pdf\n"
        "not-a-type ext\n"
        "\n");
    const auto parsed = parse_mime_types(file);
    EXPECT_EQ(parsed.at("cst"), "application/x-custom");
    EXPECT_EQ(parsed.at("cst2"), "application/x-custom");
    EXPECT_EQ(parsed.at("pdf"), "text/x-override");
    EXPECT_FALSE(parsed.count("ext"));
    EXPECT_FALSE(parsed.count("comment"));

    // A file that cannot be opened yields the built-in table, not an empty one or an exception.
    const auto fallback = load_mime_types("/nonexistent/mime.types");
    EXPECT_EQ(fallback, builtin_mime_types());
    for (const char* name :
         {"a.pdf", "a.png", "a.jpg", "a.docx", "a.zip", "a.txt", "a.html", "a.csv"})
        EXPECT_TRUE(guess_type(name, fallback).has_value()) << name;
    // The process table answers the common types whether or not the system has the file.
    EXPECT_EQ(guess_type("x.pdf"), "application/pdf");
    EXPECT_EQ(guess_type("x.PNG"), "image/png");
}

}  // namespace
}  // namespace orvelle::mime
