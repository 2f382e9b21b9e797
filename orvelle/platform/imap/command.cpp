/*
 * Builds one IMAP command as a list of pieces, each a run of line text that may end in a literal.
 * The adders call space() to part the new argument from the one before, then append to tail(),
 * which opens a fresh piece once the last one carries a literal. Text written bare is checked and
 * refused with ValueError, while string() picks a quoted or literal form by looking at the bytes.
 * The calls chain, and their order is the order of the arguments on the line.
 */
#include "orvelle/platform/imap/command.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "orvelle/errors.hpp"
#include "orvelle/platform/imap/utf7.hpp"

namespace orvelle::imap {

namespace {

bool is_ctl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// atom-char of RFC 3501 (no specials, no 8-bit).
bool is_atom_char(char c) {
    // Plain char may be signed, so a byte such as 0xE9 could be negative; the cast makes the range
    // tests see it as 233.
    unsigned char u = static_cast<unsigned char>(c);
    if (is_ctl(u) || u >= 0x80) return false;
    switch (c) {
        case ' ':
        case '(':
        case ')':
        case '{':
        case '"':
        case '\\':
        // '%' is refused but '*' passes, because sequence sets such as 1:* go through this same
        // test; is_valid_flag() therefore has to look for '*' itself.
        case '%':
        case ']':
            return false;
        default:
            return true;
    }
}

// all_of is true for an empty range, so emptiness needs its own test.
bool is_plain_atom(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_atom_char);
}

}  // namespace

bool is_valid_flag(std::string_view flag) {
    // At most one backslash is dropped: "\Seen" is checked as "Seen", a lone "\" leaves nothing
    // and fails, and a second backslash is not an atom character.
    if (!flag.empty() && flag.front() == '\\') flag.remove_prefix(1);
    if (flag == "*") return true;
    return is_plain_atom(flag) && flag.find('*') == std::string_view::npos;
}

// The reference lasts only until another piece is pushed, since growing the vector can move the
// pieces; fetch it again after any call that may add a literal.
std::string& Command::tail() {
    if (pieces_.empty() || pieces_.back().has_literal) pieces_.push_back({});
    return pieces_.back().text;
}

void Command::space() {
    std::string& t = tail();
    // Only the very first piece starts without a blank. A piece opened after a literal is empty
    // too, but pieces_.size() is then above 1, so it does get the blank that parts it from the
    // literal.
    bool at_start = pieces_.size() == 1 && t.empty();
    if (!at_start && (t.empty() || (t.back() != ' ' && t.back() != '('))) t.push_back(' ');
}

Command& Command::raw(std::string_view text) {
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (is_ctl(u) || u >= 0x80 || c == '{' || c == '"')
            throw ValueError("invalid characters in an IMAP keyword");
    }
    space();
    tail().append(text);
    return *this;
}

Command& Command::string(std::string_view text) {
    bool needs_literal = false;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u == 0) throw ValueError("IMAP strings cannot contain NUL bytes");
        if (u >= 0x80) has_8bit_ = true;
        if (c == '\r' || c == '\n' || u >= 0x80) needs_literal = true;
    }
    // A quoted string cannot hold a line break, so such text travels with its byte count instead.
    // The loop above has seen the whole text by now, so has_8bit_ is set and NUL refused on this
    // path as well.
    if (needs_literal) return literal(text);
    space();
    std::string& t = tail();
    t.push_back('"');
    for (char c : text) {
        // Quote and backslash are the two characters escaped inside quotes: a"b is written as
        // "a\"b".
        if (c == '"' || c == '\\') t.push_back('\\');
        t.push_back(c);
    }
    t.push_back('"');
    return *this;
}

// Modified UTF-7 is plain ASCII, so a non-ASCII folder name neither forces a literal nor sets
// has_8bit_.
Command& Command::mailbox(std::string_view utf8_name) {
    return string(encode_modified_utf7(utf8_name));
}

Command& Command::number(std::uint64_t n) {
    space();
    tail().append(std::to_string(n));
    return *this;
}

