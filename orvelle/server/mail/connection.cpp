#include "orvelle/server/mail/connection.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "orvelle/platform/imap/client.hpp"
#include "orvelle/platform/smtp/network_client.hpp"
#include "orvelle/secrets.hpp"
#include "orvelle/settings/constants.hpp"

namespace orvelle::mail {

namespace {

constexpr const char* MISSING_IMAP_PASSWORD =
    "Missing IMAP password! Please re-enter your password in settings.";
constexpr const char* MISSING_SMTP_PASSWORD =
    "Missing SMTP password! Please re-enter your password in settings.";
constexpr const char* PASSWORD_SECTION = "account";
// Long enough for a large attachment upload on a slow line, short enough that a
// stalled server does not hold a request thread for good.
constexpr double SMTP_READ_TIMEOUT = 60;

// ---- network clients -----------------------------------------------------------------

std::unique_ptr<imap::ImapProtocolClient> network_imap_client(const AccountImapOptions& options) {
    imap::ImapClientOptions client;
    client.host = options.host;
    client.port = options.port;
    client.ssl = options.ssl;
    client.verify_hostname = options.ssl_verify_hostname;
    client.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(options.timeout * 1000));
    return std::make_unique<imap::ImapClient>(client);
}

std::unique_ptr<smtp::SmtpClient> network_smtp(const AccountSmtpOptions& options, bool ssl) {
    smtp::SmtpClientOptions client;
    client.host = options.host;
    client.port = options.port;
    client.ssl = ssl;
    client.verify_hostname = options.ssl_verify_hostname;
    if (options.timeout > 0)
        client.timeout =
            std::chrono::milliseconds(static_cast<std::int64_t>(options.timeout * 1000));
    client.trace = options.debug;
    return std::make_unique<smtp::NetworkSmtpClient>(client);
}

std::unique_ptr<smtp::SmtpClient> network_smtp_ssl_client(const AccountSmtpOptions& options) {
    return network_smtp(options, true);
}

std::unique_ptr<smtp::SmtpClient> network_smtp_client(const AccountSmtpOptions& options) {
    return network_smtp(options, false);
}

std::optional<std::string> secret_store_lookup(const std::string& section, const std::string& host,
                                               const std::string& username) {
    return secrets::get_password(section, host, username);
}

// ---- replaceable seams -----------------------------------------------------------------

struct Seams {
    std::mutex mutex;
    ImapClientFactory imap = network_imap_client;
    SmtpClientFactory smtp_ssl = network_smtp_ssl_client;
    SmtpClientFactory smtp_plain = network_smtp_client;
    PasswordLookup password = secret_store_lookup;
};

Seams& seams() {
    static Seams s;
    return s;
}

template <class Member>
auto current(Member Seams::*member) {
    std::lock_guard<std::mutex> lock(seams().mutex);
    return seams().*member;
}

// Fills an empty password from the secret store, under the owner's mutex so that
// concurrent first uses neither tear it nor look it up twice.
std::string find_password(std::mutex& mutex, std::string& password, const std::string& host,
                          const std::string& username, const std::string& account_name,
                          const char* missing) {
    std::lock_guard<std::mutex> lock(mutex);
    if (password.empty()) {
        auto found = current(&Seams::password)(PASSWORD_SECTION, host, username);
        if (found) password = *found;
    }
    if (password.empty()) throw ConnectionSettingsError(missing, account_name);
    return password;
}

// "True" and "False", as the connection log lines have always spelled them.
const char* bool_text(bool value) {
    return value ? "True" : "False";
}

}  // namespace

std::string format_account(const std::string& account_name) {
    return "Account(" + account_name + ")";
}

void set_imap_client_factory(ImapClientFactory factory) {
    std::lock_guard<std::mutex> lock(seams().mutex);
    seams().imap = std::move(factory);
}

