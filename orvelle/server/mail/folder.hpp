// One IMAP folder of an account, or one search within it: the UID list in memory, the UIDs
// already handed to the front end since the last reset, paging from the newest message to
// the oldest, synchronisation, header records (cache first), body parts and message actions.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvelle/log.hpp"
#include "orvelle/server/mail/connection.hpp"
#include "orvelle/server/mail/folder_cache.hpp"
#include "orvelle/server/mail/folder_owner.hpp"
#include "orvelle/server/mail/message.hpp"
#include "orvelle/server/mail/threading.hpp"

namespace orvelle::mail {

inline constexpr const char* SEEN_FLAG = "\\Seen";
inline constexpr const char* FLAGGED_FLAG = "\\Flagged";

// The items of a header fetch, in the order they are asked for.
extern const std::vector<std::string> HEADER_FETCH_ITEMS;

// What a sync found.
struct SyncResult {
    std::vector<EmailHeaders> new_emails;
    // True when the sync ran and found no new UIDs: the front end expects the JSON object {}
    // then, and [] only when the folder does not exist.
    bool new_emails_empty_map = false;
    std::vector<std::uint64_t> deleted_uids;
    std::vector<std::uint64_t> read_uids;
};

// A decoded body part: text when its part names a charset, else the transfer-decoded bytes.
struct DecodedPart {
    std::string data;
    bool is_text = false;
};

class Folder : public LockedObject, public std::enable_shared_from_this<Folder> {
  public:
    // Makes the folder, checks that it exists and loads its first UID list. Errors of the
    // existence check reach the caller; IMAP and connection errors of the UID load are
    // swallowed (the folder starts empty until its next sync).
    static std::shared_ptr<Folder> create(std::string name, std::string alias_name,
                                          FolderOwner& account, std::optional<std::string> query);

    const std::string name;
    const std::string alias_name;
    FolderOwner& account;
    const std::optional<std::string> query;
    std::shared_ptr<FolderCache> cache;

    bool is_search() const { return query && !query->empty(); }
    // "Folder({account}/{folder})"
    std::string to_string() const;
    void log(log::Level level, const std::string& message) const;

    // Published values, readable without the folder's lock.
    bool exists() const { return exists_.load(); }
    // The number of UIDs in the list, 0 when the folder does not exist.
    std::size_t count() const { return exists_.load() ? count_.load() : 0; }
    // A copy of the UID list and of the handed-out UIDs (taken under the lock).
    UidSet email_uids();
    std::set<std::uint64_t> seen_email_uids();

    bool check_exists();
    [[nodiscard]] ImapConnectionHandle get_connection();
    UidSet get_email_uids(bool use_cache = true);
    void get_and_set_email_uids();
    bool check_cache_validity();
    void cache_uids();

    std::vector<EmailHeaders> get_emails(bool reset = false,
                                         std::optional<std::int64_t> batch_size = std::nullopt);
    // get_emails with each record as its reply JSON text: cached records are handed on as
    // stored, without being parsed and written again.
    std::vector<std::string> get_emails_json(bool reset = false,
                                             std::optional<std::int64_t> batch_size = std::nullopt);
    SyncResult sync_emails(std::optional<std::int64_t> expected_uid_count = std::nullopt,
                           const std::vector<std::uint64_t>& check_unread_uids = {});
    std::vector<EmailHeaders> get_email_headers(const std::vector<std::uint64_t>& email_uids);
    // get_email_headers for reading texts: the cached records read for their UID, flags and
    // parts map alone (read_parts_and_flags), the others fetched whole.
    std::vector<EmailHeaders> get_email_parts_and_flags(
        const std::vector<std::uint64_t>& email_uids);
    std::optional<PartsMap> get_email_header_parts(std::uint64_t uid);
    std::vector<std::uint64_t> check_update_unread_emails(
        const std::vector<std::uint64_t>& email_uids);
    void add_cache_flags(std::uint64_t uid, const std::string& new_flag);
    void remove_cache_flags(std::uint64_t uid, const std::string& remove_flag);