Command& Command::flags(const std::vector<std::string>& flags) {
    space();
    std::string& t = tail();
    t.push_back('(');
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (!is_valid_flag(flags[i]))
            throw ValueError(fmt::format("invalid IMAP flag: {:?}", flags[i]));
        if (i) t.push_back(' ');
        t.append(flags[i]);
    }
    t.push_back(')');
    return *this;
}

Command& Command::value(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Nil:
            return raw("NIL");
        case Value::Kind::Number:
            return number(v.number);
        case Value::Kind::Atom: {
            // Search atoms include sequence sets (1:*) and flags (\Seen).
            std::string_view a = v.text;
            // The backslash is left out of the check only; the atom is appended whole, so "\Seen"
            // keeps it.
            std::string_view body = !a.empty() && a.front() == '\\' ? a.substr(1) : a;
            if (!is_plain_atom(body))
                throw ValueError(fmt::format("invalid IMAP atom: {:?}", v.text));
            space();
            tail().append(a);
            return *this;
        }
        case Value::Kind::String:
            return string(v.text);
        case Value::Kind::List: {
            space();
            tail().push_back('(');
            // Each item adds its own blank through space(), which skips it right after '('. An
            // item may end in a literal and start a new piece, so tail() is asked again for the
            // closing parenthesis.
            for (const auto& item : v.list) value(item);
            tail().push_back(')');
            return *this;
        }
    }
    return *this;
}

std::string compact_uid_set(std::vector<std::uint64_t> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::string out;
    for (std::size_t i = 0; i < uids.size();) {
        // i and j are the ends of a run of consecutive UIDs. For 7,3,1,2,3 the sorted unique list
        // is 1,2,3,7: the first run goes from index 0 to 2 and gives "1:3", the next is index 3
        // alone and gives "7", so the result is "1:3,7".
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
        if (!out.empty()) out.push_back(',');
        out += std::to_string(uids[i]);
        if (j > i) out += ":" + std::to_string(uids[j]);
        i = j + 1;
    }
    return out;
}

Command& Command::uid_set(const std::vector<std::uint64_t>& uids) {
    if (uids.empty()) throw ValueError("empty UID set");
    space();
    tail().append(compact_uid_set(uids));
    return *this;
}

Command& Command::fetch_items(const std::vector<std::string>& items) {
    if (items.empty()) throw ValueError("no FETCH items");
    space();
    std::string& t = tail();
    t.push_back('(');
    for (std::size_t i = 0; i < items.size(); ++i) {
        int brackets = 0, parens = 0;
        for (char c : items[i]) {
            unsigned char u = static_cast<unsigned char>(c);
            if (is_ctl(u) || u >= 0x80 || c == '{' || c == '"' || c == '\\')
                throw ValueError(fmt::format("invalid FETCH item: {:?}", items[i]));
            brackets += c == '[' ? 1 : c == ']' ? -1 : 0;
            parens += c == '(' ? 1 : c == ')' ? -1 : 0;
            // Tested after each character, so a closer before its opener fails even when the
            // totals match. Parentheses are allowed only inside brackets, as in BODY[HEADER.FIELDS
            // (TO)]; a bare ')' could otherwise close the item list early.
            if (brackets < 0 || parens < 0 || (parens > 0 && brackets == 0))
                throw ValueError(fmt::format("invalid FETCH item: {:?}", items[i]));
        }
        if (items[i].empty() || brackets != 0 || parens != 0)
            throw ValueError(fmt::format("invalid FETCH item: {:?}", items[i]));
        if (i) t.push_back(' ');
        t.append(items[i]);
    }
    t.push_back(')');
    return *this;
}

Command& Command::literal(std::string_view data) {
    space();
    tail();
    // The flag, not the length, marks a literal, so empty data still counts as one and shows as
    // {0} in describe().
    pieces_.back().has_literal = true;
    pieces_.back().literal.assign(data);
    return *this;
}

std::string Command::describe() const {
    std::string out;
    for (const auto& p : pieces_) {
        out += p.text;
        if (p.has_literal) out += fmt::format("{{{}}}", p.literal.size());
    }
    return out;
}

}  // namespace orvelle::imap