void set_smtp_ssl_client_factory(SmtpClientFactory factory) {
    std::lock_guard<std::mutex> lock(seams().mutex);
    seams().smtp_ssl = std::move(factory);
}

void set_smtp_client_factory(SmtpClientFactory factory) {
    std::lock_guard<std::mutex> lock(seams().mutex);
    seams().smtp_plain = std::move(factory);
}

void reset_connection_factories() {
    std::lock_guard<std::mutex> lock(seams().mutex);
    seams().imap = network_imap_client;
    seams().smtp_ssl = network_smtp_ssl_client;
    seams().smtp_plain = network_smtp_client;
}

void set_password_lookup(PasswordLookup lookup) {
    std::lock_guard<std::mutex> lock(seams().mutex);
    seams().password = std::move(lookup);
}

void reset_password_lookup() {
    set_password_lookup(secret_store_lookup);
}

// ---- ImapConnectionWrapper ------------------------------------------------------------

ImapConnectionWrapper::ImapConnectionWrapper(ImapConnectionPool& config) : config_(config) {}

void ImapConnectionWrapper::make_imap() {
    const std::string server = fmt::format("{}@{}:{} (ssl={})", config_.username(), config_.host(),
                                           config_.port(), bool_text(config_.ssl()));
    config_.log(log::Level::DEBUG, "Connecting to IMAP server: " + server);
    if (!config_.ssl_verify_hostname())
        config_.log(log::Level::WARNING, "Disabling SSL hostname verification!");

    AccountImapOptions options;
    options.host = config_.host();
    options.port = config_.port();
    options.ssl = config_.ssl();
    options.ssl_verify_hostname = config_.ssl_verify_hostname();
    options.timeout = config_.timeout();
    auto client = current(&Seams::imap)(options);
    if (!client) throw RuntimeError("IMAP client factory returned no client");

    client->login(config_.username(), config_.password());
    // A folder kept from an earlier borrow that this borrower did not name is forgotten
    // rather than selected again: it may be gone from the server, and its failed SELECT
    // would end an operation that never needed it.
    if (selected_folder_ && !folder_wanted_) selected_folder_.reset();
    if (selected_folder_) client->select_folder(*selected_folder_);

    // A retry has dropped the failed connection already (without LOGOUT).
    imap_ = std::move(client);
    listed_ = false;
    config_.log(log::Level::INFO, "Connected to IMAP server: " + server);
}

void ImapConnectionWrapper::try_make_imap() {
    // A connection the server or the network cuts while it opens (in the greeting, in
    // LOGIN) could not be opened, as much as one refused by the socket: both are the
    // connection error the API answers with 503. A refused LOGIN is an answer and stays.
    try {
        make_imap();
    } catch (const ImapConnectionError&) {
        throw;
    } catch (const OSError& failure) {
        throw ImapConnectFailed(failure.what(), config_.account_name());
    } catch (const imap::ImapAbortError& failure) {
        throw ImapConnectFailed(failure.what(), config_.account_name());
    }
}

void ImapConnectionWrapper::retry_after(const std::exception& failure, int& attempts) {
    std::string error = failure.what();
    for (;;) {
        if (attempts >= config_.max_attempts())
            throw ImapConnectionError(error, config_.account_name());
        ++attempts;
        config_.log(log::Level::CRITICAL,
                    fmt::format("IMAP error {}/{}: {}", attempts, config_.max_attempts(), error));
        // The failed connection goes before its replacement opens: one whose command was
        // refused is still a live session, and with it the server would briefly count one
        // session more than the pool's limit.
        imap_.reset();
        // The server that just cut a connection often cuts the next one too, at any point
        // of the greeting or LOGIN: such a failure is one more attempt, not the end. A
        // refused LOGIN or a refused SELECT of the remembered folder is an answer, and
        // ends the operation unchanged.
        try {
            try_make_imap();
            return;
        } catch (const imap::ImapAbortError& reconnect_failure) {
            error = reconnect_failure.what();
        } catch (const OSError& reconnect_failure) {
            error = reconnect_failure.what();
        }
    }
}

