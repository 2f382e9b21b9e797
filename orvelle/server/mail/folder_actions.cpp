// Body parts and message actions of a folder. None of these takes the folder's lock or
// touches its UID list: the next sync picks up what they changed on the server.
#include <fmt/format.h>

#include <algorithm>

#include "orvelle/server/mail/fixes.hpp"
#include "orvelle/server/mail/folder.hpp"

namespace orvelle::mail {

std::map<std::uint64_t, DecodedPart> Folder::get_email_parts(const std::vector<std::uint64_t>& email_uids,
                                                             const std::string& part, int retry) {
    return get_email_parts(email_uids, part, {}, retry);
}

std::map<std::uint64_t, DecodedPart> Folder::get_email_parts(const std::vector<std::uint64_t>& email_uids,
                                                             const std::string& part,
                                                             const std::map<std::uint64_t, EmailHeaders>& known,
                                                             int retry) {
    log(log::Level::DEBUG, fmt::format("Fetching {} message parts ({})", email_uids.size(), part));
    const std::string key = "BODY[" + part + "]";
    const int max_attempts = account.max_attempts();
    imap::FetchResult response;
    std::vector<std::uint64_t> present;
    {
        // The part numbers of one text request run in parallel; on a session that has the
        // folder selected each fetch costs a millisecond or two, a SELECT elsewhere far more.
        auto connection = account.get_reading_connection(name);
        // Not the PEEK form: reading a message marks it read on the server.
        response = connection->fetch(email_uids, {key});
        present = without_gone_uids(*connection, email_uids, response);
    }
    response = keep_requested_uids(present, fix_email_uids(present, std::move(response)));
    log(log::Level::DEBUG, fmt::format("Fetched {} email parts ({})", response.size(), part));

    // The parts maps of all returned messages that the caller did not hand over with one
    // cache read (and at most one header FETCH), and their \Seen flags with one cache write.
    // That write adds the flag to the records as they stand then, not to these copies: a
    // star written in between stays.
    std::vector<std::uint64_t> unknown;
    for (const auto& entry : response)
        if (!known.count(entry.first)) unknown.push_back(entry.first);
    std::map<std::uint64_t, EmailHeaders> read;
    if (!unknown.empty())
        for (auto& record : get_email_headers(unknown)) read.emplace(record.uid, std::move(record));
    auto record_of = [&](std::uint64_t uid) -> const EmailHeaders* {
        if (auto it = known.find(uid); it != known.end()) return &it->second;
        if (auto it = read.find(uid); it != read.end()) return &it->second;
        return nullptr;
    };

    std::map<std::uint64_t, DecodedPart> out;
    std::vector<std::uint64_t> now_seen;
    std::vector<std::uint64_t> missing;
    for (const auto& [uid, items] : response) {
        const EmailHeaders* record = record_of(uid);
        const PartDescription* description = record ? record->parts.find(part) : nullptr;
        if (!description) {
            throw RuntimeError(fmt::format("MISSING PART: uid={} part={} parts={}", uid, part,
                                           record ? dump_json(to_json(record->parts)) : std::string("null")));
        }
        auto data = items.find(key);
        if (data == items.end()) {
            if (retry > max_attempts) throw RuntimeError(fmt::format("Missing data for UID/part {}/{}", uid, part));
            missing.push_back(uid);
            continue;
        }
        const BodyEncoding encoding = body_encoding(*description);
        DecodedPart decoded;
        decoded.data = decode_string(data->second.text, encoding, false);
        decoded.is_text = encoding.charset && !encoding.charset->empty();
        out.emplace(uid, std::move(decoded));
        // Nothing takes \Seen away from a cached record, so one read with it needs no write.
        const auto& flags = record->flags;
        if (std::find(flags.begin(), flags.end(), SEEN_FLAG) == flags.end()) now_seen.push_back(uid);
    }
    cache->add_flag(now_seen, SEEN_FLAG);
    if (!missing.empty()) {
        log::warning(fmt::format("Missing {} parts (part={}, retry={})", missing.size(), part, retry));
        for (auto& [uid, decoded] : get_email_parts(missing, part, known, retry + 1)) out.emplace(uid, std::move(decoded));
    }
    return out;
}

void Folder::append_email_message(const std::string& email_message) {
    auto connection = account.get_imap_connection();
    connection->append(name, email_message, {SEEN_FLAG});
}

void Folder::move_emails(const std::vector<std::uint64_t>& email_uids, const std::string& new_folder) {
    const std::string target = account.ensure_folder_exists(new_folder);
    log(log::Level::DEBUG, fmt::format("Moving {} ({}) emails to -> {}", email_uids.size(), format_uids(email_uids), target));
    // One UID MOVE where the server offers it: a repeat after a lost reply finds the UIDs
    // gone and moves nothing twice. Without it, a COPY whose reply was lost is not repeated
    // (see the wrapper), so the message stays in this folder rather than landing twice.
    const auto capabilities = account.get_capabilities();
    const bool can_move = std::find(capabilities.begin(), capabilities.end(), "MOVE") != capabilities.end();
    auto connection = get_connection();
    if (can_move) {
        connection->move(email_uids, target);
        return;
    }
    connection->copy(email_uids, target);
    connection->delete_messages(email_uids);
    connection->expunge(email_uids);
}

void Folder::copy_emails(const std::vector<std::uint64_t>& email_uids, const std::string& new_folder) {
    const std::string target = account.ensure_folder_exists(new_folder);
    log(log::Level::DEBUG,
        fmt::format("Copying {} ({}) emails to -> {}", email_uids.size(), format_uids(email_uids), target));
    auto connection = get_connection();
    connection->copy(email_uids, target);
}

void Folder::star_emails(const std::vector<std::uint64_t>& email_uids) {
    log(log::Level::DEBUG, fmt::format("Starring {} ({}) emails", email_uids.size(), format_uids(email_uids)));
    {
        auto connection = get_connection();
        connection->add_flags(email_uids, {FLAGGED_FLAG});
    }
    cache->add_flag(email_uids, FLAGGED_FLAG);
}

void Folder::unstar_emails(const std::vector<std::uint64_t>& email_uids) {
    log(log::Level::DEBUG, fmt::format("Unstarring {} ({}) emails", email_uids.size(), format_uids(email_uids)));
    {
        auto connection = get_connection();
        connection->remove_flags(email_uids, {FLAGGED_FLAG});
    }
    cache->remove_flag(email_uids, FLAGGED_FLAG);
}

}  // namespace orvelle::mail
