// The email header record: what a message list shows of one message, built from its header
// FETCH, and its JSON form (the API's and the cache's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvelle/json.hpp"
#include "orvelle/platform/imap/value.hpp"
#include "orvelle/server/mail/contacts.hpp"
#include "orvelle/server/mail/message_parts.hpp"

namespace orvelle::mail {

// The References field: absent (null), present but empty (the empty text), or its ids.
using References = std::variant<std::monostate, std::string, std::vector<std::string>>;

struct EmailHeaders {
    std::uint64_t uid = 0;
    std::uint64_t seq = 0;
    std::vector<std::string> flags;  // bytes, as the server sent them
    std::uint64_t size = 0;
    std::optional<std::string> excerpt;
    std::optional<std::string> content_encoding;
    PartsMap parts;
    std::string account_name;
    std::string server_folder_name;
    std::string folder_name;
    std::optional<std::string> date;  // ISO 8601, the message's own offset
    std::string subject;
    std::vector<ContactTuple> from, to, send, cc, bcc, reply_to;
    std::optional<std::string> in_reply_to;  // bytes, not decoded
    std::optional<std::string> message_id;   // bytes, not decoded
    References references;
    bool operator==(const EmailHeaders&) const = default;
};

// The fields in record order; byte strings stay as they are (the JSON encoder drops what is
// not UTF-8 when it writes them).
Json to_json(const EmailHeaders& record);
EmailHeaders email_headers_from_json(const Json& json);
// Appends the compact dump of to_json(record), written without building the tree; false
// (and `out` as it was) when a text is not UTF-8, which the tree's strict dump refuses too.
bool append_json(std::string& out, const EmailHeaders& record);

// The folder a record is built for: its name on the server and the name it was asked for by
// (an alias such as "inbox", or the server name).
struct FolderNames {
    std::string server_name;
    std::string alias_name;
};

// Item keys of the header FETCH that a record reads.
inline constexpr const char* HEADER_FIELDS_KEY =
    "BODY[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)]";
inline constexpr const char* BODY_START_KEY = "BODY[1]<0>";

// Builds the record of one message from its FETCH items and parts map; touches no store.
// With `harvest`, the message's addresses worth keeping as contacts (each once, none of the
// placeholders servers write for an unreadable address) are appended to it for the caller
// to save. Raises KeyError for a missing item.
EmailHeaders make_email_headers(std::string_view account_name, const FolderNames& folder,
                                std::uint64_t uid, const imap::FetchItems& data, PartsMap parts,
                                std::vector<ContactTuple>* harvest = nullptr);
// The same with the parts map read from the items' BODYSTRUCTURE (parse_fetched_bodystructure,
// its errors included); KeyError("BODYSTRUCTURE") when there is none.
EmailHeaders make_email_headers(std::string_view account_name, const FolderNames& folder,
                                std::uint64_t uid, const imap::FetchItems& data,
                                std::vector<ContactTuple>* harvest);

std::vector<ContactTuple> make_contacts(const std::vector<imap::Address>& addresses);
ContactTuple make_contact_tuple(const imap::Address& address);
// "mailbox@host"; the mailbox alone for a group start, "" for a group end.
std::string format_address(const imap::Address& address);

// "2020-12-14T14:59:00+01:00", without an offset when the message gave none.
std::string format_iso_date(const imap::DateTime& date);

}  // namespace orvelle::mail
