/*
 * Repairs UID lists and FETCH responses that disagree with what was asked for. The functions share
 * no state: each takes its collection by value, changes or rebuilds it and hands it back, logging
 * what it altered. Both fix_missing_uids overloads run the same template and differ in how a UID
 * is added. A FETCH response goes through fix_email_uids first, which matches stale UIDs to
 * requested ones or throws, and then through keep_requested_uids, which removes what still matches
 * no request.
 */
#include "orvelle/server/mail/fixes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"

namespace orvelle::mail {

namespace {

// Fills up `uids` downwards from its lowest member until it holds `expected` entries. With
// expected 5 and UIDs 10 and 12, it adds 9, 8 and 7. An empty collection comes back as it is,
// since it gives no lowest UID to count down from.
template <class Collection, class Add>
Collection fix_missing(std::int64_t expected, Collection uids, Add add) {
    auto count = static_cast<std::int64_t>(uids.size());
    if (count == 0 || count >= expected) return uids;
    std::uint64_t lowest = *std::min_element(uids.begin(), uids.end());
    for (std::int64_t i = 1; i <= expected - count; ++i) {
        // Stops before the unsigned subtraction reaches 0 or wraps around: with lowest 3, only 2
        // and 1 can be added.
        if (static_cast<std::uint64_t>(i) >= lowest) break;
        add(uids, lowest - static_cast<std::uint64_t>(i));
    }
    return uids;
}

std::string text_of_map(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
    std::string out = "{";
    for (std::size_t i = 0; i < pairs.size(); ++i)
        out += fmt::format("{}{}: {}", i ? ", " : "", pairs[i].first, pairs[i].second);
    return out + "}";
}

}  // namespace

// Added UIDs go to the end in descending order, so a list sorted highest first stays sorted: 12,
// 10 with 4 expected becomes 12, 10, 9, 8.
std::vector<std::uint64_t> fix_missing_uids(std::int64_t expected_uid_count,
                                            std::vector<std::uint64_t> uids) {
    // Taken before the move below, after which `uids` can no longer be relied on for its size.
    std::size_t count = uids.size();
    auto fixed = fix_missing(expected_uid_count, std::move(uids),
                             [](auto& c, std::uint64_t uid) { c.push_back(uid); });
    if (count && static_cast<std::int64_t>(count) < expected_uid_count)
        log::warning(fmt::format("Corrected {} missing UIDs {} -> [{}]", count, expected_uid_count,
                                 fmt::join(fixed, ", ")));
    return fixed;
}

std::set<std::uint64_t> fix_missing_uids(std::int64_t expected_uid_count,
                                         std::set<std::uint64_t> uids) {
    std::size_t count = uids.size();
    auto fixed = fix_missing(expected_uid_count, std::move(uids),
                             [](auto& c, std::uint64_t uid) { c.insert(uid); });
    if (count && static_cast<std::int64_t>(count) < expected_uid_count)
        log::warning(fmt::format("Corrected {} missing UIDs {} -> {{{}}}", count,
                                 expected_uid_count, fmt::join(fixed, ", ")));
    return fixed;
}

imap::FetchResult fix_email_uids(const std::vector<std::uint64_t>& email_uids,
                                 imap::FetchResult emails) {
    std::vector<std::uint64_t> returned;
    returned.reserve(emails.size());
    for (const auto& [uid, items] : emails) returned.push_back(uid);
    std::set<std::uint64_t> returned_set(returned.begin(), returned.end());

    std::set<std::uint64_t> missing;
    for (std::uint64_t uid : email_uids)
        if (!returned_set.count(uid)) missing.insert(uid);
    // Surplus UIDs alone are no reason to rename; they stay in the result here.
    if (missing.empty()) return emails;

    std::string text = fmt::format(
        "Incorrect UIDs returned by server, requested {} but got {}, missing={{{}}} ([{}] - [{}])",
        email_uids.size(), returned.size(), fmt::join(missing, ", "), fmt::join(email_uids, ", "),
        fmt::join(returned, ", "));
    // Pairing by rank needs equal counts: if 7, 8 and 9 were requested and 3 and 9 came back,
    // nothing tells whether 3 stands for 7 or 8.
    if (email_uids.size() != returned.size()) throw ValueError(text);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;  // returned -> requested
    std::set<std::uint64_t> kept;
    for (std::uint64_t uid : email_uids) {
        if (returned_set.count(uid) && kept.insert(uid).second) pairs.emplace_back(uid, uid);
    }
    std::vector<std::uint64_t> left_requested, left_returned;
    for (std::uint64_t uid : email_uids)
        if (!kept.count(uid)) left_requested.push_back(uid);
    for (std::uint64_t uid : returned)
        if (!kept.count(uid)) left_returned.push_back(uid);
    // Sorting both leftovers pairs them by rank: requested 7, 8, 9 and returned 3, 4, 8 keep 8 and
    // give 3 -> 7 and 4 -> 9.
    std::sort(left_requested.begin(), left_requested.end());
    std::sort(left_returned.begin(), left_returned.end());
    // The leftovers can differ in length when a UID was requested twice, hence the shorter bound;
    // an unpaired returned UID keeps its own number below.
    for (std::size_t i = 0; i < std::min(left_requested.size(), left_returned.size()); ++i)
        pairs.emplace_back(left_returned[i], left_requested[i]);
    log::warning(fmt::format("Corrected broken server UIDs: {}", text_of_map(pairs)));

    std::map<std::uint64_t, std::uint64_t> rename(pairs.begin(), pairs.end());
    imap::FetchResult fixed;
    for (auto& [uid, items] : emails) {
        auto it = rename.find(uid);
        fixed.emplace(it == rename.end() ? uid : it->second, std::move(items));
    }
    return fixed;
}

imap::FetchResult keep_requested_uids(const std::vector<std::uint64_t>& email_uids,
                                      imap::FetchResult emails) {
    const std::set<std::uint64_t> requested(email_uids.begin(), email_uids.end());
    std::vector<std::uint64_t> dropped;
    for (auto it = emails.begin(); it != emails.end();) {
        if (requested.count(it->first)) {
            ++it;
        } else {
            // Recorded before the erase, which invalidates the iterator; erase then returns the
            // next one, so this branch doesn't increment.
            dropped.push_back(it->first);
            it = emails.erase(it);
        }
    }
    if (!dropped.empty() && log::enabled(log::Level::DEBUG))
        log::debug(fmt::format("Ignored FETCH responses for UIDs not asked for: [{}]",
                               fmt::join(dropped, ", ")));
    return emails;
}

}  // namespace orvelle::mail
