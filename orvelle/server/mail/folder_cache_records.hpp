// How the folder cache writes its values: a folder's UID set and a message's header record
// as stored text, and the reading back of both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/server/mail/message.hpp"

namespace orvelle::mail {

// A folder's UID list, sorted ascending without repeats.
using UidSet = std::vector<std::uint64_t>;

// Serialised forms. A UID set is written as ascending ranges ("1:120,125"). A header record
// is written in its reply form, a marker and the JSON text exactly as a reply writes it,
// or as MessagePack of its record form when it holds bytes that are not UTF-8 (MessagePack
// keeps them exactly; earlier versions wrote every record so, and those rows stay
// readable). Reading gives nothing for a value that does not parse, so such a row counts
// as a miss.
std::string serialize_headers(const EmailHeaders& headers);
std::optional<EmailHeaders> deserialize_headers(const std::string& data);
std::string serialize_uids(const UidSet& uids);
std::optional<UidSet> deserialize_uids(const std::string& text);
// The record's JSON text as a reply writes it (bytes that are not UTF-8 dropped): the text
// of a record in reply form as it is, a MessagePack record rebuilt; nothing for a row that
// does not parse (a reply-form text is not parsed again, only checked for its end).
std::optional<std::string> header_reply_text(const std::string& data);
// A record read for its UID, flags and parts map alone, every other field left empty: what
// reading a message's texts needs. A record in reply form has those three members read
// from the text and the rest skipped unparsed (the excerpt, names and addresses are most
// of a record's parsing); any other row is read whole. Nothing for a row that does not
// read back, as for deserialize_headers.
std::optional<EmailHeaders> read_parts_and_flags(const std::string& data);

// A stored record with `flag` added to the end of its flags, or its first occurrence
// removed; nothing when the flags are already so or the row does not read back.
std::optional<std::string> with_flag_changed(const std::string& data, const std::string& flag,
                                             bool add);

}  // namespace orvelle::mail
