// Version order and manifest shape: what decides whether an update is offered at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvelle/platform/updater/errors.hpp"
#include "orvelle/platform/updater/manifest.hpp"
#include "orvelle/platform/updater/version.hpp"

namespace orvelle::updater {
namespace {

// Checks how version texts compare and which manifests parse_manifest takes or refuses with
// UpdateError. Versions are tested as ordered pairs, as equal spellings and as malformed texts.
// The manifest tests start from one complete document, GOOD, and the refusals replace or remove
// one member of it at a time, then look for a telling word in the error.
TEST(Version, OrdersReleasesAndPreReleases) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    // Numbers compare as numbers, so 0.9.0 comes before 0.10.0. For equal release numbers the
    // order is dev, a, b, rc, then the plain release. Release numbers outweigh the suffix, which
    // puts 1.0rc9 before 1.0.1dev. The last row holds a component at nine digits; ten are refused
    // in the malformed list below.
    const std::vector<Case> cases = {
        {"0.1.0", "0.2.0"},
        {"0.9.0", "0.10.0"},
        {"1.2.9", "1.10.0"},
        {"1.2", "1.2.1"},
        {"0.0.0dev", "0.0.0"},
        {"0.1.0dev", "0.1.0a1"},
        {"1.0a1", "1.0a2"},
        {"1.0a9", "1.0b1"},
        {"1.0b2", "1.0rc1"},
        {"1.0rc1", "1.0"},
        {"1.0rc9", "1.0.1dev"},
        {"1.0dev", "1.0dev1"},
        {"999999999.0", "999999999.1"},
    };
    // Both directions are compared, so that an order that answers true either way round would
    // fail.
    for (const auto& c : cases) {
        EXPECT_LT(parse_version(c.lower), parse_version(c.higher)) << c.lower << " < " << c.higher;
        EXPECT_GT(parse_version(c.higher), parse_version(c.lower)) << c.higher << " > " << c.lower;
    }
    // Missing release components count as zero, and so does a missing number after a suffix.
    EXPECT_EQ(parse_version("1.2"), parse_version("1.2.0"));
    EXPECT_EQ(parse_version("1.2.0.0"), parse_version("1.2"));
    EXPECT_EQ(parse_version("1.0a"), parse_version("1.0a0"));
}

TEST(Version, MalformedTextIsAnErrorNotAGuess) {
    for (const char* text :
         {"", "v1.0", "1.0 ", " 1.0", "1..0", "1.", ".1", "1.0-beta", "1.0beta", "1.0rc1x",
          "1.2.3.4.5", "1.0a1.2", "abc", "1.0dev-1", "1234567890.0", "1,0"}) {
        EXPECT_THROW(parse_version(text), UpdateError) << "'" << text << "'";
    }
}

// The base document for the tests below. Its "notes" member is not one that Manifest is checked
// for: a manifest with extra members must still parse.
const char* GOOD =
    R"({"app_name":"Orvelle","channel":"alpha","platform":"linux-x86_64","version":"0.2.0",)"
    R"("archive":"Orvelle-0.2.0.tar.zst","size":1234,)"
    R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","notes":"later field"})";

TEST(Manifest, ReadsEveryMember) {
    Manifest m = parse_manifest(GOOD);
    EXPECT_EQ(m.app_name, "Orvelle");
    EXPECT_EQ(m.channel, "alpha");
    EXPECT_EQ(m.platform, "linux-x86_64");
    EXPECT_EQ(m.version, "0.2.0");
    EXPECT_EQ(m.archive, "Orvelle-0.2.0.tar.zst");
    EXPECT_EQ(m.size, 1234u);
    EXPECT_EQ(m.sha256, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    // The smallest values also pass: a version of one component and a size of 1. The archive may
    // lie in subdirectories, as long as the path is relative and has no empty or ".." segment.
    EXPECT_EQ(parse_manifest(R"({"app_name":"A","channel":"c","platform":"p","version":"1",)"
                             R"("archive":"builds/2/A-1.tar.xz","size":1,"sha256":")" +
                             std::string(64, 'a') + "\"}")
                  .archive,
              "builds/2/A-1.tar.xz");
}

TEST(Manifest, RefusesBadShapes) {
    struct Case {
        const char* name;
        std::string key;
        std::string value;  // JSON text; empty removes the member
        const char* message;
    };
    // The last column is text that the error must contain, which shows that the intended check
    // refused the document. The upper-case sha256 has the right length of 64, so only its case can
    // be the reason.
    const std::vector<Case> cases = {
        {"missing name", "app_name", "", "app_name"},
        {"number as version", "version", "2", "version"},
        {"malformed version", "version", "\"2.0-final\"", "Malformed version"},
        {"absolute archive", "archive", "\"/etc/passwd\"", "unsafe archive path"},
        {"archive with ..", "archive", "\"../other/A.tar.zst\"", "unsafe archive path"},
        {"archive as URL", "archive", "\"https://elsewhere.example/A.tar.zst\"",
         "unsafe archive path"},
        {"archive with query", "archive", "\"A.tar.zst?x=1\"", "unsafe archive path"},
        {"empty segment", "archive", "\"a//b\"", "unsafe archive path"},
        {"zero size", "size", "0", "size"},
        {"negative size", "size", "-5", "size"},
        {"fractional size", "size", "1.5", "size"},
        {"size over the cap", "size", "3000000000", "size"},
        {"size as text", "size", "\"1234\"", "size"},
        {"short sha256", "sha256", "\"abcd\"", "sha256"},
        {"upper-case sha256", "sha256", "\"" + std::string(64, 'A') + "\"", "sha256"},
    };
    for (const auto& c : cases) {
        // Parsed anew for each row, so that one row's change does not carry over to the next.
        auto doc = nlohmann::json::parse(GOOD);
        if (c.value.empty()) {
            doc.erase(c.key);
        } else {
            // Parsing the value keeps its JSON type: 2 becomes a number, while "1234" in its own
            // quotes stays a string.
            doc[c.key] = nlohmann::json::parse(c.value);
        }
        try {
            parse_manifest(doc.dump());
            // Records the failure without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const UpdateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
    // Text that is not JSON must also end in UpdateError, not in the JSON library's own exception;
    // valid JSON that is not an object is refused alike.
    for (const char* text : {"", "[]", "\"Orvelle\"", "{", "null"}) {
        EXPECT_THROW(parse_manifest(text), UpdateError) << text;
    }
}

}  // namespace
}  // namespace orvelle::updater