    // Body parts and message actions; none takes the folder's lock.
    std::map<std::uint64_t, DecodedPart> get_email_parts(
        const std::vector<std::uint64_t>& email_uids, const std::string& part, int retry = 0);
    // The same with the header records the caller already read (a text request reads all of
    // them first); records of other UIDs are read from the cache.
    std::map<std::uint64_t, DecodedPart> get_email_parts(
        const std::vector<std::uint64_t>& email_uids, const std::string& part,
        const std::map<std::uint64_t, EmailHeaders>& known, int retry = 0);
    // Several part numbers, each with its UIDs (part number -> UID -> data): one FETCH per
    // set of part numbers that messages want, so that a message's parts are read together,
    // in parallel on sessions that have the folder selected, then one cache write for the
    // \Seen flags. UIDs that another session expunged meanwhile are left out.
    std::map<std::string, std::map<std::uint64_t, DecodedPart>> get_email_parts(
        const std::vector<std::pair<std::string, std::vector<std::uint64_t>>>& part_uids,
        const std::map<std::uint64_t, EmailHeaders>& known, int retry = 0);
    // Files the message text in this folder with \Seen.
    void append_email_message(const std::string& email_message);
    void move_emails(const std::vector<std::uint64_t>& email_uids, const std::string& new_folder);
    void copy_emails(const std::vector<std::uint64_t>& email_uids, const std::string& new_folder);
    void star_emails(const std::vector<std::uint64_t>& email_uids);
    void unstar_emails(const std::vector<std::uint64_t>& email_uids);

    // ensure_folder_exists created the folder on the server.
    void mark_exists();

  private:
    // The two sources of the UID list: the cached set of a plain folder when it holds any
    // UID, and the server's UID SEARCH on a session with the folder selected.
    std::optional<UidSet> cached_email_uids();
    UidSet search_email_uids();

    // A folder's state as its server's STATUS tells it with CONDSTORE: while all four values
    // stay as a full sync found them, the folder's UIDs and flags are as that sync left them.
    struct ServerMark {
        std::int64_t uid_validity = 0;
        std::int64_t uid_next = 0;
        std::int64_t messages = 0;
        std::int64_t highest_modseq = 0;
        bool operator==(const ServerMark&) const = default;
    };

    Folder(std::string name, std::string alias_name, FolderOwner& account,
           std::optional<std::string> query);
    void set_email_uids(UidSet uids);  // under the lock
    // The next page's UIDs, newest first, none handed out since the last reset (under the lock).
    std::vector<std::uint64_t> next_page_uids(bool reset, std::optional<std::int64_t> batch_size);
    // Adds `uids` to the UIDs given since the last reset (under the lock).
    void note_given(const std::vector<std::uint64_t>& uids);
    // The records of `to_fetch` from the server, saved to the cache; UIDs gone from the
    // server since are left out. With `reply_texts`, each record's reply text is appended
    // there too, taken from the form stored in the cache rather than serialized again.
    std::vector<EmailHeaders> fetch_email_headers(std::vector<std::uint64_t> to_fetch,
                                                  std::vector<std::string>* reply_texts = nullptr);
    // The records of `email_uids` in their order: those in `cached`, the others fetched.
    std::vector<EmailHeaders> records_of(const std::vector<std::uint64_t>& email_uids,
                                         std::map<std::uint64_t, EmailHeaders> cached);
    // The server's mark when it announces CONDSTORE and the folder's UID list is the whole
    // folder (a plain folder without sync_days); absent otherwise.
    std::optional<ServerMark> read_server_mark();
    bool check_cache_validity(std::int64_t remote);
    // The \Seen state of the UIDs that the server returned, in the order of its response.
    std::vector<std::pair<std::uint64_t, bool>> fetch_seen(
        const std::vector<std::uint64_t>& email_uids);
    // The answer of a sync that found the folder as the last full sync left it.
    SyncResult sync_unchanged(const std::vector<std::uint64_t>& check_unread_uids);
    // The requested UIDs less those that have no FETCH answer because another session
    // moved or deleted the message since the UID list was read (a UID SEARCH on the same
    // session tells them apart from UIDs a faulty server answered under a wrong number).
    std::vector<std::uint64_t> without_gone_uids(ImapConnectionWrapper& connection,
                                                 const std::vector<std::uint64_t>& requested,
                                                 const imap::FetchResult& response);

    UidSet email_uids_;
    std::set<std::uint64_t> seen_email_uids_;
    // How many of the newest UIDs of email_uids_ are all in seen_email_uids_: a page starts
    // looking after them, so that paging down a large folder does not test every UID given
    // before again on each page.
    std::size_t given_prefix_ = 0;
    std::atomic<bool> exists_{false};
    std::atomic<std::size_t> count_{0};
    // What the last full sync saw (under the lock): the server's mark before its SEARCH,
    // and the \Seen state of the UIDs checked since under that same mark.
    std::optional<ServerMark> synced_mark_;
    std::map<std::uint64_t, bool> synced_seen_;
};

// Comma-separated UIDs for log lines.
std::string format_uids(const std::vector<std::uint64_t>& uids);

}  // namespace orvelle::mail
