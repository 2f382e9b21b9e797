// One live IMAP4rev1 connection in UID mode. The network client implements it, and so
// does the simulated server of fake mode. Folder names cross this interface as UTF-8
// text; implementations convert to and from modified UTF-7 themselves.
//
// Failures: ImapError for NO/BAD, ImapAbortError for BYE/EOF/protocol violations,
// ImapLoginError for a refused LOGIN, OSError (or a subclass) for socket, time-out and
// TLS failures.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/platform/imap/errors.hpp"
#include "orvelle/platform/imap/value.hpp"

namespace orvelle::imap {

struct ListEntry {
    std::vector<std::string> flags;        // "\\Noselect", "\\HasChildren", "\\Sent", ...
    std::optional<std::string> delimiter;  // NIL for a flat namespace
    std::string name;                      // decoded from modified UTF-7
    bool operator==(const ListEntry&) const = default;
};

class ImapProtocolClient {
  public:
    virtual ~ImapProtocolClient() = default;

    virtual void login(const std::string& username, const std::string& password) = 0;
    virtual void select_folder(const std::string& folder) = 0;
    virtual void unselect_folder() = 0;
    virtual std::vector<std::string> capabilities() = 0;
    virtual std::vector<ListEntry> list_folders() = 0;
    virtual bool folder_exists(const std::string& folder) = 0;
    virtual void create_folder(const std::string& folder) = 0;
    virtual std::map<std::string, std::int64_t> folder_status(
        const std::string& folder, const std::vector<std::string>& items) = 0;
    // Criteria are search keys as atoms (ALL, SINCE, OR, SUBJECT, X-GM-RAW, ...) and their
    // arguments as strings, which the client quotes or sends as literals.
    virtual std::vector<std::uint64_t> search(const std::vector<Value>& criteria) = 0;
    // An empty UID list gives an empty result without any exchange.
    virtual FetchResult fetch(const std::vector<std::uint64_t>& uids,
                              const std::vector<std::string>& items) = 0;
    virtual void append(const std::string& folder, const std::string& message,
                        const std::vector<std::string>& flags) = 0;
    virtual void copy(const std::vector<std::uint64_t>& uids, const std::string& folder) = 0;
    // UID MOVE (RFC 6851), asked for only when the server lists MOVE among its
    // capabilities. A client that cannot send it fails with an error that is not an IMAP
    // error, so no retry repeats the call.
    virtual void move(const std::vector<std::uint64_t>& uids, const std::string& folder) {
        throw RuntimeError("UID MOVE is not supported by this client");
    }
    virtual void delete_messages(const std::vector<std::uint64_t>& uids) = 0;
    virtual void expunge(const std::vector<std::uint64_t>& uids) = 0;
    virtual void add_flags(const std::vector<std::uint64_t>& uids,
                           const std::vector<std::string>& flags) = 0;
    virtual void remove_flags(const std::vector<std::uint64_t>& uids,
                              const std::vector<std::string>& flags) = 0;
    virtual void noop() = 0;
    // A special-use attribute such as "\\Sent"; the server folder name or nothing.
    virtual std::optional<std::string> find_special_folder(const std::string& attribute) = 0;
};

}  // namespace orvelle::imap
