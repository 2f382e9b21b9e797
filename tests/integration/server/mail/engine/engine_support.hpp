// Shared pieces of the engine suites against the real Dovecot of the test mail stack: a
// private app directory (folders.db, contacts.db, settings.json), a recording wrapper around
// the network IMAP client (commands, live connections per user, optional fault hooks), an
// admin connection that changes the server behind the engine's back, and message builders.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mailstack/mailstack_env.hpp"
#include "orvelle/platform/imap/client.hpp"
#include "orvelle/server/mail/account.hpp"
#include "orvelle/server/mail/contacts.hpp"
#include "orvelle/server/mail/database.hpp"
#include "orvelle/server/mail/folder.hpp"
#include "orvelle/server/mail/folder_cache.hpp"
#include "orvelle/server/mail/service.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/store.hpp"
#include "support/engine_reset.hpp"

namespace engine_test {

namespace mail = orvelle::mail;
namespace imap = orvelle::imap;
namespace fs = std::filesystem;
using orvelle::Json;
using orvelle::testing::Mailstack;

// Loaded on the first call and shared from then on; being an inline function, it yields one
// instance for all source files that include this header.
inline const Mailstack& stack() {
    static Mailstack m = Mailstack::load();
    return m;
}

inline std::string unique(const std::string& base) {
    return orvelle::testing::unique_name(base);
}

// ---- recording client -----------------------------------------------------------------------

struct Command {
    // Empty for commands sent before login, because RecordingClient stores the user only once
    // login has succeeded.
    std::string user;
    std::string name;  // operation name: search, fetch, folder_status, ...
    std::string detail;
    std::string host;  // the host the engine connected to
    int session = 0;   // the recording client (one per connection) that sent it
};

// Uses two locks. `mutex_` guards the command list and the counters and is held only inside the
// methods here; `hook_mutex` guards the public hooks and hidden capabilities, which tests set
// directly. As they are separate, a fetch hook, which runs under `hook_mutex`, can still call
// count() or commands().
class Recorder {
  public:
    void record(const std::string& user, const std::string& name, const std::string& detail = "",
                const std::string& host = "", int session = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back({user, name, detail, host, session});
    }
    // Keeps the number of live connections per user and its peak. Connect, connect, close, connect
    // gives live counts 1, 2, 1, 2 and a peak of 2.
    void connected(const std::string& user) {
        std::lock_guard<std::mutex> lock(mutex_);
        int& n = alive_[user];
        ++n;
        if (n > max_alive_[user]) max_alive_[user] = n;
    }
    // Lowers only the live count; the peak stays. Each call has to match an earlier connected()
    // for the same user.
    void closed(const std::string& user) {
        std::lock_guard<std::mutex> lock(mutex_);
        --alive_[user];
    }
    // Drops the commands only. Live and peak counts carry on, so max_alive() also covers
    // connections made before the call.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.clear();
    }
    // A copy taken under the lock, so a test can walk through it while engine connections go on
    // recording.
    std::vector<Command> commands() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }
    // The name must match exactly, the detail only in part, and the default empty part matches
    // every detail. Mind prefixes: "| 1" also matches a fetch recorded as "FLAGS | 12".
    int count(const std::string& name, const std::string& detail_part = "") const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& c : commands_)
            if (c.name == name && c.detail.find(detail_part) != std::string::npos) ++n;
        return n;
    }
    int max_alive(const std::string& user) const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Uses find() because operator[] would insert an entry, which a const method cannot do. A
        // user who never logged in counts as 0.
        auto it = max_alive_.find(user);
        return it == max_alive_.end() ? 0 : it->second;
    }

    // Changes a FETCH response before the engine sees it (a misbehaving server).
    std::function<void(const std::vector<std::string>& items, imap::FetchResult&)> fetch_hook;
    // Runs after an APPEND the server did (a reply lost on the way may be thrown here).
    std::function<void()> after_append_hook;
    // A capability left out of CAPABILITY replies on every host (a server without that
    // extension).
    std::string hidden_capability;
    // Hold this while changing a hook or a hidden capability once clients may be running. It is
    // not recursive, so a fetch hook must not call fetch(), capabilities() or append() on a
    // recording client: they would wait for the lock their own thread holds.
    std::mutex hook_mutex;
    // Capabilities that connections to a host do not show the engine (a server without
    // them), by host name; set before the engine connects.
    std::map<std::string, std::vector<std::string>> hidden_capabilities;

  private:
    mutable std::mutex mutex_;
    std::vector<Command> commands_;
    std::map<std::string, int> alive_;
    std::map<std::string, int> max_alive_;
};