void ImapConnectionWrapper::give_up_after_loss(const char* name, const std::exception& failure) {
    config_.log(log::Level::CRITICAL,
                fmt::format("IMAP error: {} (reply lost; {} not repeated)", failure.what(), name));
    imap_.reset();
    throw ImapConnectionError(failure.what(), config_.account_name());
}

void ImapConnectionWrapper::log_completed(const char* name, const std::string& arguments,
                                          std::chrono::steady_clock::time_point start) {
    if (!log::enabled(log::Level::DEBUG)) return;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    config_.log(log::Level::DEBUG, fmt::format("Completed IMAP action: {}({}, {{}}) in {:.3f}ms",
                                               name, arguments, took.count()));
}

void ImapConnectionWrapper::set_selected_folder(const std::string& name) {
    // A SELECT that fails leaves no folder selected on the server (RFC 3501), and a
    // reconnect during its retries need not select the folder being left.
    selected_folder_.reset();
    select_folder(name);
    selected_folder_ = name;
}

void ImapConnectionWrapper::unset_selected_folder() {
    if (!selected_folder_) return;
    unselect_folder();
    selected_folder_.reset();
}

// ---- ImapConnectionHandle --------------------------------------------------------------

ImapConnectionHandle::ImapConnectionHandle(ImapConnectionPool& pool, ImapConnectionWrapper* wrapper)
    : pool_(&pool), wrapper_(wrapper) {}

ImapConnectionHandle::ImapConnectionHandle(ImapConnectionHandle&& other) noexcept
    : pool_(other.pool_), wrapper_(other.wrapper_) {
    other.wrapper_ = nullptr;
}

ImapConnectionHandle::~ImapConnectionHandle() {
    if (!wrapper_) return;
    // The folder stays selected and remembered: the next borrower of the same folder
    // then runs no SELECT, which on a large folder costs a re-read of the server's UID
    // list. A borrower of another folder selects its own, which closes this one without
    // expunging.
    pool_->give_back(wrapper_);
}

// ---- ImapConnectionPool ---------------------------------------------------------------

ImapConnectionPool::ImapConnectionPool(std::string account_name, ImapConnectionSettings settings)
    : AccountConnection(std::move(account_name), std::move(settings)) {
    const int count = std::max(1, settings_.max_connections);
    wrappers_.reserve(count);
    stack_.reserve(count);
    for (int i = 0; i < count; ++i) {
        wrappers_.push_back(std::make_unique<ImapConnectionWrapper>(*this));
        stack_.push_back(wrappers_.back().get());
    }
}

ImapConnectionPool::~ImapConnectionPool() = default;

std::size_t ImapConnectionPool::free_count() const {
    std::lock_guard<std::mutex> lock(stack_mutex_);
    return stack_.size();
}

std::size_t ImapConnectionPool::free_count_with_folder(const std::string& folder) const {
    std::lock_guard<std::mutex> lock(stack_mutex_);
    return static_cast<std::size_t>(
        std::count_if(stack_.begin(), stack_.end(),
                      [&](ImapConnectionWrapper* w) { return w->selected_folder() == folder; }));
}

void ImapConnectionPool::log(log::Level level, const std::string& message,
                             std::source_location where) const {
    if (!log::enabled(level)) return;
    log::write(level, "[IMAP Account: " + account() + "]: " + message, where.file_name());
}

ImapConnectionHandle ImapConnectionPool::get_connection(
    const std::optional<std::string>& selected_folder) {
    return borrow(selected_folder, false);
}

ImapConnectionHandle ImapConnectionPool::get_connection_with_folder(const std::string& folder) {
    return borrow(folder, true);
}

