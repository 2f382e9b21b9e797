// The outbox journal of sends. A send writes the exact message it is about to deliver to
// disk before the SMTP server sees it, marks the entry delivered the moment the server has
// accepted the message, and removes it once the Sent copy is filed. A process killed in
// between leaves its entry behind, and the next process finishes the send when it creates
// the account: a delivered message gets its Sent copy (unless the server already holds
// it), a message the server never confirmed goes to Drafts as not sent. So a send is never
// left delivered without its Sent copy, and nothing the user wrote is lost.
//
// Entries live in CACHE_DIR/outbox (0700), one file per send (0600), written to a
// temporary file, flushed and renamed into place: "{id}.pending" until the SMTP server
// accepted the message, then renamed to "{id}.delivered". One process uses a data
// directory at a time; within it, a send's own entry is never touched by recovery.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvelle::mail {

class Account;

// CACHE_DIR/outbox
std::filesystem::path outbox_dir();

struct OutboxEntry {
    std::string id;
    bool delivered = false;
    std::string account;  // the account's name
    std::optional<std::string>
        sent_folder;      // server folder of the Sent copy; none when copies are off
    std::string message;  // the text form, Bcc included, as filed
};

// One send's entry, from before delivery until the send is over. Written durably by the
// constructor (OSError when it cannot be, and then nothing is sent); recovery in this
// process leaves it alone while the object lives. The destructor keeps the file as it is.
class OutboxSend {
  public:
    OutboxSend(const std::string& account, const std::optional<std::string>& sent_folder,
               const std::string& message);
    ~OutboxSend();
    OutboxSend(const OutboxSend&) = delete;
    OutboxSend& operator=(const OutboxSend&) = delete;

    const std::string& id() const { return id_; }
    // The SMTP server accepted the message: renamed to "{id}.delivered" and flushed. A
    // failure is logged, not raised: the message went out whatever the disk says.
    void mark_delivered() noexcept;
    // The send is over: its Sent copy filed, or its failure reported to the user.
    void remove() noexcept;

  private:
    std::string id_;
    bool delivered_ = false;
};

// The entries of one account that no send or recovery of this process holds, oldest first.
// Reading takes no hold: recover_outbox holds each entry while it files it.
// A file that cannot be read as an entry is set aside as "{file}.corrupt" with a warning
// and never read again.
std::vector<OutboxEntry> read_outbox_entries(const std::string& account);

// Finishes the entries the account's earlier sends left behind: a delivered one gets its
// Sent copy in its folder, an undelivered one is filed in the account's drafts folder with
// a warning; either is looked up by its MIME boundary first, so that a copy the server
// already holds is not filed twice, and removed once filed. An entry whose filing fails
// stays (logged) for the next time. Returns the number of entries finished.
int recover_outbox(Account& account);

// Runs recover_outbox on a thread of its own when the outbox holds any entry; the caller
// does not wait for it.
void start_outbox_recovery(std::shared_ptr<Account> account);
// Waits until the recoveries started so far have finished (tests).
void wait_for_outbox_recovery();

// On by default. Fake mode turns the journal off: its SMTP client delivers nothing and its
// simulated server files nothing.
void set_outbox_enabled(bool enabled);
bool outbox_enabled();

}  // namespace orvelle::mail
