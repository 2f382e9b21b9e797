#include "orvelle/server/mail/message_record.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <set>

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/imap/envelope.hpp"
#include "orvelle/platform/mime/charset.hpp"
#include "orvelle/server/mail/message_excerpt.hpp"

namespace orvelle::mail {

namespace {

using imap::Value;

// Starts loading what `value` points to (its text or its items) into the cache: a record's
// items are chains of loads through memory the parser filled earlier, and loads started
// side by side wait for memory together instead of one after the other.
inline void prefetch(const Value& value) {
    __builtin_prefetch(value.is_list() ? static_cast<const void*>(value.list.data())
                                       : static_cast<const void*>(value.text.data()));
}

// The items a record reads, found in one walk over the FETCH items instead of a look-up
// each; a missing one raises KeyError where it is read, as a look-up there would.
class RecordItems {
  public:
    enum Name { HEADER_BLOCK, SEQ, FLAGS, SIZE, BODY, ENVELOPE, STRUCTURE, COUNT };

    explicit RecordItems(const imap::FetchItems& data) {
        // What each item points to, and the text of a key too long to be held in its entry,
        // start loading before any of them is read.
        for (const auto& [key, value] : data) {
            __builtin_prefetch(key.data());
            prefetch(value);
        }
        for (const auto& [key, value] : data)
            for (int name = 0; name < COUNT; ++name)
                if (key == KEYS[name]) {
                    items_[name] = &value;
                    break;
                }
    }

    const Value* find(Name name) const { return items_[name]; }

    const Value& at(Name name) const {
        if (!items_[name]) throw KeyError(fmt::format("'{}'", KEYS[name]));
        return *items_[name];
    }

    std::uint64_t number(Name name) const {
        const Value& v = at(name);
        if (!v.is_number())
            throw TypeError(fmt::format("FETCH item {} is not a number", KEYS[name]));
        return v.number;
    }

