// The value tree that IMAP responses parse into, and the typed records decoded from it.
// Byte strings stay bytes: nothing here re-encodes server data.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvelle::imap {

struct Value {
    enum class Kind { Nil, Number, Atom, String, List };

    Kind kind = Kind::Nil;
    std::uint64_t number = 0;   // Kind::Number
    std::string text;           // Kind::Atom (as sent) and Kind::String (quoted or literal bytes)
    bool literal = false;       // Kind::String that arrived as a {n} literal
    std::vector<Value> list;    // Kind::List

    static Value nil() { return Value{}; }
    static Value num(std::uint64_t n) {
        Value v;
        v.kind = Kind::Number;
        v.number = n;
        return v;
    }
    static Value atom(std::string a) {
        Value v;
        v.kind = Kind::Atom;
        v.text = std::move(a);
        return v;
    }
    static Value str(std::string s, bool is_literal = false) {
        Value v;
        v.kind = Kind::String;
        v.text = std::move(s);
        v.literal = is_literal;
        return v;
    }
    static Value make_list(std::vector<Value> items = {}) {
        Value v;
        v.kind = Kind::List;
        v.list = std::move(items);
        return v;
    }

    bool is_nil() const { return kind == Kind::Nil; }
    bool is_number() const { return kind == Kind::Number; }
    bool is_atom() const { return kind == Kind::Atom; }
    bool is_string() const { return kind == Kind::String; }
    bool is_list() const { return kind == Kind::List; }
    // Atom or string: anything with text.
    bool has_text() const { return kind == Kind::Atom || kind == Kind::String; }

    bool operator==(const Value&) const = default;
};

// A date from an RFC 5322 Date header. utc_offset_minutes is empty for "-0000" (no zone
// information), which the header record writes without an offset.
struct DateTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::optional<int> utc_offset_minutes;
    bool operator==(const DateTime&) const = default;
};

// One ENVELOPE address. A group starts with mailbox = group name and host = NIL and ends
// with mailbox = NIL and host = NIL (RFC 3501).
struct Address {
    std::optional<std::string> name, route, mailbox, host;
    bool operator==(const Address&) const = default;
};

struct Envelope {
    std::optional<std::string> date_text;  // the Date header as sent
    std::optional<DateTime> date;          // null when unreadable
    std::optional<std::string> subject;    // raw bytes, encoded words undecoded
    std::vector<Address> from, sender, reply_to, to, cc, bcc;
    std::optional<std::string> in_reply_to, message_id;
    bool operator==(const Envelope&) const = default;
};

// Items of one FETCH response keyed by the names the server answered with
// ("FLAGS", "ENVELOPE", "RFC822.SIZE", "BODYSTRUCTURE", "BODY[1]<0>", "UID", "SEQ", ...).
// Looked up by any string type, so a constant key is not copied into a string first.
using FetchItems = std::map<std::string, Value, std::less<>>;
// FETCH results keyed by the UID the server reported.
using FetchResult = std::map<std::uint64_t, FetchItems>;

}  // namespace orvelle::imap