ImapConnectionHandle ImapConnectionPool::borrow(const std::optional<std::string>& selected_folder,
                                                bool wait_for_kept) {
    find_password(password_mutex_, settings_.password, settings_.host, settings_.username,
                  account_name_, MISSING_IMAP_PASSWORD);

    ImapConnectionWrapper* wrapper = nullptr;
    std::size_t free = 0;
    {
        std::unique_lock<std::mutex> lock(stack_mutex_);
        stack_changed_.wait(lock, [&] {
            if (stack_.empty()) return false;
            if (!wait_for_kept) return true;
            if (!busy_folders_.count(*selected_folder)) return true;
            return std::any_of(stack_.begin(), stack_.end(), [&](ImapConnectionWrapper* w) {
                return w->selected_folder() == selected_folder;
            });
        });
        wrapper = take_wrapper(selected_folder);
        // A folder-less borrower leaves the selection as it is.
        wrapper->busy_folder_ = selected_folder ? selected_folder : wrapper->selected_folder();
        if (wrapper->busy_folder_) ++busy_folders_[*wrapper->busy_folder_];
        free = stack_.size();
    }
    log(log::Level::DEBUG, fmt::format("Got connection from pool: {} (-1)", free));

    // From here on the handle gives the wrapper back, also when selecting fails.
    ImapConnectionHandle handle(*this, wrapper);
    wrapper->folder_wanted_ = selected_folder.has_value();
    if (selected_folder && wrapper->selected_folder() == selected_folder) {
        // Body parts are read without it: a part of a UID never changes, and a UID that
        // another session expunged answers with a NIL body, which the reader tells apart.
        if (wait_for_kept) return handle;
        // A kept selection shows the folder as it was when last used: the server reports
        // what other clients changed since (arrivals, expunges, flags) only in reply to a
        // command that allows it, and UID SEARCH need not be one. A NOOP brings the session
        // up to date, as a fresh SELECT did, for a fraction of its cost; a session the
        // server dropped while idle is rebuilt (and the folder selected) by its retry.
        wrapper->noop();
    } else if (selected_folder) {
        wrapper->set_selected_folder(*selected_folder);
    }
    return handle;
}

ImapConnectionWrapper* ImapConnectionPool::take_wrapper(
    const std::optional<std::string>& selected_folder) {
    // Walks the stack from the wrapper returned last down to the first, so that every
    // preference still favours the most recently used connection, and connected wrappers
    // (always above the never-used ones) before unconnected ones.
    auto take = [this](auto found) {
        ImapConnectionWrapper* wrapper = *found;
        stack_.erase(std::prev(found.base()));
        return wrapper;
    };
    auto find = [this](auto&& wanted) {
        return std::find_if(stack_.rbegin(), stack_.rend(), wanted);
    };
    if (selected_folder) {
        // No SELECT at all; else a session that never listed, whose SELECT stays cheap.
        auto kept =
            find([&](ImapConnectionWrapper* w) { return w->selected_folder() == selected_folder; });
        if (kept != stack_.rend()) return take(kept);
        auto clean = find([](ImapConnectionWrapper* w) { return !w->listed_; });
        if (clean != stack_.rend()) return take(clean);
    } else {
        // Folder-less work (LIST, STATUS, CREATE, APPEND) goes where such work ran before,
        // so that it leaves the sessions that page alone.
        auto lister = find([](ImapConnectionWrapper* w) { return w->listed_; });
        if (lister != stack_.rend()) return take(lister);
    }
    return take(stack_.rbegin());
}

void ImapConnectionPool::give_back(ImapConnectionWrapper* wrapper) {
    std::size_t free = 0;
    {
        std::lock_guard<std::mutex> lock(stack_mutex_);
        if (wrapper->busy_folder_) {
            auto busy = busy_folders_.find(*wrapper->busy_folder_);
            if (busy != busy_folders_.end() && --busy->second <= 0) busy_folders_.erase(busy);
            wrapper->busy_folder_.reset();
        }
        stack_.push_back(wrapper);
        free = stack_.size();
    }
    // Waiters differ in what they wait for (any wrapper, or one with their folder).
    stack_changed_.notify_all();
    try {
        log(log::Level::DEBUG, fmt::format("Returned connection to pool: {} (+1)", free));
    } catch (...) {
    }
}

