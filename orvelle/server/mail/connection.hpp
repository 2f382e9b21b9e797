// IMAP and SMTP connections of one account: the pool of lazily connected IMAP
// wrappers that reconnect and retry, the SMTP connection opened per send, the two
// connection error kinds, and the factories that make the protocol clients.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <vector>

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/imap/protocol_client.hpp"
#include "orvelle/platform/smtp/client.hpp"

namespace orvelle::mail {

inline constexpr int DEFAULT_TIMEOUT = 10;  // seconds
inline constexpr int DEFAULT_CONNECTIONS = 10;
inline constexpr int DEFAULT_ATTEMPTS = 3;

// The text form of an account, "Account({name})", as log prefixes and errors show it.
std::string format_account(const std::string& account_name);

// An error that names the account whose connection failed.
template <class Base>
class AccountError : public Base, public AccountCarrier {
  public:
    AccountError(const std::string& message, std::string account_name,
                 std::source_location where = std::source_location::current())
        : Base(message, where), account_name_(std::move(account_name)) {}
    const std::string& account_name() const noexcept { return account_name_; }
    // "Account({name})"
    std::string account() const { return format_account(account_name_); }
    std::string account_text() const override { return account(); }

  private:
    std::string account_name_;
};

// No password could be found for an IMAP or SMTP login.
class ConnectionSettingsError : public AccountError<ValueError> {
  public:
    using AccountError::AccountError;
    const char* kind() const noexcept override { return "ConnectionSettingsError"; }
};

// An IMAP connection could not be opened, or an operation still failed after its
// retries. Its text is the text of the failure that caused it.
class ImapConnectionError : public AccountError<OSError> {
  public:
    using AccountError::AccountError;
    const char* kind() const noexcept override { return "ImapConnectionError"; }
};

// No session could be opened at all (refused, unreachable, cut in the greeting or LOGIN):
// another try straight away would meet the same server, after the same wait.
class ImapConnectFailed : public ImapConnectionError {
  public:
    using ImapConnectionError::ImapConnectionError;
};

// ---- Factories, replaceable at start-up (fake mode) and in tests -------------------

// An account's server as the engine hands it to a client factory (timeouts in seconds); the
// protocol clients below take imap::ImapClientOptions and smtp::SmtpClientOptions.
struct AccountImapOptions {
    std::string host;
    int port = 993;
    bool ssl = true;                   // implicit TLS; IMAP never uses STARTTLS here
    bool ssl_verify_hostname = true;   // the chain is verified either way
    double timeout = DEFAULT_TIMEOUT;  // seconds, for connecting and for every read
};
using ImapClientFactory =
    std::function<std::unique_ptr<imap::ImapProtocolClient>(const AccountImapOptions&)>;

struct AccountSmtpOptions {
    std::string host;
    int port = 465;
    bool ssl_verify_hostname = true;  // for implicit TLS and for STARTTLS
    bool debug = false;               // protocol trace to standard error
    double timeout = 0;               // seconds per read; 0 = none
};
// Connects (with TLS at once for the implicit-TLS factory) and reads the greeting.
using SmtpClientFactory =
    std::function<std::unique_ptr<smtp::SmtpClient>(const AccountSmtpOptions&)>;

void set_imap_client_factory(ImapClientFactory factory);
void set_smtp_ssl_client_factory(SmtpClientFactory factory);
void set_smtp_client_factory(SmtpClientFactory factory);
// Back to the network clients.
void reset_connection_factories();

// The secret-store look-up for a connection's password: (section, host, username).
using PasswordLookup = std::function<std::optional<std::string>(
    const std::string& section, const std::string& host, const std::string& username)>;
void set_password_lookup(PasswordLookup lookup);
void reset_password_lookup();

// ---- IMAP ---------------------------------------------------------------------------

struct ImapConnectionSettings {
    std::string host;
    int port = 993;
    std::string username;
    std::string password;  // empty: looked up in the secret store when first needed
    bool ssl = true;
    bool ssl_verify_hostname = true;
    double timeout = DEFAULT_TIMEOUT;
    int max_connections = DEFAULT_CONNECTIONS;
    int max_attempts = DEFAULT_ATTEMPTS;
};

class ImapConnectionPool;

// What the IMAP pool and the SMTP connection share: the account they serve and its
// connection settings, whose password may be filled in from the secret store at first use.
template <class Settings>
class AccountConnection {
  public:
    const std::string& account_name() const { return account_name_; }
    std::string account() const { return format_account(account_name_); }
    const std::string& host() const { return settings_.host; }
    int port() const { return settings_.port; }
    const std::string& username() const { return settings_.username; }
    std::string password() const {
        std::lock_guard<std::mutex> lock(password_mutex_);
        return settings_.password;
    }
    bool ssl() const { return settings_.ssl; }
    bool ssl_verify_hostname() const { return settings_.ssl_verify_hostname; }

