/*
 * Stands in for a mail account's servers: the factories installed at the end hand out fake IMAP
 * and SMTP clients in place of network ones. The fake IMAP clients share one process-wide table of
 * folders, guarded by a mutex, while the selected folder belongs to each client. Building a client
 * fills the table, selecting picks the folder that search, fetch and delete work on, and copies
 * and deletions change the UID lists that other clients then see. Message contents are not stored:
 * fetch makes them up anew for each UID and keeps only the items asked for.
 */
#include "orvelle/server/mail/connection_mocks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "orvelle/log.hpp"
#include "orvelle/platform/fake_data/faker.hpp"
#include "orvelle/server/mail/outbox.hpp"
#include "orvelle/settings/constants.hpp"

namespace orvelle::mail {

namespace {

// ---- the folder table -----------------------------------------------------------------

struct FolderTable {
    std::mutex mutex;
    bool filled = false;
    // Owns the folders. Because each one is a separate allocation, the pointers in by_name and the
    // references from folder_locked stay valid while this vector grows.
    std::vector<std::unique_ptr<FakeFolderData>> folders;  // in table order
    std::map<std::string, FakeFolderData*> by_name;
};

FolderTable& table() {
    // A function-local static is built at first use, safely even when several threads arrive
    // together.
    static FolderTable t;
    return t;
}

// Caller holds the table lock.
FakeFolderData& folder_locked(FolderTable& t, const std::string& name) {
    auto found = t.by_name.find(name);
    if (found != t.by_name.end()) return *found->second;
    log::debug("Creating fake folder: " + name);
    auto folder = std::make_unique<FakeFolderData>();
    folder->name = name;
    // A new folder starts with UIDs 1 to 9. Its UIDVALIDITY is drawn once here, so repeated status
    // calls agree for as long as the folder stays in the table.
    for (std::uint64_t uid = 1; uid <= 9; ++uid) folder->uids.push_back(uid);
    folder->status["UIDVALIDITY"] = fake_data::thread_faker().integer(1, 9);
    FakeFolderData& added = *folder;
    t.folders.push_back(std::move(folder));
    t.by_name.emplace(name, &added);
    return added;
}

// Runs for each new client but does its work once until reset_fake_folders clears the flag. The
// alias folders come first in table order, and a name already in the table is found again rather
// than added twice.
void fill_table_once() {
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.filled) return;
    t.filled = true;
    for (const char* name : ALIAS_FOLDERS) folder_locked(t, name);
    for (const char* name : OTHER_FOLDERS) folder_locked(t, name);
}

std::string uid_list_text(const std::vector<std::uint64_t>& uids) {
    return fmt::format("[{}]", fmt::join(uids, ", "));
}

// ---- the wait ---------------------------------------------------------------------------

std::mutex& sleep_mutex() {
    static std::mutex m;
    return m;
}

// Empty until a test sets it; random_sleep then falls back to a real sleep. Access needs
// sleep_mutex.
std::function<void(std::chrono::milliseconds)>& sleep_function() {
    static std::function<void(std::chrono::milliseconds)> f;
    return f;
}

// ---- generated messages -----------------------------------------------------------------

std::string rfc5322_now_without_zone() {
    // Fixed English names, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), keep the
    // date valid for mail whatever the process locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The reentrant form writes into the local struct, so threads generating messages together do
    // not share a buffer.
    gmtime_r(&now, &utc);
    // "-0000": a UTC time that carries no zone information.
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} -0000", days[utc.tm_wday],
                       utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                       utc.tm_sec);
}

imap::Value fake_address(fake_data::Faker& faker) {
    const std::string name = faker.name();
    const auto space = name.find(' ');
    const std::string first = name.substr(0, space);
    // The second word of the name, or the first again when there is only one. "Anna Maria Smith"
    // has spaces at 4 and 10, so the length is 10 - 4 - 1 = 5, giving "Maria". With two words the
    // inner find returns npos, and substr cuts the huge length at the end of the name.
    const std::string second = space == std::string::npos
                                   ? first
                                   : name.substr(space + 1, name.find(' ', space + 1) - space - 1);
    // The order of an IMAP address: display name, source route, mailbox, host. The two words of
    // the name serve as mailbox and host.
    return imap::Value::make_list({imap::Value::str(name), imap::Value::nil(),
                                   imap::Value::str(first), imap::Value::str(second)});
}

