// What a folder asks of the account that owns it. Account implements it; Folder holds only
// this view, so the folder code needs nothing else of the account and the two headers do
// not include each other.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/server/mail/connection.hpp"

namespace orvelle::mail {

class Folder;

class FolderOwner {
  public:
    explicit FolderOwner(std::string name_) : name(std::move(name_)) {}
    FolderOwner(const FolderOwner&) = delete;
    FolderOwner& operator=(const FolderOwner&) = delete;

    // The account's name, as log lines and cache rows carry it.
    const std::string name;

    // "{username}@{host}" of the IMAP settings: the key of the account's cache rows.
    virtual std::string cache_key() const = 0;
    [[nodiscard]] virtual ImapConnectionHandle get_imap_connection(
        const std::optional<std::string>& selected_folder = std::nullopt) = 0;
    // A connection with the folder selected for reading body parts.
    [[nodiscard]] virtual ImapConnectionHandle get_reading_connection(
        const std::string& folder) = 0;
    // Sessions that have the folder selected and are free right now: how many readers can
    // start at once without one waiting for another (a hint; it may change straight after).
    virtual std::size_t free_reading_sessions(const std::string& folder) const = 0;
    virtual std::vector<std::string> get_capabilities() = 0;
    // A search folder shares the cache of the plain folder it searches, which it finds here.
    virtual std::shared_ptr<Folder> get_folder(
        const std::string& folder_alias,
        const std::optional<std::string>& query = std::nullopt) = 0;
    // The server name of the folder, created on the server when it does not exist yet.
    virtual std::string ensure_folder_exists(const std::string& folder) = 0;
    // How often the pool tries an IMAP operation before it gives up.
    virtual int max_attempts() const = 0;

  protected:
    ~FolderOwner() = default;
};

}  // namespace orvelle::mail