  protected:
    AccountConnection(std::string account_name, Settings settings)
        : account_name_(std::move(account_name)), settings_(std::move(settings)) {}

    std::string account_name_;
    Settings settings_;  // password guarded by password_mutex_
    mutable std::mutex password_mutex_;
};

class ImapConnectionWrapper {
  public:
    explicit ImapConnectionWrapper(ImapConnectionPool& config);
    ImapConnectionWrapper(const ImapConnectionWrapper&) = delete;
    ImapConnectionWrapper& operator=(const ImapConnectionWrapper&) = delete;

    const ImapConnectionPool& config() const { return config_; }

    void set_selected_folder(const std::string& name);
    void unset_selected_folder();
    const std::optional<std::string>& selected_folder() const { return selected_folder_; }
    bool connected() const { return imap_ != nullptr; }

    void make_imap();
    void try_make_imap();

    // The operations of ImapProtocolClient, each with connecting and retries.
    void login(const std::string& username, const std::string& password);
    void select_folder(const std::string& folder);
    void unselect_folder();
    std::vector<std::string> capabilities();
    std::vector<imap::ListEntry> list_folders();
    bool folder_exists(const std::string& folder);
    void create_folder(const std::string& folder);
    std::map<std::string, std::int64_t> folder_status(const std::string& folder,
                                                      const std::vector<std::string>& items);
    std::vector<std::uint64_t> search(const std::vector<imap::Value>& criteria);
    imap::FetchResult fetch(const std::vector<std::uint64_t>& uids,
                            const std::vector<std::string>& items);
    // An APPEND whose reply was lost may have been done. A composed message names itself
    // by its random MIME boundary: the reconnected session selects the folder and appends
    // again only when no message there has it. A message without one is not sent again
    // (ImapConnectionError), as for COPY.
    void append(const std::string& folder, const std::string& message,
                const std::vector<std::string>& flags);
    // Whether `folder` already holds a message with the composed message's MIME boundary
    // (false for a message without one): filing it again would give a second copy.
    bool holds_message(const std::string& folder, const std::string& message);
    // A COPY whose reply was lost (cut, timed out) may have been done: it is not repeated,
    // and ends as ImapConnectionError, so that no message is filed twice. A NO or BAD
    // answer left the target untouched and is retried as any other operation.
    void copy(const std::vector<std::uint64_t>& uids, const std::string& folder);
    // UID MOVE, for servers that offer it. Repeating it is harmless: UIDs that were moved
    // are gone from the selected folder, so a repeat moves nothing twice.
    void move(const std::vector<std::uint64_t>& uids, const std::string& folder);
    void delete_messages(const std::vector<std::uint64_t>& uids);
    void expunge(const std::vector<std::uint64_t>& uids);
    void add_flags(const std::vector<std::uint64_t>& uids, const std::vector<std::string>& flags);
    void remove_flags(const std::vector<std::uint64_t>& uids,
                      const std::vector<std::string>& flags);
    void noop();
    std::optional<std::string> find_special_folder(const std::string& attribute);

    // Whether an operation may be sent again after its reply was lost.
    enum class Repeat { always, only_after_an_answer };

    // Runs one operation on the live connection under the retry rules; `arguments` is
    // the readable text of the positional arguments for the timing line.
    template <class Operation>
    auto run(const char* name, const std::string& arguments, Operation&& operation,
             Repeat repeat = Repeat::always)
        -> std::invoke_result_t<Operation&, imap::ImapProtocolClient&>;