  private:
    static constexpr std::string_view KEYS[COUNT] = {HEADER_FIELDS_KEY, "SEQ",          "FLAGS",
                                                     "RFC822.SIZE",     BODY_START_KEY, "ENVELOPE",
                                                     "BODYSTRUCTURE"};
    const Value* items_[COUNT] = {};
};

// A subject or display name; one that cannot be decoded is kept as written, so that one
// broken message does not stop its folder from loading. `kept` is set when that happened.
std::string decode_header_or_keep(std::string_view value, bool* kept = nullptr) {
    std::string out;
    auto failure = decode_header_into(value, out);
    if (!failure) return out;
    if (kept) *kept = true;
    if (log::enabled(log::Level::WARNING))
        log::warning(fmt::format("Could not decode header, kept as written: {} (value={})",
                                 failure->message, bytes_repr(value)));
    return mime::utf8_replace(value);
}

// Text as UTF-8, invalid sequences replaced, appended to `out`.
void append_utf8(std::string& out, std::string_view text) {
    if (mime::is_valid_utf8(text)) {
        out.append(text);
    } else {
        out += mime::utf8_replace(text);
    }
}

std::string address_text(std::optional<std::string_view> mailbox,
                         std::optional<std::string_view> host) {
    std::string_view m = mailbox.value_or(std::string_view{}),
                     h = host.value_or(std::string_view{});
    std::string out;
    out.reserve(m.size() + 1 + h.size());
    append_utf8(out, m);
    if (!m.empty() && !h.empty()) out += '@';
    append_utf8(out, h);
    return out;
}

// Placeholders that servers put into an ENVELOPE for an address they could not read.
bool is_placeholder(std::optional<std::string_view> mailbox, std::optional<std::string_view> host) {
    return mailbox == "MISSING_MAILBOX" || host == "MISSING_DOMAIN" || host == "SYNTAX_ERROR" ||
           host == ".MISSING-HOST-NAME.";
}

References split_references(const std::optional<std::string>& references) {
    if (!references) return std::monostate{};
    const std::string& value = *references;
    if (value.empty()) return std::string();
    std::vector<std::string> ids;
    std::size_t i = 0;
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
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

// The two fields of the header block that a record reads.
struct BlockFields {
    std::optional<std::string> references;
    std::optional<std::string> transfer_encoding;

    void set(std::string_view name, std::string value) {
        if (name == "References") {
            references = std::move(value);
        } else if (name == "Content-Transfer-Encoding") {
            transfer_encoding = std::move(value);
        }
    }
};

// The fields with their encoded words decoded, or, when one of them cannot be, as written.
BlockFields read_block(const Value& block) {
    BlockFields fields;
    std::optional<mime::DecodeFailure> failure;
    read_header_fields(block.has_text() ? std::string_view(block.text) : std::string_view{},
                       [&](std::string_view name, std::string_view value) {
                           if (failure) return;
                           std::string decoded;
                           failure = decode_header_into(value, decoded);
                           fields.set(name, std::move(decoded));
                       });
    if (!failure) return fields;
    if (log::enabled(log::Level::WARNING))
        log::warning(fmt::format("Could not decode header, kept as written: {} (value={})",
                                 failure->message, bytes_repr(block.text)));
    fields = {};
    read_header_fields(block.text, [&](std::string_view name, std::string_view value) {
        fields.set(name, std::string(value));
    });
    return fields;
}

Json contacts_json(const std::vector<ContactTuple>& contacts) {
    Json out = Json::array();
    for (const auto& [name, email] : contacts)
        out.push_back(Json::array({name ? Json(*name) : Json(nullptr), email}));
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
    auto view = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    return address_text(view(address.mailbox), view(address.host));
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
    int offset = d.utc_offset_minutes.value_or(0);
    if (offset < 0) offset = -offset;
    auto fits = [](int value, int below) { return value >= 0 && value < below; };
    if (!fits(d.year, 10000) || !fits(d.month, 100) || !fits(d.day, 100) || !fits(d.hour, 100) ||
        !fits(d.minute, 100) || !fits(d.second, 100) || !fits(offset / 60, 100)) {
        std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day,
                                      d.hour, d.minute, d.second);
        if (d.utc_offset_minutes)
            out += fmt::format("{}{:02}:{:02}", *d.utc_offset_minutes < 0 ? '-' : '+', offset / 60,
                               offset % 60);
        return out;
    }
    // Every field in range, as for any date the parser reads: written two digits at a time.
    static constexpr std::array<char, 200> PAIRS = [] {
        std::array<char, 200> pairs{};
        for (int i = 0; i < 100; ++i) {
            pairs[2 * i] = static_cast<char>('0' + i / 10);
            pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
        return pairs;
    }();
    char text[25];
    char* o = text;
    auto put = [&](int value) {  // 0 to 99
        std::memcpy(o, &PAIRS[2 * static_cast<std::size_t>(value)], 2);
        o += 2;
    };
    put(d.year / 100), put(d.year % 100), *o++ = '-', put(d.month), *o++ = '-', put(d.day),
                                          *o++ = 'T';
    put(d.hour), *o++ = ':', put(d.minute), *o++ = ':', put(d.second);
    if (d.utc_offset_minutes) {
        *o++ = *d.utc_offset_minutes < 0 ? '-' : '+';
        put(offset / 60), *o++ = ':', put(offset % 60);
    }
    return std::string(text, o);
}

namespace {

EmailHeaders make_record(std::string_view account_name, const FolderNames& folder,
                         std::uint64_t uid, const RecordItems& items, PartsMap parts,
                         std::vector<ContactTuple>* harvest) {
    BlockFields fields = read_block(items.at(RecordItems::HEADER_BLOCK));

    EmailHeaders record;
    record.uid = uid;
    record.seq = items.number(RecordItems::SEQ);
    const Value& flags = items.at(RecordItems::FLAGS);
    record.flags.reserve(flags.list.size());
    for (const Value& flag : flags.list)
        if (flag.has_text()) record.flags.push_back(flag.text);
    record.size = items.number(RecordItems::SIZE);

    std::optional<BodyEncoding> description;
    if (const PartDescription* part = parts.find("1")) {
        description = body_encoding(*part);
    } else if (const PartDescription* nested = parts.find("1.1")) {
        description = body_encoding(*nested);
    } else if (fields.transfer_encoding && !fields.transfer_encoding->empty()) {
        description = BodyEncoding{*fields.transfer_encoding, std::nullopt};
    }
    // The envelope's fields start loading while the body is decoded, and its addresses
    // after that, before they are read.
    const Value* envelope_item = items.find(RecordItems::ENVELOPE);
    if (envelope_item && envelope_item->is_list())
        for (const Value& field : envelope_item->list) prefetch(field);
    const Value& body = items.at(RecordItems::BODY);
    record.excerpt = extract_excerpt(
        body.has_text() ? std::string_view(body.text) : std::string_view{}, description);
    if (description) record.content_encoding = std::move(description->encoding);
    record.parts = std::move(parts);
    record.account_name = account_name;
    record.server_folder_name = folder.server_name;
    record.folder_name = folder.alias_name;

    const std::vector<Value>& envelope = imap::envelope_fields(items.at(RecordItems::ENVELOPE));
    for (const Value& field : envelope)
        if (field.is_list())
            for (const Value& entry : field.list) prefetch(entry);
    std::string storage;
    if (auto date_text = imap::field_text(envelope[imap::ENVELOPE_DATE], storage))
        if (auto date = imap::parse_rfc5322_date(*date_text)) record.date = format_iso_date(*date);
    if (auto subject = imap::field_text(envelope[imap::ENVELOPE_SUBJECT], storage))
        record.subject = decode_header_or_keep(*subject);
    // The display names, the one part of an address seldom held in its node, for the lists
    // read below and for those compared with From.
    for (const Value& field : envelope)
        if (field.is_list())
            for (const Value& entry : field.list)
                if (entry.is_list() && !entry.list.empty()) prefetch(entry.list.front());

    std::set<ContactTuple> seen;
    bool name_kept = false;  // a display name could not be decoded (and was logged)
    auto convert = [&](const Value& field) {
        std::vector<ContactTuple> out;
        if (field.is_list()) out.reserve(field.list.size());
        imap::for_each_address(field, [&](const std::vector<Value>& entry) {
            std::string name_storage, mailbox_storage, host_storage;
            auto name = imap::field_text(entry[0], name_storage);
            auto mailbox = imap::field_text(entry[2], mailbox_storage);
            auto host = imap::field_text(entry[3], host_storage);
            std::optional<std::string> decoded;
            if (name && !name->empty()) decoded = decode_header_or_keep(*name, &name_kept);
            out.emplace_back(std::move(decoded), address_text(mailbox, host));
            if (harvest && !is_placeholder(mailbox, host) && seen.insert(out.back()).second)
                harvest->push_back(out.back());
        });
        return out;
    };
    // The record's order, not the envelope's: the harvest keeps the first of each address.
    const Value& from = envelope[imap::ENVELOPE_FROM];
    record.from = convert(from);
    const bool from_logged = name_kept;
    // Servers fill in Sender and Reply-To with the From list when a message has none: the
    // same list reads into the same contacts, which the harvest has seen already. A name
    // that was kept as written is read again, so that each list logs it as before.
    auto convert_or_from = [&](const Value& field) {
        return !from_logged && field == from ? record.from : convert(field);
    };
    record.to = convert(envelope[imap::ENVELOPE_TO]);
    record.send = convert_or_from(envelope[imap::ENVELOPE_SENDER]);
    record.cc = convert(envelope[imap::ENVELOPE_CC]);
    record.bcc = convert(envelope[imap::ENVELOPE_BCC]);
    record.reply_to = convert_or_from(envelope[imap::ENVELOPE_REPLY_TO]);
    if (auto in_reply_to = imap::field_text(envelope[imap::ENVELOPE_IN_REPLY_TO], storage))
        record.in_reply_to = std::string(*in_reply_to);
    if (auto message_id = imap::field_text(envelope[imap::ENVELOPE_MESSAGE_ID], storage))
        record.message_id = std::string(*message_id);
    record.references = split_references(fields.references);
    return record;
}

}  // namespace

EmailHeaders make_email_headers(std::string_view account_name, const FolderNames& folder,
                                std::uint64_t uid, const imap::FetchItems& data, PartsMap parts,
                                std::vector<ContactTuple>* harvest) {
    return make_record(account_name, folder, uid, RecordItems(data), std::move(parts), harvest);
}

EmailHeaders make_email_headers(std::string_view account_name, const FolderNames& folder,
                                std::uint64_t uid, const imap::FetchItems& data,
                                std::vector<ContactTuple>* harvest) {
    // The other items start loading before the structure is read, rather than after it.
    const RecordItems items(data);
    const Value* structure = items.find(RecordItems::STRUCTURE);
    if (!structure) throw KeyError("BODYSTRUCTURE");
    PartsMap parts = parse_fetched_bodystructure(*structure);
    return make_record(account_name, folder, uid, items, std::move(parts), harvest);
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