imap::Value fake_addresses(fake_data::Faker& faker) {
    const int draw = faker.integer(1, 6);  // 1 address 4/6, 2 addresses 1/6, 3 addresses 1/6
    const int count = draw <= 4 ? 1 : draw == 5 ? 2 : 3;
    std::vector<imap::Value> list;
    for (int i = 0; i < count; ++i) list.push_back(fake_address(faker));
    return imap::Value::make_list(std::move(list));
}

}  // namespace

void random_sleep() {
    // Without the switch the fake server answers at once.
    if (!constants::switch_on(constants::process_getenv, "ORVELLE_FAKE_SLEEP")) return;
    // Three of the four values drawn give one second, the fourth gives two.
    const auto wait =
        std::chrono::milliseconds(fake_data::thread_faker().integer(1, 4) <= 3 ? 1000 : 2000);
    // The function is copied out under the lock and called after it is released, so a long wait
    // blocks neither other clients nor set_fake_sleep_function.
    std::function<void(std::chrono::milliseconds)> sleep;
    {
        std::lock_guard<std::mutex> lock(sleep_mutex());
        sleep = sleep_function();
    }
    if (sleep)
        sleep(wait);
    else
        std::this_thread::sleep_for(wait);
}

void set_fake_sleep_function(std::function<void(std::chrono::milliseconds)> sleep) {
    std::lock_guard<std::mutex> lock(sleep_mutex());
    sleep_function() = std::move(sleep);
}

// Turns the name of a requested item into the name a server answers with, so that fetch can match
// it against the generated keys: "BODY.PEEK[1]<0.500>" becomes "BODY[1]<0>".
std::string make_key(const std::string& item_name) {
    std::string key = item_name;
    for (auto at = key.find("BODY.PEEK"); at != std::string::npos;
         at = key.find("BODY.PEEK", at + 4))
        key.replace(at, 9, "BODY");
    // A partial range "<0.N>" answers as "<0>".
    for (auto at = key.find("<0."); at != std::string::npos; at = key.find("<0.", at + 1)) {
        auto end = at + 3;
        while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
        // Needs at least one digit and the closing bracket: "<0.>" and an unclosed "<0.5" stay as
        // they are.
        if (end > at + 3 && end < key.size() && key[end] == '>')
            key.replace(at, end - at + 1, "<0>");
    }
    return key;
}

imap::FetchItems make_fake_fetch_item(const std::string& folder_name, std::uint64_t uid) {
    auto& faker = fake_data::thread_faker();
    // The draw starts at 2, and front() below relies on there being at least one paragraph.
    const auto paragraphs = faker.paragraphs(faker.integer(2, 9));
    std::string body;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (i) body += '\n';
        body += paragraphs[i];
    }
    const imap::Value addresses = fake_addresses(faker);

    imap::FetchItems items;
    items["FLAGS"] = imap::Value::make_list({imap::Value::atom("\\Seen")});
    items["BODYSTRUCTURE"] = imap::Value::make_list(
        {imap::Value::str("TEXT"), imap::Value::str("PLAIN"), imap::Value::nil(),
         imap::Value::nil(), imap::Value::nil(), imap::Value::str("UTF-8"), imap::Value::num(100)});
    // The partial body comes from the first paragraph alone, at most 500 bytes of it, while
    // BODY[1] holds all paragraphs joined by newlines.
    items["BODY[1]<0>"] = imap::Value::str(paragraphs.front().substr(0, 500));
    items["BODY[1]"] = imap::Value::str(body);
    items["BODY[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)]"] = imap::Value::str("");
    items["RFC822.SIZE"] = imap::Value::num(100);
    items["SEQ"] = imap::Value::num(uid);
    // The ten ENVELOPE fields in protocol order. After reply-to come to, cc and bcc, all nil, then
    // in-reply-to and message-id. The message-id is built from folder and UID, so it is the same
    // at every fetch although subject and text change.
    items["ENVELOPE"] = imap::Value::make_list({
        imap::Value::str(rfc5322_now_without_zone()),
        imap::Value::str(faker.sentence(faker.integer(3, 8))),
        addresses,  // from
        addresses,  // sender
        addresses,  // reply-to
        imap::Value::nil(),
        imap::Value::nil(),
        imap::Value::nil(),
        imap::Value::str("abc"),
        imap::Value::str(folder_name + "_" + std::to_string(uid)),
    });
    return items;
}