// One recorder for the whole process, since clients are created deep inside the engine and tests
// have no other handle on them.
inline Recorder& recorder() {
    static Recorder r;
    return r;
}

// Puts single spaces between the items: {"A", "B"} becomes "A B", and an empty list an empty
// string.
inline std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
    return out;
}

// Wraps one connection and passes every call on to it. Commands are recorded before they are
// forwarded, so one that throws still shows up in the recorder. login, unselect_folder, noop and
// find_special_folder leave no command entry, so count() finds none for them.
class RecordingClient : public imap::ImapProtocolClient {
  public:
    explicit RecordingClient(std::unique_ptr<imap::ImapProtocolClient> inner, std::string host = "")
        : inner_(std::move(inner)), host_(std::move(host)) {
        // Shared by all instances and atomic, as connections may be opened from several threads.
        // Numbers start at 1, which leaves 0 for records without a session.
        static std::atomic<int> sessions{0};
        id_ = ++sessions;
    }
    // Reports a close only if login succeeded, which keeps connected() and closed() in pairs. The
    // body runs before `inner_` is destroyed, so the live count drops just before the network
    // client goes away.
    ~RecordingClient() override {
        if (!user_.empty()) recorder().closed(user_);
    }
    // Forwards first: if the server refuses, the exception leaves `user_` empty and the connection
    // is never counted as live.
    void login(const std::string& username, const std::string& password) override {
        inner_->login(username, password);
        user_ = username;
        recorder().connected(user_);
    }
    void select_folder(const std::string& folder) override {
        recorder().record(user_, "select_folder", folder, host_, id_);
        inner_->select_folder(folder);
    }
    void unselect_folder() override { inner_->unselect_folder(); }
    std::vector<std::string> capabilities() override {
        recorder().record(user_, "capabilities", "", host_, id_);
        auto capabilities = inner_->capabilities();
        // Taken only after the server has answered, so a slow reply does not block other clients
        // or a test that wants to set a hook.
        std::lock_guard<std::mutex> lock(recorder().hook_mutex);
        std::erase(capabilities, recorder().hidden_capability);
        // Looks up by the host given at construction; find() avoids adding an empty entry for
        // hosts that hide nothing.
        auto hidden = recorder().hidden_capabilities.find(host_);
        if (hidden != recorder().hidden_capabilities.end())
            for (const auto& name : hidden->second) std::erase(capabilities, name);
        return capabilities;
    }
    std::vector<imap::ListEntry> list_folders() override {
        recorder().record(user_, "list_folders", "", host_, id_);
        return inner_->list_folders();
    }
    bool folder_exists(const std::string& folder) override {
        recorder().record(user_, "folder_exists", folder, host_, id_);
        return inner_->folder_exists(folder);
    }
    void create_folder(const std::string& folder) override {
        recorder().record(user_, "create_folder", folder, host_, id_);
        inner_->create_folder(folder);
    }
    std::map<std::string, std::int64_t> folder_status(
        const std::string& folder, const std::vector<std::string>& items) override {
        recorder().record(user_, "folder_status", folder, host_, id_);
        return inner_->folder_status(folder, items);
    }
    std::vector<std::uint64_t> search(const std::vector<imap::Value>& criteria) override {
        // Joins the text of each criterion with spaces, so a test can look for part of a search
        // through count().
        std::string detail;
        for (const auto& c : criteria) detail += (detail.empty() ? "" : " ") + c.text;
        recorder().record(user_, "search", detail, host_, id_);
        return inner_->search(criteria);
    }
    imap::FetchResult fetch(const std::vector<std::uint64_t>& uids,
                            const std::vector<std::string>& items) override {
        // Items come first, then a bar, then the uids: items {"FLAGS"} with uids 4 and 7 are
        // recorded as "FLAGS | 4 7".
        std::string detail = join(items) + " |";
        for (auto uid : uids) detail += " " + std::to_string(uid);
        recorder().record(user_, "fetch", detail, host_, id_);
        auto result = inner_->fetch(uids, items);
        std::lock_guard<std::mutex> lock(recorder().hook_mutex);
        // The hook gets the result by reference and may alter it in place. It runs with the lock
        // held, so fetch hooks of different connections never overlap.
        if (recorder().fetch_hook) recorder().fetch_hook(items, result);
        return result;
    }
    void append(const std::string& folder, const std::string& message,
                const std::vector<std::string>& flags) override {
        recorder().record(user_, "append", folder, host_, id_);
        inner_->append(folder, message, flags);
        // Reached only when the server accepted the message. If the append itself throws, the hook
        // is not taken and waits for the next one.
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(recorder().hook_mutex);
            // Moves the hook out and clears it in one step, so it fires once, for whichever client
            // appends first. It is called after the lock is released, so it may throw or use other
            // clients freely.
            hook = std::exchange(recorder().after_append_hook, nullptr);
        }
        if (hook) hook();
    }
    // For copy and move the detail is the target folder; neither the source folder nor the uids
    // are recorded.
    void copy(const std::vector<std::uint64_t>& uids, const std::string& folder) override {
        recorder().record(user_, "copy", folder, host_, id_);
        inner_->copy(uids, folder);
    }
    void move(const std::vector<std::uint64_t>& uids, const std::string& folder) override {
        recorder().record(user_, "move", folder, host_, id_);
        inner_->move(uids, folder);
    }
    // Recorded without detail, like expunge, so tests can count these calls but not see which uids
    // they named.
    void delete_messages(const std::vector<std::uint64_t>& uids) override {
        recorder().record(user_, "delete_messages", "", host_, id_);
        inner_->delete_messages(uids);
    }
    void expunge(const std::vector<std::uint64_t>& uids) override {
        recorder().record(user_, "expunge", "", host_, id_);
        inner_->expunge(uids);
    }
    // The detail lists the flags, not the messages they were set on; remove_flags does the same.
    void add_flags(const std::vector<std::uint64_t>& uids,
                   const std::vector<std::string>& flags) override {
        recorder().record(user_, "add_flags", join(flags), host_, id_);
        inner_->add_flags(uids, flags);
    }
    void remove_flags(const std::vector<std::uint64_t>& uids,
                      const std::vector<std::string>& flags) override {
        recorder().record(user_, "remove_flags", join(flags), host_, id_);
        inner_->remove_flags(uids, flags);
    }
    void noop() override { inner_->noop(); }
    std::optional<std::string> find_special_folder(const std::string& attribute) override {
        return inner_->find_special_folder(attribute);
    }

  private:
    std::unique_ptr<imap::ImapProtocolClient> inner_;
    std::string host_;
    int id_ = 0;
    std::string user_;
};

