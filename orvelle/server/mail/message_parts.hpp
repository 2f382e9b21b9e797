// The parts map: the leaf MIME parts of a message read from its BODYSTRUCTURE, with the
// first HTML and plain-text parts picked out and the rest listed as attachments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelle/json.hpp"
#include "orvelle/platform/imap/value.hpp"
#include "orvelle/server/mail/message_decoding.hpp"

namespace orvelle::mail {

// One leaf MIME part. `type`, `subtype` and `encoding` are as the server wrote them.
struct PartDescription {
    std::string type;
    std::string subtype;
    std::string encoding;
    std::optional<std::string> content_id;  // without its angle brackets
    std::int64_t size = 0;                  // octets of the encoded part
    std::optional<std::string> charset;
    std::optional<std::string> name;  // the disposition's FILENAME wins over NAME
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

BodyEncoding body_encoding(const PartDescription& part);

Json to_json(const PartDescription& part);
// The map as the front end and the cache see it: part numbers, then `attachments`, then
// `html` and `plain` in the order they were found.
Json to_json(const PartsMap& parts);
PartsMap parts_map_from_json(const Json& json);

// Reads a BODYSTRUCTURE in nested-list form (imap::normalize_bodystructure). On a structure
// it cannot read it logs "Could not parse bodystructure: ..." and raises the error again.
PartsMap parse_bodystructure(const imap::Value& structure);
// parse_bodystructure(imap::normalize_bodystructure(structure)) for a BODYSTRUCTURE as the
// server sent it, with the same result, errors and log line, without copying the structure
// into the nested-list form.
PartsMap parse_fetched_bodystructure(const imap::Value& structure);

}  // namespace orvelle::mail
