// Fake mode: a simulated IMAP server on a process-wide folder table, and an SMTP client
// that accepts everything. bootstrap_fake_connections() swaps them in for the network
// clients before any account exists.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/errors.hpp"
#include "orvelle/platform/imap/protocol_client.hpp"
#include "orvelle/platform/smtp/client.hpp"
#include "orvelle/server/mail/connection.hpp"

namespace orvelle::mail {

// An operation the simulated server does not offer. Not an IMAP error, so the
// connection wrapper does not retry it.
ORVELLE_ERROR_KIND(NotImplementedError, RuntimeError);

inline constexpr std::array<const char*, 6> ALIAS_FOLDERS = {"inbox",  "archive", "sent",
                                                             "drafts", "trash",   "spam"};
inline constexpr std::array<const char*, 6> OTHER_FOLDERS = {
    "Invoices", "Feedback", "Orvelle Bugs", "Another Folder", "Waiting", "Needs Reply"};

struct FakeFolderData {
    std::string name;
    std::vector<std::uint64_t> uids;             // 1 to 9 at creation
    std::map<std::string, std::int64_t> status;  // only UIDVALIDITY, 1 to 9
};

// With ORVELLE_FAKE_SLEEP on: sleeps 1 second (three chances in four) or 2 seconds.
void random_sleep();
// Replaces the sleeping itself (tests); an empty function restores the real one.
void set_fake_sleep_function(std::function<void(std::chrono::milliseconds)> sleep);

// "BODY.PEEK[1]<0.1024>" -> "BODY[1]<0>": the name a FETCH response answers with.
std::string make_key(const std::string& item_name);
// Every item the simulated server can answer for one message.
imap::FetchItems make_fake_fetch_item(const std::string& folder_name, std::uint64_t uid);

class FakeIMAPClient : public imap::ImapProtocolClient {
  public:
    explicit FakeIMAPClient(const AccountImapOptions& options);

    void login(const std::string& username, const std::string& password) override;
    void noop() override;
    std::vector<std::string> capabilities() override;
    std::vector<imap::ListEntry> list_folders() override;
    bool folder_exists(const std::string& folder) override;
    void select_folder(const std::string& folder) override;
    std::map<std::string, std::int64_t> folder_status(
        const std::string& folder, const std::vector<std::string>& items) override;
    std::vector<std::uint64_t> search(const std::vector<imap::Value>& criteria) override;
    imap::FetchResult fetch(const std::vector<std::uint64_t>& uids,
                            const std::vector<std::string>& items) override;
    void copy(const std::vector<std::uint64_t>& uids, const std::string& folder) override;
    void delete_messages(const std::vector<std::uint64_t>& uids) override;
    void expunge(const std::vector<std::uint64_t>& uids) override;

    // Not simulated: each fails at once with NotImplementedError.
    void unselect_folder() override;
    void create_folder(const std::string& folder) override;
    void append(const std::string& folder, const std::string& message,
                const std::vector<std::string>& flags) override;
    void add_flags(const std::vector<std::uint64_t>& uids,
                   const std::vector<std::string>& flags) override;
    void remove_flags(const std::vector<std::uint64_t>& uids,
                      const std::vector<std::string>& flags) override;
    std::optional<std::string> find_special_folder(const std::string& attribute) override;

    const std::optional<std::string>& selected_folder() const { return selected_folder_; }

  private:
    const std::string& require_selected(const char* operation) const;

    std::optional<std::string> selected_folder_;
};

// Accepts every call and does nothing, so every send succeeds.
class FakeSmtpClient : public smtp::SmtpClient {
  public:
    void starttls() override {}
    void login(const std::string&, const std::string&) override {}
    void sendmail(const std::string&, const std::vector<std::string>&,
                  const std::string&) override {}
    void quit() override {}
    void close() override {}
};

// From now on IMAP connections go to the simulated server and SMTP to FakeSmtpClient.
void bootstrap_fake_connections();

// Forgets the folder table, so the next simulated client fills it afresh (tests).
void reset_fake_folders();

}  // namespace orvelle::mail