inline std::unique_ptr<imap::ImapClient> network_client(const std::string& host, int port, bool ssl,
                                                        double timeout) {
    imap::ImapClientOptions options;
    options.host = host;
    options.port = port;
    options.ssl = ssl;
    // The timeout is given in seconds and may be fractional: 0.5 becomes 500 ms. Anything below a
    // millisecond is cut off, so 1.2345 becomes 1234 ms.
    options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000));
    return std::make_unique<imap::ImapClient>(options);
}

// From here on each IMAP connection the engine opens through the factory gets its own
// RecordingClient. The host is passed along as well, since records and per-host hidden
// capabilities depend on it.
inline void install_recording_factory() {
    mail::set_imap_client_factory(
        [](const mail::AccountImapOptions& o) -> std::unique_ptr<imap::ImapProtocolClient> {
            return std::make_unique<RecordingClient>(
                network_client(o.host, o.port, o.ssl, o.timeout), o.host);
        });
}

// ---- admin connection -----------------------------------------------------------------------

// A connection of its own, outside the engine, for arranging and inspecting the server.
class Admin {
  public:
    // Connects without the recording wrapper, so nothing done here appears in the recorder or in
    // its live counts. Login happens in the constructor, and any user other than alice is tried
    // with bob's password.
    explicit Admin(const std::string& user = Mailstack::alice)
        : user_(user), client_(network_client(stack().host(), stack().imap_port(), false, 10)) {
        client_->login(
            user, user == Mailstack::alice ? Mailstack::alice_password : Mailstack::bob_password);
    }
    imap::ImapClient& operator*() { return *client_; }
    imap::ImapClient* operator->() { return client_.get(); }

