// Testing the connection records of an account before it is saved: log in to IMAP (NOOP),
// then to SMTP (QUIT at once), optionally discovering the special folders on the IMAP
// connection. Nothing is registered or stored; the test account and its connections end
// with the test.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "orvelle/json.hpp"

namespace orvelle::mail {

class ImapConnectionWrapper;

inline constexpr std::array<const char*, 3> CONNECTION_KEYS = {"host", "port", "username"};
inline constexpr const char* TEST_ACCOUNT_NAME = "Unsaved test account";
// The one IMAP host whose accounts copy before deleting on a move.
inline constexpr const char* GMAIL_IMAP_HOST = "imap.gmail.com";

struct AccountTestResult {
    bool connected = false;
    // "imap" or "smtp" on failure; none when the test never ran.
    std::optional<std::string> error_type;
    std::string error_message;
    // The discovered folder map when discovery was asked for and the test passed.
    std::optional<Json> folders;
};

// Throws TypeError for a record that is not an object, holds a key its connection does
// not take (`tls` belongs to SMTP only) or a value of the wrong type; KeyError when the
// record lacks either connection record. Runs before any connection.
void check_connection_records(const Json& settings);

// `settings` holds `imap_connection` and `smtp_connection`. Test failures are results,
// a missing CONNECTION_KEYS value among them; malformed records (check_connection_records)
// are raised after that check and before any connection.
AccountTestResult test_account_settings(const Json& settings, bool discover_folders);

// sent, drafts, archive, trash, spam by their special-use attributes (archive falling back
// to \All), then inbox by its name in any case, spelled as the server spells it.
Json discover_special_folders(ImapConnectionWrapper& connection);

}  // namespace orvelle::mail
