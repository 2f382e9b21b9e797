// One configured mail account: its IMAP connection pool and SMTP connection, the server's
// capabilities (fetched once), the selectable folders, and the registry of its Folder
// objects (plain folders by server name, search folders by server name + query).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/json.hpp"
#include "orvelle/server/mail/connection.hpp"
#include "orvelle/server/mail/folder_owner.hpp"
#include "orvelle/server/mail/threading.hpp"

namespace orvelle::mail {

class Folder;
struct EmailFields;

inline constexpr const char* NOSELECT_FLAG = "\\Noselect";

// The connection settings records of an account as the pool and the SMTP connection take
// them; absent keys keep their defaults.
ImapConnectionSettings imap_settings_from_json(const Json& record);
SmtpConnectionSettings smtp_settings_from_json(const Json& record);

class Account final : public LockedObject, public FolderOwner {
  public:
    // Opens nothing; reads only `imap_connection` and `smtp_connection`.
    Account(std::string name, Json settings);
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    const Json settings;

    // "Account({name})"
    std::string to_string() const { return format_account(name); }
    // "{username}@{host}" of the IMAP settings: the key of this account's cache rows.
    std::string cache_key() const override;
    // The alias map of the `folders` settings (alias -> server folder name), set ones only.
    std::optional<std::string> alias_folder(const std::string& alias) const;

    void reset();
    [[nodiscard]] ImapConnectionHandle get_imap_connection(
        const std::optional<std::string>& selected_folder = std::nullopt) override;
    // A connection with the folder selected for reading body parts: waits for a session that
    // has it rather than selecting it on another (ImapConnectionPool::get_connection_with_folder).
    [[nodiscard]] ImapConnectionHandle get_reading_connection(const std::string& folder) override;
    std::size_t free_reading_sessions(const std::string& folder) const override;
    [[nodiscard]] SmtpConnectionHandle get_smtp_connection();
    std::vector<std::string> get_capabilities() override;
    std::vector<std::string> get_folders();

    // The folder registry. get_folder runs under the account's lock.
    std::shared_ptr<Folder> get_folder(
        const std::string& folder_alias,
        const std::optional<std::string>& query = std::nullopt) override;
    std::string ensure_folder_exists(const std::string& folder) override;

    // Builds the message, sends it over SMTP and, when the `folders` settings have
    // save_sent_copies on, files it in the folder of the alias `sent` with \Seen.
    void send_email(const EmailFields& fields);

    // How often the pool tries an IMAP operation before it gives up.
    int max_attempts() const override;

  private:
    std::unique_ptr<ImapConnectionPool> connection_pool;
    std::unique_ptr<SmtpConnection> smtp_connection;
    std::map<std::string, std::shared_ptr<Folder>> folders;
    std::map<std::string, std::shared_ptr<Folder>> query_folders;
    std::mutex capabilities_mutex_;
    std::optional<std::vector<std::string>> capabilities_;
};

}  // namespace orvelle::mail
