// Typed decoding of a FETCH ENVELOPE (RFC 3501) and of the RFC 5322 date inside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle/platform/imap/errors.hpp"
#include "orvelle/platform/imap/value.hpp"

namespace orvelle::imap {

// An RFC 5322 date-time ("Mon, 14 Dec 2020 14:59:00 +0100"), also the obsolete forms
// (two-digit years, named zones, comments, no seconds). The time stays as written, with the
// zone's offset; "-0000", a missing zone or an unknown zone name give no offset. nullopt when
// the text is not a readable date.
std::optional<DateTime> parse_rfc5322_date(std::string_view text);

// The ten-element ENVELOPE list. Address lists that are NIL come back empty; address
// entries that are not lists are skipped. Throws ImapProtocolError when the value is not
// a list of at least ten elements.
Envelope decode_envelope(const Value& value);

// Where each field stands in the list.
enum EnvelopeField : std::size_t {
    ENVELOPE_DATE,
    ENVELOPE_SUBJECT,
    ENVELOPE_FROM,
    ENVELOPE_SENDER,
    ENVELOPE_REPLY_TO,
    ENVELOPE_TO,
    ENVELOPE_CC,
    ENVELOPE_BCC,
    ENVELOPE_IN_REPLY_TO,
    ENVELOPE_MESSAGE_ID,
};

// The same reading in place, for callers that copy only what they keep.
// The ten fields, checked as decode_envelope checks them.
const std::vector<Value>& envelope_fields(const Value& value);
// The text of a field as decode_envelope reads it: an atom or string as sent, a number in
// decimal (written into `storage`); nullopt for NIL and lists.
// Inline: a record reads about fifteen of them.
inline std::optional<std::string_view> field_text(const Value& field, std::string& storage) {
    if (field.has_text()) return std::string_view(field.text);
    if (field.is_number()) return storage = std::to_string(field.number);
    return std::nullopt;
}
// The entries of an address-list field that decode_envelope reads as addresses (lists of at
// least four: name, route, mailbox, host); none for NIL.
template <class Visit>
void for_each_address(const Value& field, Visit&& visit) {
    if (!field.is_list()) return;
    for (const Value& entry : field.list)
        if (entry.is_list() && entry.list.size() >= 4) visit(entry.list);
}

}  // namespace orvelle::imap