// ---- FakeIMAPClient ---------------------------------------------------------------------

FakeIMAPClient::FakeIMAPClient(const AccountImapOptions& options) {
    log::debug(
        fmt::format("Creating fake IMAP: ({}, port={}, ssl={}, ssl_verify_hostname={}, timeout={})",
                    options.host, options.port, options.ssl ? "True" : "False",
                    options.ssl_verify_hostname ? "True" : "False", options.timeout));
    // Done at construction so that list_folders has entries before any folder has been selected.
    fill_table_once();
}

// Returns a reference to the client's own member, which a later select_folder changes. The
// ImapError reaches ImapConnectionWrapper::run as an answer from the server, which is put through
// its retry rules.
const std::string& FakeIMAPClient::require_selected(const char* operation) const {
    // What a real server answers to a message command outside the selected state.
    if (!selected_folder_)
        throw imap::ImapError(fmt::format("{} failed: BAD No mailbox selected.", operation));
    return *selected_folder_;
}

// Any user name and password are accepted, and no login state is kept.
void FakeIMAPClient::login(const std::string&, const std::string&) {
    random_sleep();
}

void FakeIMAPClient::noop() {
    random_sleep();
}

std::vector<std::string> FakeIMAPClient::capabilities() {
    random_sleep();
    return {};
}

std::vector<imap::ListEntry> FakeIMAPClient::list_folders() {
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<imap::ListEntry> out;
    for (auto& folder : t.folders) {
        // Alias folders can be selected and hold messages like the others, but are left out of the
        // listing.
        if (std::find(ALIAS_FOLDERS.begin(), ALIAS_FOLDERS.end(), folder->name) !=
            ALIAS_FOLDERS.end())
            continue;
        out.push_back(imap::ListEntry{{}, std::nullopt, folder->name});
    }
    return out;
}

bool FakeIMAPClient::folder_exists(const std::string&) {
    random_sleep();
    // True for any name, in keeping with folder_locked, which creates an unknown folder at first
    // use.
    return true;
}

void FakeIMAPClient::select_folder(const std::string& folder) {
    random_sleep();
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Creates the folder if it is new. The selection changes only after this has succeeded.
    folder_locked(t, folder);
    selected_folder_ = folder;
}

std::map<std::string, std::int64_t> FakeIMAPClient::folder_status(const std::string& folder,
                                                                  const std::vector<std::string>&) {
    random_sleep();
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Returns a copy of the whole status map; the requested items do not narrow it.
    return folder_locked(t, folder).status;
}

std::vector<std::uint64_t> FakeIMAPClient::search(const std::vector<imap::Value>&) {
    random_sleep();
    const std::string& name = require_selected("SEARCH");
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // The criteria are ignored: each search returns all UIDs of the selected folder, copied while
    // the lock is held.
    return folder_locked(t, name).uids;
}

imap::FetchResult FakeIMAPClient::fetch(const std::vector<std::uint64_t>& uids,
                                        const std::vector<std::string>& items) {
    random_sleep();
    const std::string& name = require_selected("FETCH");
    // SEQ is kept even when the caller did not ask for it.
    std::set<std::string> wanted{"SEQ"};
    for (const auto& item : items) wanted.insert(make_key(item));
    imap::FetchResult result;
    // UIDs are not looked up in the folder, so one that was deleted or never existed is answered
    // too. A UID given twice yields one entry, from the later pass.
    for (auto uid : uids) {
        imap::FetchItems all = make_fake_fetch_item(name, uid);
        imap::FetchItems kept;
        // A requested item that the generator does not produce is simply absent from the result.
        for (auto& [key, value] : all)
            if (wanted.count(key)) kept.emplace(key, std::move(value));
        result[uid] = std::move(kept);
    }
    return result;
}

