// The mail service: the one entry into the mail engine for the HTTP API. It owns ACCOUNTS,
// creates the accounts of the settings when first needed, and fans work out over accounts
// and MIME part numbers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvelle/json.hpp"
#include "orvelle/server/mail/account.hpp"
#include "orvelle/server/mail/folder.hpp"

namespace orvelle::mail {

// Account name -> Account; guarded by GET_ACCOUNTS_LOCK.
extern std::map<std::string, std::shared_ptr<Account>> ACCOUNTS;
extern std::mutex GET_ACCOUNTS_LOCK;

struct PageMeta {
    std::size_t count = 0;
    bool exists = false;
};
Json to_json(const PageMeta& meta);

struct FolderMetaEntry {
    std::string account_name;
    std::vector<std::string> folders;
};

struct AllFolders {
    std::vector<std::string> folders;   // distinct, sorted by code point
    std::vector<FolderMetaEntry> meta;  // in the order the listings finished
};
// {account: {count, folders}}
Json folder_meta_json(const AllFolders& all);

// A page with each record as its JSON text (Folder::get_emails_json).
struct FolderEmailsJson {
    std::vector<std::string> emails;
    PageMeta meta;
};

struct FolderSync {
    SyncResult sync;
    PageMeta meta;
};
// The new records as the API sends them: {} when the sync found nothing new, else a list.
Json new_emails_json(const SyncResult& sync);

struct EmailText {
    std::vector<std::pair<std::string, std::string>> cid_to_part;  // content id -> part number
    std::optional<std::string> text;  // the plain part rendered as HTML
    std::optional<std::string> html;  // the HTML part as the folder gave it
};
Json to_json(const EmailText& text);

struct EmailPart {
    std::optional<std::string> mime_type;  // lower case, e.g. "image/png"
    std::optional<DecodedPart> data;
    bool found() const { return mime_type.has_value(); }
};

void connect_all();
std::vector<std::shared_ptr<Account>> get_accounts();
std::shared_ptr<Account> get_account(const std::string& account_name);
void reset_accounts();

AllFolders get_all_folders();
// A page of a folder's messages, with the records as their reply JSON texts for the reply
// to splice.
FolderEmailsJson get_folder_emails_json(const std::string& account_name,
                                        const std::string& folder_name,
                                        const std::optional<std::string>& query, bool reset = false,
                                        std::optional<std::int64_t> batch_size = std::nullopt);
FolderSync sync_folder_emails(const std::string& account_name, const std::string& folder_name,
                              const std::optional<std::string>& query,
                              std::optional<std::int64_t> expected_uid_count = std::nullopt,
                              const std::vector<std::uint64_t>& check_unread_uids = {});
// UID -> texts, ascending by UID; UIDs without an HTML or plain part, or not returned, are absent.
std::vector<std::pair<std::uint64_t, EmailText>> get_folder_email_texts(
    const std::string& account_name, const std::string& folder_name,
    const std::vector<std::uint64_t>& uids);
EmailPart get_folder_email_part(const std::string& account_name, const std::string& folder_name,
                                std::uint64_t uid, const std::string& part);
// Files the text of a composed message with \Seen.
void append_folder_email(const std::string& account_name, const std::string& folder_name,
                         const std::string& email_message);
void move_folder_emails(const std::string& account_name, const std::string& folder_name,
                        const std::vector<std::uint64_t>& uids, const std::string& new_folder);
void copy_folder_emails(const std::string& account_name, const std::string& folder_name,
                        const std::vector<std::uint64_t>& uids, const std::string& new_folder);
void star_folder_emails(const std::string& account_name, const std::string& folder_name,
                        const std::vector<std::uint64_t>& uids);
void unstar_folder_emails(const std::string& account_name, const std::string& folder_name,
                          const std::vector<std::uint64_t>& uids);

// The grouped part fetch: one FETCH per set of part numbers that messages want, in parallel.
// `known` holds header records the caller already read (Folder::get_email_parts). Result: UID ->
// part number -> decoded data.
std::map<std::uint64_t, std::map<std::string, DecodedPart>> get_folder_email_parts(
    Account& account, const std::string& folder_name,
    const std::vector<std::pair<std::uint64_t, std::string>>& uid_parts,
    const std::map<std::uint64_t, EmailHeaders>& known = {});

}  // namespace orvelle::mail
