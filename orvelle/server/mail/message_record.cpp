#include "orvelle/server/mail/message_record.hpp"

#include <fmt/format.h>

#include <set>

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/imap/envelope.hpp"
#include "orvelle/platform/mime/charset.hpp"
#include "orvelle/server/mail/message_excerpt.hpp"

namespace orvelle::mail {

namespace {

using imap::Value;

template <class Map>
const Value& item(const Map& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end()) throw KeyError(fmt::format("'{}'", key));
    return it->second;
}

std::uint64_t number_item(const imap::FetchItems& data, const char* key) {
    const Value& v = item(data, key);
    if (!v.is_number()) throw TypeError(fmt::format("FETCH item {} is not a number", key));
    return v.number;
}

// A subject or display name; one that cannot be decoded is kept as written, so that one
// broken message does not stop its folder from loading.
std::string decode_header_or_keep(const std::optional<std::string>& value) {
    try {
        return decode_header(value);
    } catch (const std::exception& e) {
        std::string raw = mime::utf8_replace(*value);
        log::warning(fmt::format("Could not decode header, kept as written: {} (value={})", e.what(),
                                 bytes_repr(*value)));
        return raw;
    }
}

ContactTuple contact_tuple(const imap::Address& address) {
    std::optional<std::string> name;
    if (address.name && !address.name->empty()) name = decode_header_or_keep(address.name);
    return {std::move(name), format_address(address)};
}

// Placeholders that servers put into an ENVELOPE for an address they could not read.
bool is_placeholder(const imap::Address& address) {
    return address.mailbox == "MISSING_MAILBOX" || address.host == "MISSING_DOMAIN" ||
           address.host == "SYNTAX_ERROR" || address.host == ".MISSING-HOST-NAME.";
}

References split_references(const std::map<std::string, std::string>& headers) {
    auto it = headers.find("References");
    if (it == headers.end()) return std::monostate{};
    const std::string& value = it->second;
    if (value.empty()) return std::string();
    std::vector<std::string> ids;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (i < value.size()) {
        while (i < value.size() && space(value[i])) ++i;
        std::size_t start = i;
        while (i < value.size() && !space(value[i])) ++i;
        if (i > start) ids.emplace_back(value, start, i - start);
    }
    // Some mailers join the ids with commas and no blanks.
    if (ids.size() == 1 && ids[0].find(">,<") != std::string::npos) {
        std::string joined = std::move(ids[0]);
        ids.clear();
        std::size_t start = 0;
        while (true) {
            std::size_t comma = joined.find(',', start);
            ids.push_back(joined.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return ids;
}

Json contacts_json(const std::vector<ContactTuple>& contacts) {
    Json out = Json::array();
    for (const auto& [name, email] : contacts) out.push_back(Json::array({name ? Json(*name) : Json(nullptr), email}));
    return out;
}

std::vector<ContactTuple> contacts_from_json(const Json& json) {
    std::vector<ContactTuple> out;
    for (const Json& pair : json) {
        std::optional<std::string> name;
        if (!pair.at(0).is_null()) name = pair.at(0).get<std::string>();
        out.emplace_back(std::move(name), pair.at(1).get<std::string>());
    }
    return out;
}

}  // namespace

std::string format_address(const imap::Address& address) {
    std::string mailbox = address.mailbox && !address.mailbox->empty() ? mime::utf8_replace(*address.mailbox) : "";
    std::string host = address.host && !address.host->empty() ? mime::utf8_replace(*address.host) : "";
    if (host.empty()) return mailbox;
    if (mailbox.empty()) return host;
    return mailbox + "@" + host;
}

ContactTuple make_contact_tuple(const imap::Address& address) {
    std::optional<std::string> name;
    if (address.name && !address.name->empty()) name = decode_header(address.name);
    return {std::move(name), format_address(address)};
}

std::vector<ContactTuple> make_contacts(const std::vector<imap::Address>& addresses) {
    std::vector<ContactTuple> out;
    out.reserve(addresses.size());
    for (const auto& address : addresses) out.push_back(make_contact_tuple(address));
    return out;
}

std::string format_iso_date(const imap::DateTime& d) {
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute, d.second);
    if (d.utc_offset_minutes) {
        int offset = *d.utc_offset_minutes;
        char sign = offset < 0 ? '-' : '+';
        if (offset < 0) offset = -offset;
        out += fmt::format("{}{:02}:{:02}", sign, offset / 60, offset % 60);
    }
    return out;
}

EmailHeaders make_email_headers(std::string_view account_name, const FolderNames& folder, std::uint64_t uid,
                                const imap::FetchItems& data, const PartsMap& parts,
                                std::vector<ContactTuple>* harvest) {
    const Value& block = item(data, HEADER_FIELDS_KEY);
    std::map<std::string, std::string> headers;
    try {
        headers = extract_headers(block.has_text() ? std::string_view(block.text) : std::string_view{});
    } catch (const std::exception& e) {
        log::warning(fmt::format("Could not decode header, kept as written: {} (value={})", e.what(),
                                 bytes_repr(block.text)));
        headers = extract_headers_as_written(block.text);
    }

    EmailHeaders record;
    record.uid = uid;
    record.seq = number_item(data, "SEQ");
    const Value& flags = item(data, "FLAGS");
    for (const Value& flag : flags.list)
        if (flag.has_text()) record.flags.push_back(flag.text);
    record.size = number_item(data, "RFC822.SIZE");

    std::optional<BodyEncoding> description;
    if (const PartDescription* part = parts.find("1")) {
        description = body_encoding(*part);
    } else if (const PartDescription* nested = parts.find("1.1")) {
        description = body_encoding(*nested);
    } else if (auto cte = headers.find("Content-Transfer-Encoding"); cte != headers.end() && !cte->second.empty()) {
        description = BodyEncoding{cte->second, std::nullopt};
    }
    if (description) record.content_encoding = description->encoding;
    const Value& body = item(data, BODY_START_KEY);
    record.excerpt = extract_excerpt(body.has_text() ? std::string_view(body.text) : std::string_view{}, description);
    record.parts = parts;
    record.account_name = account_name;
    record.server_folder_name = folder.server_name;
    record.folder_name = folder.alias_name;

    imap::Envelope envelope = imap::decode_envelope(item(data, "ENVELOPE"));
    if (envelope.date) record.date = format_iso_date(*envelope.date);
    record.subject = envelope.subject ? decode_header_or_keep(envelope.subject) : "";

    std::set<ContactTuple> seen;
    auto convert = [&](const std::vector<imap::Address>& addresses) {
        std::vector<ContactTuple> out;
        out.reserve(addresses.size());
        for (const imap::Address& address : addresses) {
            out.push_back(contact_tuple(address));
            if (harvest && !is_placeholder(address) && seen.insert(out.back()).second)
                harvest->push_back(out.back());
        }
        return out;
    };
    record.from = convert(envelope.from);
    record.to = convert(envelope.to);
    record.send = convert(envelope.sender);
    record.cc = convert(envelope.cc);
    record.bcc = convert(envelope.bcc);
    record.reply_to = convert(envelope.reply_to);
    record.in_reply_to = envelope.in_reply_to;
    record.message_id = envelope.message_id;
    record.references = split_references(headers);
    return record;
}

Json to_json(const EmailHeaders& r) {
    Json out = Json::object();
    out["uid"] = r.uid;
    out["seq"] = r.seq;
    out["flags"] = r.flags;
    out["size"] = r.size;
    out["excerpt"] = optional_json(r.excerpt);
    out["content_encoding"] = optional_json(r.content_encoding);
    out["parts"] = to_json(r.parts);
    out["account_name"] = r.account_name;
    out["server_folder_name"] = r.server_folder_name;
    out["folder_name"] = r.folder_name;
    out["date"] = optional_json(r.date);
    out["subject"] = r.subject;
    out["from"] = contacts_json(r.from);
    out["to"] = contacts_json(r.to);
    out["send"] = contacts_json(r.send);
    out["cc"] = contacts_json(r.cc);
    out["bcc"] = contacts_json(r.bcc);
    out["reply_to"] = contacts_json(r.reply_to);
    out["in_reply_to"] = optional_json(r.in_reply_to);
    out["message_id"] = optional_json(r.message_id);
    if (std::holds_alternative<std::monostate>(r.references)) {
        out["references"] = nullptr;
    } else if (auto* text = std::get_if<std::string>(&r.references)) {
        out["references"] = *text;
    } else {
        out["references"] = std::get<std::vector<std::string>>(r.references);
    }
    return out;
}

EmailHeaders email_headers_from_json(const Json& j) {
    EmailHeaders r;
    r.uid = j.at("uid").get<std::uint64_t>();
    r.seq = j.at("seq").get<std::uint64_t>();
    r.flags = j.at("flags").get<std::vector<std::string>>();
    r.size = j.at("size").get<std::uint64_t>();
    r.excerpt = optional_string(j, "excerpt");
    r.content_encoding = optional_string(j, "content_encoding");
    r.parts = parts_map_from_json(j.at("parts"));
    r.account_name = j.at("account_name").get<std::string>();
    r.server_folder_name = j.at("server_folder_name").get<std::string>();
    r.folder_name = j.at("folder_name").get<std::string>();
    r.date = optional_string(j, "date");
    r.subject = j.at("subject").get<std::string>();
    r.from = contacts_from_json(j.at("from"));
    r.to = contacts_from_json(j.at("to"));
    r.send = contacts_from_json(j.at("send"));
    r.cc = contacts_from_json(j.at("cc"));
    r.bcc = contacts_from_json(j.at("bcc"));
    r.reply_to = contacts_from_json(j.at("reply_to"));
    r.in_reply_to = optional_string(j, "in_reply_to");
    r.message_id = optional_string(j, "message_id");
    const Json& refs = j.at("references");
    if (refs.is_string()) {
        r.references = refs.get<std::string>();
    } else if (refs.is_array()) {
        r.references = refs.get<std::vector<std::string>>();
    }
    return r;
}

}  // namespace orvelle::mail
