// Pages of a folder read as the email route reads them (the records' reply texts, spliced
// into the reply as they are), parsed back into records for the tests to look at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/json.hpp"
#include "orvelle/server/mail/folder.hpp"
#include "orvelle/server/mail/message_record.hpp"
#include "orvelle/server/mail/service.hpp"

namespace orvelle::testkit {

inline std::vector<mail::EmailHeaders> records_of(const std::vector<std::string>& texts) {
    std::vector<mail::EmailHeaders> records;
    for (const auto& text : texts)
        records.push_back(mail::email_headers_from_json(Json::parse(text)));
    return records;
}

// Folder::get_emails_json, read back.
inline std::vector<mail::EmailHeaders> page_of(
    mail::Folder& folder, bool reset = false,
    std::optional<std::int64_t> batch_size = std::nullopt) {
    return records_of(folder.get_emails_json(reset, batch_size));
}

struct FolderPage {
    std::vector<mail::EmailHeaders> emails;
    mail::PageMeta meta;
};

// mail::get_folder_emails_json, read back.
inline FolderPage folder_page(const std::string& account_name, const std::string& folder_name,
                              const std::optional<std::string>& query, bool reset = false,
                              std::optional<std::int64_t> batch_size = std::nullopt) {
    auto page = mail::get_folder_emails_json(account_name, folder_name, query, reset, batch_size);
    return {records_of(page.emails), std::move(page.meta)};
}

}  // namespace orvelle::testkit