  private:
    // Counts a failed attempt: throws ImapConnectionError once the retries are spent,
    // otherwise logs it and reconnects. A reconnect cut by the server or the network
    // counts as the next attempt; any other reconnect failure ends the operation.
    void retry_after(const std::exception& failure, int& attempts);
    // Ends an operation that must not be repeated after its reply was lost: drops the
    // connection (its state is unknown) and throws ImapConnectionError.
    [[noreturn]] void give_up_after_loss(const char* name, const std::exception& failure);
    // Selects `folder` on `c` and says whether a message there has this MIME boundary.
    bool holds_boundary(imap::ImapProtocolClient& c, const std::string& folder,
                        const std::string& boundary);
    void log_completed(const char* name, const std::string& arguments,
                       std::chrono::steady_clock::time_point start);

    friend class ImapConnectionPool;

    ImapConnectionPool& config_;
    std::unique_ptr<imap::ImapProtocolClient> imap_;
    std::optional<std::string> selected_folder_;
    // The current borrower named a folder: a reconnect selects the remembered one again.
    bool folder_wanted_ = false;
    // The live session ran a LIST, or a STATUS of a folder it has not selected. On a large
    // maildir Dovecot then makes every later SELECT on that session re-read the folder's
    // UID list (hundreds of milliseconds at 100,000 messages, against one or two on a
    // session that never did), so the pool keeps such sessions away from SELECTs.
    bool listed_ = false;
    // While borrowed: the folder it is counted under in the pool's busy folders (under the
    // pool's stack mutex).
    std::optional<std::string> busy_folder_;
};

// A borrowed wrapper. Leaving its scope (normally or by an error) gives the wrapper back
// with its folder still selected and remembered.
class ImapConnectionHandle {
  public:
    ImapConnectionHandle(ImapConnectionPool& pool, ImapConnectionWrapper* wrapper);
    ~ImapConnectionHandle();
    ImapConnectionHandle(ImapConnectionHandle&& other) noexcept;
    ImapConnectionHandle& operator=(ImapConnectionHandle&&) = delete;
    ImapConnectionHandle(const ImapConnectionHandle&) = delete;
    ImapConnectionHandle& operator=(const ImapConnectionHandle&) = delete;

    ImapConnectionWrapper* operator->() const { return wrapper_; }
    ImapConnectionWrapper& operator*() const { return *wrapper_; }
    ImapConnectionWrapper& get() const { return *wrapper_; }

  private:
    ImapConnectionPool* pool_;
    ImapConnectionWrapper* wrapper_;
};

class ImapConnectionPool : public AccountConnection<ImapConnectionSettings> {
  public:
    ImapConnectionPool(std::string account_name, ImapConnectionSettings settings);
    ~ImapConnectionPool();
    ImapConnectionPool(const ImapConnectionPool&) = delete;
    ImapConnectionPool& operator=(const ImapConnectionPool&) = delete;

    // Borrows a wrapper, waiting while none is free: one that already has the named folder
    // selected when there is one (the one returned last among them), otherwise the one
    // returned last. A named folder that the wrapper does not have selected is selected
    // (no SELECT otherwise); a borrower without a folder may get a wrapper with one.
    [[nodiscard]] ImapConnectionHandle get_connection(
        const std::optional<std::string>& selected_folder = std::nullopt);
    // Borrows for work that waits better than it selects (body parts for reading): while a
    // wrapper that has `folder` selected is busy and none such is free, waits for one to come
    // back rather than selecting the folder on another session, which on a large maildir
    // costs the server a re-read of the folder's UID list (hundreds of milliseconds at
    // 100,000 messages, against a millisecond or two for a fetch). When no wrapper has the
    // folder, behaves as get_connection(folder). A kept selection gets no NOOP: the session
    // may not yet know of expunges by other sessions (see Folder::get_email_parts).
    [[nodiscard]] ImapConnectionHandle get_connection_with_folder(const std::string& folder);

    // "[IMAP Account: Account({name})]: {message}"
    void log(log::Level level, const std::string& message,
             std::source_location where = std::source_location::current()) const;

    double timeout() const { return settings_.timeout; }
    int max_attempts() const { return settings_.max_attempts; }
    int max_connections() const { return settings_.max_connections; }
    // Wrappers on the stack right now.
    std::size_t free_count() const;
    // Wrappers on the stack right now that have `folder` selected.
    std::size_t free_count_with_folder(const std::string& folder) const;