    // Selects the folder only for the search and leaves it again, so the admin connection does not
    // keep it open while the engine works.
    std::vector<std::uint64_t> uids(const std::string& folder) {
        client_->select_folder(folder);
        auto found = client_->search({imap::Value::atom("ALL")});
        client_->unselect_folder();
        // Sorted so that tests can compare lists and take the first or last uid without relying on
        // the order of the server's reply.
        std::sort(found.begin(), found.end());
        return found;
    }
    std::vector<std::string> flags(const std::string& folder, std::uint64_t uid) {
        client_->select_folder(folder);
        auto result = client_->fetch({uid}, {"FLAGS"});
        client_->unselect_folder();
        std::vector<std::string> out;
        for (const auto& v : result.at(uid).at("FLAGS").list) out.push_back(v.text);
        return out;
    }

  private:
    std::string user_;
    std::unique_ptr<imap::ImapClient> client_;
};

// Each call creates a new Message-ID, while the date is the same for all messages, so it cannot
// tell them apart or order them. Subject, sender and body are inserted as given; a subject outside
// ASCII has to be encoded by the caller.
inline std::string simple_message(const std::string& subject,
                                  const std::string& body = "Hello there",
                                  const std::string& from = "Sender Person <sender@example.test>") {
    return "From: " + from + "\r\nTo: alice@example.test\r\nSubject: " + subject +
           "\r\nDate: Mon, 14 Dec 2020 14:59:00 +0100\r\nMessage-ID: <" + unique("m") +
           "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
           "charset=utf-8\r\n\r\n" +
           body + "\r\n";
}

// A folder on the server holding `count` simple messages "Message 1" .. "Message {count}".
inline std::string make_folder(Admin& admin, const std::string& base, int count) {
    const std::string name = unique(base);
    admin->create_folder(name);
    // Appended one after the other, so uids rise with the number in the subject: "Message 1" has
    // the lowest. No flags are set, so they start unread, and a count of 0 leaves the folder
    // empty.
    for (int i = 1; i <= count; ++i)
        admin->append(name, simple_message("Message " + std::to_string(i)), {});
    return name;
}

// Runs the command through the shell and returns its exit code. If it was ended by a signal or
// could not be started, the result is -1, which no normal exit gives.
inline int run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only builds the command line; pass it to run() to execute it. The arguments reach the shell
// unchanged, so the caller has to quote special characters.
inline std::string doveadm(const std::string& arguments) {
    return "doveadm -c " + stack().dovecot_conf() + " " + arguments;
}

// ---- the engine's environment ---------------------------------------------------------------

inline Json connection_record(const std::string& user, bool smtp = false) {
    // The SMTP record uses implicit TLS on the SMTPS port, the IMAP record a plain connection on
    // the IMAP port. No password is included, so the engine has to ask the lookup that EngineTest
    // installs.
    Json record = Json::object();
    if (smtp) record["tls"] = false;
    record["username"] = user;
    record["host"] = stack().host();
    record["port"] = smtp ? stack().smtps_port() : stack().imap_port();
    record["ssl"] = smtp;
    record["ssl_verify_hostname"] = true;
    return record;
}

// Both connections belong to the same user. `folders` is taken by value and moved into the record,
// and defaults to an empty object.
inline Json account_record(const std::string& name, const std::string& user,
                           Json folders = Json::object()) {
    Json account = Json::object();
    account["name"] = name;
    account["imap_connection"] = connection_record(user);
    account["smtp_connection"] = connection_record(user, true);
    account["folders"] = std::move(folders);
    return account;
}

