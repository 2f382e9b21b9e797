// What the rest of the engine knows about a message: the parts map read from its
// BODYSTRUCTURE, decoding of body data and header values, the excerpt shown in message
// lists, Markdown rendering, and the email header record built from a FETCH response.
// Every function here is a pure function of its arguments, except that building a record
// offers the message's addresses to the contacts store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvelle/json.hpp"
#include "orvelle/platform/imap/value.hpp"
#include "orvelle/server/mail/contacts.hpp"

namespace orvelle::mail {

// ---------------------------------------------------------------------------------------
// Parts map

// One leaf MIME part. `type`, `subtype` and `encoding` are as the server wrote them.
struct PartDescription {
    std::string type;
    std::string subtype;
    std::string encoding;
    std::optional<std::string> content_id;  // without its angle brackets
    std::int64_t size = 0;                  // octets of the encoded part
    std::optional<std::string> charset;
    std::optional<std::string> name;        // the disposition's FILENAME wins over NAME
    bool operator==(const PartDescription&) const = default;
};

struct PartsMap {
    // Leaf parts by part number ("1", "1.2", ...), in depth-first order.
    std::vector<std::pair<std::string, PartDescription>> parts;
    // Every leaf part that is neither `html` nor `plain`, in the order of `parts`.
    std::vector<std::string> attachments;
    std::optional<std::string> html;   // the first TEXT/HTML part
    std::optional<std::string> plain;  // the first TEXT/PLAIN part
    bool plain_found_first = false;    // key order of the JSON form

    const PartDescription* find(std::string_view part_number) const;
    bool operator==(const PartsMap&) const = default;
};

// How body data is encoded: a part's transfer encoding and charset, or only an encoding.
struct BodyEncoding {
    std::string encoding;
    std::optional<std::string> charset;
};
BodyEncoding body_encoding(const PartDescription& part);

Json to_json(const PartDescription& part);
// The map as the front end and the cache see it: part numbers, then `attachments`, then
// `html` and `plain` in the order they were found.
Json to_json(const PartsMap& parts);
PartsMap parts_map_from_json(const Json& json);

// Reads a BODYSTRUCTURE in nested-list form (imap::normalize_bodystructure). On a structure
// it cannot read it logs "Could not parse bodystructure: ..." and raises the error again.
PartsMap parse_bodystructure(const imap::Value& structure);

// ---------------------------------------------------------------------------------------
// Decoding

// Undoes the transfer encoding (quoted-printable, base64; cut-off base64 is salvaged line by
// line) and the charset (invalid sequences become U+FFFD). Without a charset the result is
// UTF-8 text, or, with as_str false, the transfer-decoded bytes. Raises for base64 with no
// decodable piece and for an unknown charset.
std::string decode_string(std::string_view data, const std::optional<BodyEncoding>& description = std::nullopt,
                          bool as_str = true);

// A header value with its RFC 2047 encoded words decoded. Null gives "". Raises for an
// encoded word in an unknown charset or with bytes invalid in it; never for plain text.
std::string decode_header(const std::optional<std::string>& value);
std::string decode_header(std::string_view value);
inline std::string decode_header(const std::string& value) { return decode_header(std::string_view(value)); }
inline std::string decode_header(const char* value) { return decode_header(std::string_view(value)); }

// The fields of a raw header block, not unfolded, values passed through decode_header. Names
// are exact (case included); of repeated fields the last wins.
std::map<std::string, std::string> extract_headers(std::string_view block);

// The plain-text excerpt of the first bytes of a body part, or null. Never raises: a failure
// is logged as a warning and gives null.
std::optional<std::string> extract_excerpt(std::string_view raw_body,
                                           const std::optional<BodyEncoding>& description);

std::string markdownify(std::string_view text, bool linkify = true);

// ---------------------------------------------------------------------------------------
// Email header record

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

// Builds the record of one message from its FETCH items and parts map. With save_contacts the
// message's addresses are offered to the contacts store. Raises KeyError for a missing item.
EmailHeaders make_email_headers(std::string_view account_name, const FolderNames& folder, std::uint64_t uid,
                                const imap::FetchItems& data, const PartsMap& parts, bool save_contacts = true);

std::vector<ContactTuple> make_contacts(const std::vector<imap::Address>& addresses);
ContactTuple make_contact_tuple(const imap::Address& address);
// "mailbox@host"; the mailbox alone for a group start, "" for a group end.
std::string format_address(const imap::Address& address);

// "2020-12-14T14:59:00+01:00", without an offset when the message gave none.
std::string format_iso_date(const imap::DateTime& date);

}  // namespace orvelle::mail