  private:
    friend class ImapConnectionHandle;
    // Under stack_mutex_, with the stack not empty.
    ImapConnectionWrapper* take_wrapper(const std::optional<std::string>& selected_folder);
    void give_back(ImapConnectionWrapper* wrapper);
    ImapConnectionHandle borrow(const std::optional<std::string>& selected_folder,
                                bool wait_for_kept);

    std::vector<std::unique_ptr<ImapConnectionWrapper>> wrappers_;
    mutable std::mutex stack_mutex_;
    std::condition_variable stack_changed_;
    std::vector<ImapConnectionWrapper*> stack_;  // top is back()
    // Borrowed wrappers by the folder they will have selected when they come back.
    std::map<std::string, int> busy_folders_;
};

// ---- SMTP ---------------------------------------------------------------------------

struct SmtpConnectionSettings {
    std::string host;
    int port = 465;
    std::string username;
    std::string password;
    bool ssl = true;  // implicit TLS
    bool ssl_verify_hostname = true;
    bool tls = false;  // STARTTLS after connecting
};

// One open, authenticated SMTP connection. Leaving its scope normally sends QUIT;
// leaving it by an error closes the connection without QUIT.
class SmtpConnectionHandle {
  public:
    SmtpConnectionHandle(const class SmtpConnection& owner,
                         std::unique_ptr<smtp::SmtpClient> client);
    ~SmtpConnectionHandle();
    SmtpConnectionHandle(SmtpConnectionHandle&& other) noexcept;
    SmtpConnectionHandle& operator=(SmtpConnectionHandle&&) = delete;
    SmtpConnectionHandle(const SmtpConnectionHandle&) = delete;
    SmtpConnectionHandle& operator=(const SmtpConnectionHandle&) = delete;

    smtp::SmtpClient* operator->() const { return client_.get(); }
    smtp::SmtpClient& operator*() const { return *client_; }

    // Ends the work normally now: QUIT, whose failure reaches the caller.
    void quit();

  private:
    const SmtpConnection* owner_;
    std::unique_ptr<smtp::SmtpClient> client_;
    int uncaught_at_entry_;
};

class SmtpConnection : public AccountConnection<SmtpConnectionSettings> {
  public:
    SmtpConnection(std::string account_name, SmtpConnectionSettings settings);

    [[nodiscard]] SmtpConnectionHandle get_connection();

    // "[SMTP Account: Account({name})]: {message}"
    void log(log::Level level, const std::string& message,
             std::source_location where = std::source_location::current()) const;

    // "{host}:{port}"
    std::string address() const;
    bool tls() const { return settings_.tls; }
};

// ---- template definition ------------------------------------------------------------

template <class Operation>
auto ImapConnectionWrapper::run(const char* name, const std::string& arguments,
                                Operation&& operation, Repeat repeat)
    -> std::invoke_result_t<Operation&, imap::ImapProtocolClient&> {
    using Result = std::invoke_result_t<Operation&, imap::ImapProtocolClient&>;
    // The first connection is outside the retry loop: its failure ends the operation.
    if (!imap_) try_make_imap();
    const auto start = std::chrono::steady_clock::now();
    int attempts = 0;
    for (;;) {
        try {
            if constexpr (std::is_void_v<Result>) {
                operation(*imap_);
                log_completed(name, arguments, start);
                return;
            } else {
                Result result = operation(*imap_);
                log_completed(name, arguments, start);
                return result;
            }
        } catch (const imap::ImapAbortError& failure) {  // cut, BYE, garbage: reply lost
            if (repeat == Repeat::only_after_an_answer) give_up_after_loss(name, failure);
            retry_after(failure, attempts);
        } catch (const imap::ImapError& failure) {  // NO/BAD, refused logins
            retry_after(failure, attempts);
        } catch (const OSError& failure) {  // sockets, time-outs, TLS: reply lost
            if (repeat == Repeat::only_after_an_answer) give_up_after_loss(name, failure);
            retry_after(failure, attempts);
        }
    }
}

}  // namespace orvelle::mail