// ---- SMTP -----------------------------------------------------------------------------

SmtpConnectionHandle::SmtpConnectionHandle(const SmtpConnection& owner,
                                           std::unique_ptr<smtp::SmtpClient> client)
    : owner_(&owner), client_(std::move(client)), uncaught_at_entry_(std::uncaught_exceptions()) {}

SmtpConnectionHandle::SmtpConnectionHandle(SmtpConnectionHandle&& other) noexcept
    : owner_(other.owner_),
      client_(std::move(other.client_)),
      uncaught_at_entry_(other.uncaught_at_entry_) {}

void SmtpConnectionHandle::quit() {
    if (!client_) return;
    auto client = std::move(client_);
    try {
        client->quit();
    } catch (...) {
        client->close();
        throw;
    }
}

SmtpConnectionHandle::~SmtpConnectionHandle() {
    if (!client_) return;
    if (std::uncaught_exceptions() > uncaught_at_entry_) {
        // The caller's work failed: no QUIT.
        client_->close();
        return;
    }
    try {
        client_->quit();
    } catch (const std::exception& failure) {
        // The message was already accepted; a failed goodbye must not turn the send
        // into a failure once the caller's scope is gone.
        client_->close();
        try {
            owner_->log(log::Level::DEBUG, std::string("QUIT failed: ") + failure.what());
        } catch (...) {
        }
    } catch (...) {
        client_->close();
    }
}

SmtpConnection::SmtpConnection(std::string account_name, SmtpConnectionSettings settings)
    : AccountConnection(std::move(account_name), std::move(settings)) {}

std::string SmtpConnection::address() const {
    return fmt::format("{}:{}", settings_.host, settings_.port);
}

void SmtpConnection::log(log::Level level, const std::string& message,
                         std::source_location where) const {
    if (!log::enabled(level)) return;
    log::write(level, "[SMTP Account: " + account() + "]: " + message, where.file_name());
}

SmtpConnectionHandle SmtpConnection::get_connection() {
    // Settings copied under the lock: only the password ever changes.
    const std::string password =
        find_password(password_mutex_, settings_.password, settings_.host, settings_.username,
                      account_name_, MISSING_SMTP_PASSWORD);

    const std::string server =
        fmt::format("{}@{}:{} (ssl={}, tls={})", settings_.username, settings_.host, settings_.port,
                    bool_text(settings_.ssl), bool_text(settings_.tls));
    log(log::Level::DEBUG, "Connecting to SMTP server: " + server);

    AccountSmtpOptions options;
    options.host = settings_.host;
    options.port = settings_.port;
    options.ssl_verify_hostname = settings_.ssl_verify_hostname;
    options.debug = constants::env().DEBUG_SMTP;
    options.timeout = SMTP_READ_TIMEOUT;

    std::unique_ptr<smtp::SmtpClient> client;
    if (settings_.ssl) {
        if (!settings_.ssl_verify_hostname)
            log(log::Level::WARNING, "Disabling SSL hostname verification!");
        client = current(&Seams::smtp_ssl)(options);
    } else {
        client = current(&Seams::smtp_plain)(options);
    }
    if (!client) throw RuntimeError("SMTP client factory returned no client");

    try {
        if (settings_.tls) {
            if (!settings_.ssl_verify_hostname)
                log(log::Level::WARNING, "Disabling SSL hostname verification!");
            client->starttls();
        }
        client->login(settings_.username, password);
    } catch (...) {
        client->close();
        throw;
    }
    return SmtpConnectionHandle(*this, std::move(client));
}

}  // namespace orvelle::mail
