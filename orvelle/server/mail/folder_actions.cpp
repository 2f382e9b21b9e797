// Body parts and message actions of a folder. None of these takes the folder's lock or
// touches its UID list: the next sync picks up what they changed on the server.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "orvelle/server/mail/fixes.hpp"
#include "orvelle/server/mail/folder.hpp"
#include "orvelle/server/mail/threading.hpp"

namespace orvelle::mail {

std::map<std::uint64_t, DecodedPart> Folder::get_email_parts(
    const std::vector<std::uint64_t>& email_uids, const std::string& part, int retry) {
    return get_email_parts(email_uids, part, {}, retry);
}

std::map<std::uint64_t, DecodedPart> Folder::get_email_parts(
    const std::vector<std::uint64_t>& email_uids, const std::string& part,
    const std::map<std::uint64_t, EmailHeaders>& known, int retry) {
    return std::move(get_email_parts({{part, email_uids}}, known, retry)[part]);
}

std::map<std::string, std::map<std::uint64_t, DecodedPart>> Folder::get_email_parts(
    const std::vector<std::pair<std::string, std::vector<std::uint64_t>>>& part_uids,
    const std::map<std::uint64_t, EmailHeaders>& known, int retry) {
    if (part_uids.empty()) return {};
    const int max_attempts = account.max_attempts();
    // Each message's part numbers are read by one FETCH: the request's messages are grouped
    // by the set of part numbers they want, and each group is one FETCH naming all of them.
    // Reading a message that is not yet read makes the server mark it, and a second FETCH
    // of another part of a message just marked costs the server nearly as much again (on a
    // large maildir, the FETCHes of a batch of ten took half the time grouped so).
    struct Group {
        std::vector<std::size_t> parts;  // indexes into part_uids, ascending
        std::vector<std::uint64_t> uids;
    };
    std::vector<Group> groups;
    {
        std::map<std::uint64_t, std::vector<std::size_t>> parts_of;
        for (std::size_t i = 0; i < part_uids.size(); ++i)
            for (auto uid : part_uids[i].second) {
                auto& parts = parts_of[uid];
                if (parts.empty() || parts.back() != i) parts.push_back(i);
            }
        std::map<std::vector<std::size_t>, std::vector<std::uint64_t>> by_parts;
        for (const auto& [uid, parts] : parts_of) by_parts[parts].push_back(uid);
        for (auto& [parts, uids] : by_parts) groups.push_back({parts, std::move(uids)});
    }
    auto fetch_group = [this, &part_uids](ImapConnectionHandle& connection, const Group& group) {
        std::vector<std::string> keys;
        std::string names;
        for (auto i : group.parts) {
            keys.push_back("BODY[" + part_uids[i].first + "]");
            names += (names.empty() ? "" : ", ") + part_uids[i].first;
        }
        log(log::Level::DEBUG,
            fmt::format("Fetching {} message parts ({})", group.uids.size(), names));
        // Not the PEEK form: reading a message marks it read on the server.
        imap::FetchResult response = connection->fetch(group.uids, keys);
        // No NOOP runs before the FETCH, so the session may not know yet of messages that
        // another session expunged: the server answers those with a NIL body (and reports
        // the expunge after). They count as unanswered; the UID SEARCH that tells gone from
        // misnumbered then runs after the expunge was reported.
        imap::FetchResult nil_bodies;
        for (auto it = response.begin(); it != response.end();) {
            const bool nil = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
                auto data = it->second.find(key);
                return data != it->second.end() && data->second.is_nil();
            });
            if (nil) {
                nil_bodies.emplace(it->first, std::move(it->second));
                it = response.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<std::uint64_t> present = without_gone_uids(*connection, group.uids, response);
        for (auto uid : present)
            if (auto nil = nil_bodies.find(uid); nil != nil_bodies.end())
                response.emplace(uid, std::move(nil->second));
        response = keep_requested_uids(present, fix_email_uids(present, std::move(response)));
        log(log::Level::DEBUG, fmt::format("Fetched {} email parts ({})", response.size(), names));
        return response;
    };
    // Each lane borrows one session that has the folder selected (on such a session a FETCH
    // costs a millisecond or two, a SELECT elsewhere far more) and reads groups from the
    // shared list until none is left. The groups run in parallel only on as many lanes as
    // there are such sessions free: a lane that would only wait for a busy session costs a
    // thread and a hand-over per group.
    std::vector<imap::FetchResult> responses(groups.size());
    std::atomic<std::size_t> next_group{0};
    auto run_lane = [&] {
        auto connection = account.get_reading_connection(name);
        for (std::size_t i = next_group++; i < groups.size(); i = next_group++)
            responses[i] = fetch_group(connection, groups[i]);
    };
    const std::size_t lanes =
        std::clamp<std::size_t>(account.free_reading_sessions(name), 1, groups.size());
    if (lanes == 1) {
        run_lane();
    } else {
        std::vector<std::tuple<>> arguments(lanes);
        execute_threaded(run_lane, arguments);
    }

    // The parts maps of all returned messages that the caller did not hand over with one
    // cache read (and at most one header FETCH), and their \Seen flags with one cache write.
    // That write adds the flag to the records as they stand then, not to these copies: a
    // star written in between stays.
    std::vector<std::uint64_t> unknown;
    for (const auto& response : responses)
        for (const auto& entry : response)
            if (!known.count(entry.first)) unknown.push_back(entry.first);
    std::sort(unknown.begin(), unknown.end());
    unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
    std::map<std::uint64_t, EmailHeaders> read;
    if (!unknown.empty())
        for (auto& record : get_email_parts_and_flags(unknown))
            read.emplace(record.uid, std::move(record));
    auto record_of = [&](std::uint64_t uid) -> const EmailHeaders* {
        if (auto it = known.find(uid); it != known.end()) return &it->second;
        if (auto it = read.find(uid); it != read.end()) return &it->second;
        return nullptr;
    };

    std::map<std::string, std::map<std::uint64_t, DecodedPart>> out;
    std::set<std::uint64_t> now_seen;
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> missing;
    for (std::size_t i = 0; i < part_uids.size(); ++i) {
        const std::string& part = part_uids[i].first;
        const std::string key = "BODY[" + part + "]";
        auto& decoded_part = out[part];
        std::vector<std::uint64_t> part_missing;
        auto read_part = [&](std::uint64_t uid, const imap::FetchItems& items) {
            const EmailHeaders* record = record_of(uid);
            const PartDescription* description = record ? record->parts.find(part) : nullptr;
            if (!description) {
                throw RuntimeError(
                    fmt::format("MISSING PART: uid={} part={} parts={}", uid, part,
                                record ? dump_json(to_json(record->parts)) : std::string("null")));
            }
            auto data = items.find(key);
            if (data == items.end()) {
                if (retry > max_attempts)
                    throw RuntimeError(fmt::format("Missing data for UID/part {}/{}", uid, part));
                part_missing.push_back(uid);
                return;
            }
            const BodyEncoding encoding = body_encoding(*description);
            DecodedPart decoded;
            decoded.data = decode_string(data->second.text, encoding, false);
            decoded.is_text = encoding.charset && !encoding.charset->empty();
            decoded_part.emplace(uid, std::move(decoded));
            // Nothing takes \Seen away from a cached record, so one read with it needs no write.
            const auto& flags = record->flags;
            if (std::find(flags.begin(), flags.end(), SEEN_FLAG) == flags.end())
                now_seen.insert(uid);
        };
        for (std::size_t g = 0; g < groups.size(); ++g)
            if (std::binary_search(groups[g].parts.begin(), groups[g].parts.end(), i))
                for (const auto& [uid, items] : responses[g]) read_part(uid, items);
        if (!part_missing.empty()) {
            log::warning(fmt::format("Missing {} parts (part={}, retry={})", part_missing.size(),
                                     part, retry));
            missing.emplace_back(part, std::move(part_missing));
        }
    }
    cache->add_flag(std::vector<std::uint64_t>(now_seen.begin(), now_seen.end()), SEEN_FLAG);
    if (!missing.empty()) {
        for (auto& [part, decoded] : get_email_parts(missing, known, retry + 1))
            for (auto& [uid, data] : decoded) out[part].emplace(uid, std::move(data));
    }
    return out;
}

void Folder::append_email_message(const std::string& email_message) {
    auto connection = account.get_imap_connection();
    connection->append(name, email_message, {SEEN_FLAG});
}

void Folder::move_emails(const std::vector<std::uint64_t>& email_uids,
                         const std::string& new_folder) {
    const std::string target = account.ensure_folder_exists(new_folder);
    log(log::Level::DEBUG, fmt::format("Moving {} ({}) emails to -> {}", email_uids.size(),
                                       format_uids(email_uids), target));
    // One UID MOVE where the server offers it: a repeat after a lost reply finds the UIDs
    // gone and moves nothing twice. Without it, a COPY whose reply was lost is not repeated
    // (see the wrapper), so the message stays in this folder rather than landing twice.
    const auto capabilities = account.get_capabilities();
    const bool can_move =
        std::find(capabilities.begin(), capabilities.end(), "MOVE") != capabilities.end();
    auto connection = get_connection();
    if (can_move) {
        connection->move(email_uids, target);
        return;
    }
    connection->copy(email_uids, target);
    connection->delete_messages(email_uids);
    connection->expunge(email_uids);
}

void Folder::copy_emails(const std::vector<std::uint64_t>& email_uids,
                         const std::string& new_folder) {
    const std::string target = account.ensure_folder_exists(new_folder);
    log(log::Level::DEBUG, fmt::format("Copying {} ({}) emails to -> {}", email_uids.size(),
                                       format_uids(email_uids), target));
    auto connection = get_connection();
    connection->copy(email_uids, target);
}

void Folder::star_emails(const std::vector<std::uint64_t>& email_uids) {
    log(log::Level::DEBUG,
        fmt::format("Starring {} ({}) emails", email_uids.size(), format_uids(email_uids)));
    {
        auto connection = get_connection();
        connection->add_flags(email_uids, {FLAGGED_FLAG});
    }
    cache->add_flag(email_uids, FLAGGED_FLAG);
}

void Folder::unstar_emails(const std::vector<std::uint64_t>& email_uids) {
    log(log::Level::DEBUG,
        fmt::format("Unstarring {} ({}) emails", email_uids.size(), format_uids(email_uids)));
    {
        auto connection = get_connection();
        connection->remove_flags(email_uids, {FLAGGED_FLAG});
    }
    cache->remove_flag(email_uids, FLAGGED_FLAG);
}

}  // namespace orvelle::mail
