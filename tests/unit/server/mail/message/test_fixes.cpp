// Repairs for wrong server UIDs.
#include <gtest/gtest.h>

#include "orvelle/server/mail/fixes.hpp"
#include "unit/server/mail/message/support.hpp"

namespace orvelle::mail {
namespace {

using testing::LogCapture;
using Uids = std::vector<std::uint64_t>;

imap::FetchResult response(const Uids& uids) {
    // The stored number is the UID times 100, so UID 3 carries SEQ 300 and keeps it when the entry
    // moves to another key.
    imap::FetchResult out;
    // Each message remembers the UID it was fetched under, to follow it through renames.
    for (auto uid : uids) out[uid]["SEQ"] = imap::Value::num(uid * 100);
    return out;
}

TEST(FixEmailUids, Cases) {
    struct Case {
        const char* name;
        Uids requested, returned;
        // corrected UID -> the UID the server reported for that message
        std::map<std::uint64_t, std::uint64_t> result;
        std::vector<std::string> warnings;
    };
    // Requested UIDs that did not come back are paired with returned UIDs nobody asked for, both
    // in ascending order. For a request of 7, 8, 9 and an answer of 7, 3, 4, the missing 8 and 9
    // meet the unknown 3 and 4, so 3 becomes 8 and 4 becomes 9. The warning lists the matching UID
    // first and then the renamed ones; when nothing is renamed there is no warning.
    const std::vector<Case> cases = {
        {"all present", {7, 8, 9}, {9, 7, 8}, {{7, 7}, {8, 8}, {9, 9}}, {}},
        {"stale UIDs paired in ascending order",
         {7, 8, 9},
         {7, 3, 4},
         {{7, 7}, {8, 3}, {9, 4}},
         {"Corrected broken server UIDs: {7: 7, 3: 8, 4: 9}"}},
        {"order of the request does not matter",
         {9, 8, 7},
         {4, 3, 7},
         {{7, 7}, {8, 3}, {9, 4}},
         {"Corrected broken server UIDs: {7: 7, 3: 8, 4: 9}"}},
        {"extra messages stay when nothing is missing",
         {10, 11, 12},
         {10, 11, 12, 20, 21},
         {{10, 10}, {11, 11}, {12, 12}, {20, 20}, {21, 21}},
         {}},
        {"all renamed",
         {1, 2},
         {5, 6},
         {{1, 5}, {2, 6}},
         {"Corrected broken server UIDs: {5: 1, 6: 2}"}},
    };
    for (const auto& c : cases) {
        LogCapture logs(log::Level::WARNING);
        auto fixed = fix_email_uids(c.requested, response(c.returned));
        std::map<std::uint64_t, std::uint64_t> got;
        // Dividing by 100 recovers the UID the message was fetched under: key 8 with SEQ 300 gives
        // 3.
        for (const auto& [uid, items] : fixed) got[uid] = items.at("SEQ").number / 100;
        EXPECT_EQ(got, c.result) << c.name;
        EXPECT_EQ(logs.messages("WARNING"), c.warnings) << c.name;
    }
}

// UID 6 is missing and no unknown UID came back that could stand in for it, so no pairing is
// possible and the call throws. A differing count alone is no error: the table above accepts five
// messages for three requested, since none is missing.
TEST(FixEmailUids, CountMismatchWithMissingUidsRaises) {
    try {
        fix_email_uids({5, 6}, response({5}));
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(
            e.what(),
            "Incorrect UIDs returned by server, requested 2 but got 1, missing={6} ([5, 6] - [5])");
    }
}

TEST(FixMissingUids, Cases) {
    struct Case {
        const char* name;
        std::int64_t expected;
        Uids uids, result;
        std::vector<std::string> warnings;
    };
    // New UIDs count down from the lowest one given until the expected number is reached, and gaps
    // inside the list are not filled: {50, 48} with 4 expected adds 47 and 46, not 49. Counting
    // stops at 1, so {3} with 5 expected ends with three UIDs. An empty list stays empty, as there
    // is no lowest UID to start from. In the warning the first number is how many UIDs were given
    // and the second how many were expected.
    const std::vector<Case> cases = {
        {"infers below the lowest",
         3,
         {42},
         {42, 41, 40},
         {"Corrected 1 missing UIDs 3 -> [42, 41, 40]"}},
        {"descending list",
         4,
         {50, 48},
         {50, 48, 47, 46},
         {"Corrected 2 missing UIDs 4 -> [50, 48, 47, 46]"}},
        {"empty collection", 3, {}, {}, {}},
        {"enough UIDs", 3, {1, 2, 3}, {1, 2, 3}, {}},
        {"more than expected", 2, {1, 2, 3}, {1, 2, 3}, {}},
        {"no UID 0 or below", 5, {3}, {3, 2, 1}, {"Corrected 1 missing UIDs 5 -> [3, 2, 1]"}},
    };
    for (const auto& c : cases) {
        LogCapture logs(log::Level::WARNING);
        EXPECT_EQ(fix_missing_uids(c.expected, c.uids), c.result) << c.name;
        EXPECT_EQ(logs.messages("WARNING"), c.warnings) << c.name;
    }
    LogCapture logs(log::Level::WARNING);
    // The set form follows the same rule, but its result and its warning are in ascending order,
    // and the warning uses braces instead of brackets.
    EXPECT_EQ(fix_missing_uids(3, std::set<std::uint64_t>{42}),
              (std::set<std::uint64_t>{40, 41, 42}));
    EXPECT_EQ(logs.messages("WARNING"),
              std::vector<std::string>{"Corrected 1 missing UIDs 3 -> {40, 41, 42}"});
}

}  // namespace
}  // namespace orvelle::mail
