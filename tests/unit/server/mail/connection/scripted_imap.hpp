// A scripted in-process ImapProtocolClient for the pool's own logic: counting retries,
// reconnects, borrowing order and waiting. It records every call and fails where the
// test says. The wire behaviour itself is tested against a real server elsewhere.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvelle/server/mail/connection.hpp"

namespace orvelle::testkit {

using Thrower = std::function<void()>;

template <class E>
Thrower fails_with(std::string text) {
    // The text is captured by value, so the thrower can be stored in a queue and called several
    // times, throwing a new E each time.
    return [text] { throw E(text); };
}

// State shared by the factory and its clients. The mutex guards it while borrowers run on several
// threads; tests that touch the fields directly do so while no other thread is using the script.
struct ImapScript {
    std::mutex mutex;
    int connects = 0;                // factory calls
    std::vector<std::string> calls;  // "c{connection}.{operation}({argument})"
    std::vector<mail::AccountImapOptions> options;
    std::deque<Thrower> connect_failures;  // one per factory call, in order; empty: connects
    std::map<std::string, std::deque<Thrower>> next_failures;  // per operation, in order
    // Takes precedence over next_failures, whose queue is left untouched while an entry exists
    // here.
    std::map<std::string, Thrower> always_fails;               // per operation
    std::vector<std::uint64_t> search_result = {1, 2, 3};

    void record(int id, const std::string& operation, const std::string& argument) {
        Thrower failure;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Logged before a failure is looked up, so a call that fails still appears in calls.
            calls.push_back("c" + std::to_string(id) + "." + operation + "(" + argument + ")");
            auto always = always_fails.find(operation);
            if (always != always_fails.end()) {
                failure = always->second;
            } else {
                auto& queue = next_failures[operation];
                if (!queue.empty()) {
                    // Copied out before pop_front, which destroys the queued element.
                    failure = queue.front();
                    queue.pop_front();
                }
            }
        }
        // Runs after the lock is released, so a thrower that used the script itself would not
        // block on the mutex.
        if (failure) failure();
    }

    // The leading dot and the opening bracket make the match exact: "select_folder" does not find
    // "c1.unselect_folder()". The returned entries keep their connection prefix, so a test can see
    // which connection made the call.
    std::vector<std::string> calls_of(const std::string& operation) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (auto& call : calls)
            if (call.find("." + operation + "(") != std::string::npos) out.push_back(call);
        return out;
    }

    int connect_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return connects;
    }
};

// One connection as the pool sees it. Operations that succeed return fixed answers, except search,
// whose result the test sets, and fetch, which echoes the UIDs it is given.
class ScriptedImapClient : public imap::ImapProtocolClient {
  public:
    ScriptedImapClient(ImapScript& script, int id) : script_(script), id_(id) {}

    void login(const std::string& username, const std::string& password) override {
        // The password is recorded in clear, so that tests can check which one was used.
        script_.record(id_, "login", username + "/" + password);
    }
    void select_folder(const std::string& folder) override {
        script_.record(id_, "select_folder", folder);
    }
    void unselect_folder() override { script_.record(id_, "unselect_folder", ""); }
    std::vector<std::string> capabilities() override {
        script_.record(id_, "capabilities", "");
        return {"IMAP4rev1", "UNSELECT"};
    }
    std::vector<imap::ListEntry> list_folders() override {
        script_.record(id_, "list_folders", "");
        return {{{}, "/", "INBOX"}};
    }
    bool folder_exists(const std::string& folder) override {
        script_.record(id_, "folder_exists", folder);
        return true;
    }
    void create_folder(const std::string& folder) override {
        script_.record(id_, "create_folder", folder);
    }
    std::map<std::string, std::int64_t> folder_status(const std::string& folder,
                                                      const std::vector<std::string>&) override {
        script_.record(id_, "folder_status", folder);
        return {{"UIDVALIDITY", 7}};
    }
    std::vector<std::uint64_t> search(const std::vector<imap::Value>&) override {
        script_.record(id_, "search", "");
        // Taken only after record has returned, because record locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(script_.mutex);
        return script_.search_result;
    }
    imap::FetchResult fetch(const std::vector<std::uint64_t>& uids,
                            const std::vector<std::string>&) override {
        script_.record(id_, "fetch", "");
        imap::FetchResult out;
        // For UIDs 4 and 5 the result has two messages with SEQ 4 and 5.
        for (auto uid : uids) out[uid]["SEQ"] = imap::Value::num(uid);
        return out;
    }
    void append(const std::string& folder, const std::string&,
                const std::vector<std::string>&) override {
        script_.record(id_, "append", folder);
    }
    void copy(const std::vector<std::uint64_t>&, const std::string& folder) override {
        script_.record(id_, "copy", folder);
    }
    void move(const std::vector<std::uint64_t>&, const std::string& folder) override {
        script_.record(id_, "move", folder);
    }
    void delete_messages(const std::vector<std::uint64_t>&) override {
        script_.record(id_, "delete_messages", "");
    }
    void expunge(const std::vector<std::uint64_t>&) override { script_.record(id_, "expunge", ""); }
    void add_flags(const std::vector<std::uint64_t>&, const std::vector<std::string>&) override {
        script_.record(id_, "add_flags", "");
    }
    void remove_flags(const std::vector<std::uint64_t>&, const std::vector<std::string>&) override {
        script_.record(id_, "remove_flags", "");
    }
    void noop() override { script_.record(id_, "noop", ""); }
    std::optional<std::string> find_special_folder(const std::string& attribute) override {
        script_.record(id_, "find_special_folder", attribute);
        return std::nullopt;
    }

  private:
    ImapScript& script_;
    int id_;
};

// Installs the scripted client as the IMAP factory for the life of the object.
class ScriptedImapFactory {
  public:
    // The installed function captures this and hands out references to script, so the object must
    // stay where it was built for as long as the factory or its clients are in use.
    ScriptedImapFactory() {
        mail::set_imap_client_factory([this](const mail::AccountImapOptions& options)
                                          -> std::unique_ptr<imap::ImapProtocolClient> {
            Thrower failure;
            int id;
            {
                std::lock_guard<std::mutex> lock(script.mutex);
                // Counted before a scripted failure is thrown, so a refused connect uses up a
                // number too: if the second connect fails, the next client is c3.
                id = ++script.connects;
                script.options.push_back(options);
                if (!script.connect_failures.empty()) {
                    failure = script.connect_failures.front();
                    script.connect_failures.pop_front();
                }
            }
            if (failure) failure();
            return std::make_unique<ScriptedImapClient>(script, id);
        });
    }
    // The destructor body runs before script is destroyed, so the factory is taken out while its
    // target still exists.
    ~ScriptedImapFactory() { mail::reset_connection_factories(); }

    ImapScript script;
};

}  // namespace orvelle::testkit