void FakeIMAPClient::copy(const std::vector<std::uint64_t>& uids, const std::string& folder) {
    random_sleep();
    auto& t = table();
    std::vector<std::uint64_t> after;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto& target = folder_locked(t, folder);
        // One past the highest UID: never one the folder still holds, also after deletions.
        std::uint64_t next =
            target.uids.empty() ? 1 : *std::max_element(target.uids.begin(), target.uids.end()) + 1;
        // Only the number of source UIDs matters. Two messages copied into a folder holding 1 to 9
        // become 10 and 11; an empty folder starts at 1.
        for (std::size_t i = 0; i < uids.size(); ++i) target.uids.push_back(next++);
        after = target.uids;
    }
    log::debug(fmt::format("Added {} UIDs: {}", uids.size(), uid_list_text(after)));
}

void FakeIMAPClient::delete_messages(const std::vector<std::uint64_t>& uids) {
    random_sleep();
    const std::string& name = require_selected("STORE");
    auto& t = table();
    std::vector<std::uint64_t> after;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto& folder = folder_locked(t, name);
        std::set<std::uint64_t> gone(uids.begin(), uids.end());
        // UIDs the folder does not hold are ignored. Messages vanish here at once, without waiting
        // for expunge, which therefore changes nothing.
        std::erase_if(folder.uids, [&](std::uint64_t uid) { return gone.count(uid) != 0; });
        after = folder.uids;
    }
    log::debug(fmt::format("Removed {} UIDs: {}", uids.size(), uid_list_text(after)));
}

void FakeIMAPClient::expunge(const std::vector<std::uint64_t>&) {
    random_sleep();
}

void FakeIMAPClient::unselect_folder() {
    // This and the other unsupported operations below throw at once, without the wait, and leave
    // the folder table and the selection unchanged.
    throw NotImplementedError("The fake IMAP server does not support unselect_folder");
}

void FakeIMAPClient::create_folder(const std::string&) {
    throw NotImplementedError("The fake IMAP server does not support create_folder");
}

void FakeIMAPClient::append(const std::string&, const std::string&,
                            const std::vector<std::string>&) {
    throw NotImplementedError("The fake IMAP server does not support append");
}

void FakeIMAPClient::add_flags(const std::vector<std::uint64_t>&, const std::vector<std::string>&) {
    throw NotImplementedError("The fake IMAP server does not support add_flags");
}

void FakeIMAPClient::remove_flags(const std::vector<std::uint64_t>&,
                                  const std::vector<std::string>&) {
    throw NotImplementedError("The fake IMAP server does not support remove_flags");
}

std::optional<std::string> FakeIMAPClient::find_special_folder(const std::string&) {
    throw NotImplementedError("The fake IMAP server does not support find_special_folder");
}

// ---- bootstrap --------------------------------------------------------------------------

void bootstrap_fake_connections() {
    // A factory serves only clients made after it is set, so this has to run before the first
    // connection is opened.
    set_imap_client_factory(
        [](const AccountImapOptions& options) -> std::unique_ptr<imap::ImapProtocolClient> {
            return std::make_unique<FakeIMAPClient>(options);
        });
    // One factory serves both implicit TLS and plain connections, since the fake client takes no
    // options.
    auto fake_smtp = [](const AccountSmtpOptions&) -> std::unique_ptr<smtp::SmtpClient> {
        return std::make_unique<FakeSmtpClient>();
    };
    set_smtp_ssl_client_factory(fake_smtp);
    set_smtp_client_factory(fake_smtp);
    // Nothing is delivered or filed in fake mode, so there is no send to finish later.
    set_outbox_enabled(false);
}

void reset_fake_folders() {
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Makes the next client constructed fill the table again. A client that already exists keeps
    // its selection, and its folder is recreated with fresh UIDs when next used.
    t.filled = false;
    t.by_name.clear();
    t.folders.clear();
}

}  // namespace orvelle::mail
