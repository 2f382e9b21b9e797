// Repairs for servers that answer with wrong UIDs for a while after messages were moved:
// a UID SEARCH that leaves out some of the newest UIDs, and a UID FETCH that reports stale
// UIDs for the right messages.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "orvelle/platform/imap/value.hpp"

namespace orvelle::mail {

// When a sync found fewer new UIDs than the front end expects, the missing ones are taken to
// lie just below the lowest UID found (messages that arrive together get consecutive UIDs).
// They are added lowest-1, lowest-2, ...; values that would be 0 or below are left out, since
// IMAP has no such UIDs.
std::vector<std::uint64_t> fix_missing_uids(std::int64_t expected_uid_count,
                                            std::vector<std::uint64_t> uids);
std::set<std::uint64_t> fix_missing_uids(std::int64_t expected_uid_count,
                                         std::set<std::uint64_t> uids);

// Renames the messages of a FETCH response whose UIDs differ from the requested ones: UIDs
// that were requested and returned keep their messages, the other returned UIDs are paired
// with the missing requested ones in ascending order. Throws ValueError when a requested UID
// is missing and the counts differ.
imap::FetchResult fix_email_uids(const std::vector<std::uint64_t>& email_uids,
                                 imap::FetchResult emails);

// Drops the messages of a FETCH response that were not asked for. While a UID FETCH runs, a
// server may report flag changes made by other sessions (our own texts requests among them)
// as untagged FETCH responses that carry a UID; such a message has none of the items asked
// for and is no answer to the request. Run after fix_email_uids, so that a stale UID that
// the repair renamed is kept; a requested message that lacks an item still fails its caller.
imap::FetchResult keep_requested_uids(const std::vector<std::uint64_t>& email_uids,
                                      imap::FetchResult emails);

}  // namespace orvelle::mail