// Gives each test its own directory, databases and settings file by redirecting the global
// environment, and puts the saved values back afterwards. As that environment is process-wide,
// tests based on this cannot run side by side in one process.
class EngineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ::setenv("SSL_CERT_FILE", stack().ca().c_str(), 1); }

    void SetUp() override {
        dir_ = fs::temp_directory_path() / unique("orvelle-engine");
        fs::create_directories(dir_);
        auto& env = orvelle::constants::mutable_env();
        // Must be copied before the assignments below, since TearDown hands this copy back as the
        // state to restore.
        saved_ = env;
        env.APP_DIR = dir_.string();
        env.CACHE_DIR = dir_.string();
        env.FOLDER_CACHE_DB_FILE = (dir_ / "folders.db").string();
        env.CONTACTS_CACHE_DB_FILE = (dir_ / "contacts.db").string();
        env.SETTINGS_FILE = (dir_ / "settings.json").string();
        env.CACHE_ENABLED = true;
        // This reset and the table creation come after the new paths are set, so that they act on
        // this test's directory and not on the previous one.
        orvelle::settings::reset_settings_for_tests();
        mail::create_folder_cache_tables();
        mail::create_contacts_table();
        // Decides by user name alone and ignores section and host: alice gets her own password,
        // everyone else bob's.
        mail::set_password_lookup([](const std::string&, const std::string&,
                                     const std::string& user) {
            return std::optional<std::string>(user == Mailstack::alice ? Mailstack::alice_password
                                                                       : Mailstack::bob_password);
        });
        install_recording_factory();
        recorder().clear();
        mail::reset_accounts();
        // Leaves a settings file without accounts, so a test that needs some adds them through
        // set_settings().
        set_system({});
    }

    void TearDown() override {
        {
            // Connections of the engine may still be alive at this point, so the hooks are cleared
            // under the lock that the clients take to read them.
            std::lock_guard<std::mutex> lock(recorder().hook_mutex);
            recorder().fetch_hook = nullptr;
            recorder().hidden_capabilities.clear();
            recorder().hidden_capability.clear();
        }
        // Comes before the directory is deleted, so the engine's global state is reset while the
        // files behind it still exist.
        orvelle::testkit::reset_engine_globals(saved_);
        // The overload with an error code does not throw, so a directory that cannot be removed
        // completely does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Writes the settings file: the given system values and accounts.
    void set_settings(const Json& system, const Json& accounts) {
        // Replaces the settings as a whole: accounts from an earlier call are lost unless they are
        // passed again. A null `system` is written as an empty object.
        Json settings = Json::object();
        settings["accounts"] = accounts;
        settings["system"] = system.is_null() ? Json::object() : system;
        orvelle::settings::overwrite_settings(settings);
    }
    // Also empties the account list, so call it before adding accounts, not after.
    void set_system(const Json& system) { set_settings(system, Json::array()); }
    // Account "Work" (alice) alone, with pages of `batch_size`, and the first page of `box`
    // read through the service.
    void work_account_with_first_page(const std::string& box, int batch_size) {
        Json accounts = Json::array();
        accounts.push_back(account_record("Work", Mailstack::alice));
        // Written before the read below, because the service finds the account and its page size
        // in the settings.
        set_settings(Json{{"batch_size", batch_size}}, accounts);
        mail::get_folder_emails("Work", box, std::nullopt, true);
    }

    // Builds the account straight from a record, without the settings file. Every call returns a
    // separate object owned by the caller, so two calls give two independent accounts for the same
    // user.
    std::unique_ptr<mail::Account> alice_account(Json folders = Json::object()) {
        return std::make_unique<mail::Account>(
            "Work", account_record("Work", Mailstack::alice, std::move(folders)));
    }

    // Keeps the order and any duplicates of the records, so a comparison also checks how a page is
    // sorted.
    static std::vector<std::uint64_t> uids_of(const std::vector<mail::EmailHeaders>& records) {
        std::vector<std::uint64_t> out;
        for (const auto& r : records) out.push_back(r.uid);
        return out;
    }

    fs::path dir_;
    orvelle::constants::Environment saved_;
};

}  // namespace engine_test
