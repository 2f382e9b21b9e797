// Building IMAP command lines from untrusted text. Everything that comes from a user or
// a server (folder names, search text, passwords) goes through string(): quoted when it
// is printable ASCII, a literal otherwise, so no input can end the line early and smuggle
// in a command of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle/platform/imap/value.hpp"

namespace orvelle::imap {

class Command {
  public:
    // One stretch of line text, optionally followed by a literal.
    struct Piece {
        std::string text;
        bool has_literal = false;
        std::string literal;
    };

    // The command name and fixed keywords; must be printable ASCII without quotes,
    // braces or line ends (checked, ValueError otherwise).
    Command& raw(std::string_view text);
    // A string argument: quoted, or a literal when it holds CR, LF or 8-bit bytes.
    // NUL cannot travel in IMAP text and is refused with ValueError.
    Command& string(std::string_view text);
    // A folder name: UTF-8 converted to modified UTF-7, then quoted.
    Command& mailbox(std::string_view utf8_name);
    Command& number(std::uint64_t n);
    // A parenthesised flag list; each flag must be an atom or \atom.
    Command& flags(const std::vector<std::string>& flags);
    // Search keys and arguments: atoms must be plain atoms, strings go through string(),
    // lists become parenthesised groups.
    Command& value(const Value& v);
    // A UID set in compact form (1:3,7).
    Command& uid_set(const std::vector<std::uint64_t>& uids);
    // A parenthesised list of FETCH items ("FLAGS", "BODY.PEEK[1]<0.1024>",
    // "BODY.PEEK[HEADER.FIELDS (REFERENCES)]"); checked for line ends and braces.
    Command& fetch_items(const std::vector<std::string>& items);
    // A literal whatever the content (APPEND's message).
    Command& literal(std::string_view data);

    // Whether any string argument holds bytes outside ASCII (SEARCH then needs CHARSET).
    bool has_8bit() const { return has_8bit_; }
    const std::vector<Piece>& pieces() const { return pieces_; }
    // The command as text with literals shown by size, for error messages and tests.
    std::string describe() const;

  private:
    void space();
    std::string& tail();

    std::vector<Piece> pieces_;
    bool has_8bit_ = false;
};

// "1:3,7,9:10" from any list of UIDs (sorted and deduplicated first).
std::string compact_uid_set(std::vector<std::uint64_t> uids);
bool is_valid_flag(std::string_view flag);

}  // namespace orvelle::imap
