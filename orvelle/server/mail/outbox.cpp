#include "orvelle/server/mail/outbox.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>

#include "orvelle/errors.hpp"
#include "orvelle/json.hpp"
#include "orvelle/log.hpp"
#include "orvelle/server/mail/account.hpp"
#include "orvelle/server/mail/folder.hpp"
#include "orvelle/settings/atomic_file.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/startup.hpp"

namespace orvelle::mail {

namespace fs = std::filesystem;

namespace {

constexpr const char* PENDING = ".pending";
constexpr const char* DELIVERED = ".delivered";
constexpr const char* CORRUPT = ".corrupt";

// What this process is doing with the outbox: the entries a send or a recovery holds, and
// the recovery threads still running.
struct OutboxState {
    std::mutex mutex;
    std::condition_variable idle;
    std::set<std::string> held;
    int running = 0;
    bool enabled = true;
};

OutboxState& state() {
    static OutboxState s;
    return s;
}

bool held(const std::string& id) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().held.count(id) > 0;
}

bool hold(const std::string& id) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().held.insert(id).second;
}

void release(const std::string& id) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().held.erase(id);
}

// The directory entry of a rename or an unlink is durable only once the directory is.
void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

fs::path entry_path(const std::string& id, bool delivered) {
    return outbox_dir() / (id + (delivered ? DELIVERED : PENDING));
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The file holds one line of JSON (account, Sent folder, message size) and then the
// message's bytes exactly as they are filed.
std::string entry_bytes(const std::string& account, const std::optional<std::string>& sent_folder,
                        const std::string& message) {
    Json head = Json::object();
    head["account"] = account;
    head["sent_folder"] = optional_json(sent_folder);
    head["size"] = message.size();
    return head.dump() + "\n" + message;
}

OutboxEntry parse_entry(const std::string& id, bool delivered, const std::string& bytes) {
    const std::size_t newline = bytes.find('\n');
    if (newline == std::string::npos) throw ValueError("no header line");
    const Json head = Json::parse(bytes.substr(0, newline));
    OutboxEntry entry;
    entry.id = id;
    entry.delivered = delivered;
    entry.account = head.at("account").get<std::string>();
    entry.sent_folder = optional_string(head, "sent_folder");
    entry.message = bytes.substr(newline + 1);
    if (entry.message.size() != head.at("size").get<std::size_t>())
        throw ValueError(fmt::format("{} message bytes where the header says {}",
                                     entry.message.size(), head.at("size").get<std::size_t>()));
    if (entry.account.empty() || entry.message.empty())
        throw ValueError("no account or no message");
    return entry;
}

void set_aside(const fs::path& path, const std::string& reason) {
    const fs::path aside = path.string() + CORRUPT;
    std::error_code ec;
    fs::rename(path, aside, ec);
    log::warning(fmt::format("Outbox entry {} cannot be read ({}): set aside as {}",
                             path.filename().string(), reason, aside.filename().string()));
}

// Files the message in `folder` unless a message there already has its MIME boundary (an
// earlier recovery, or the killed send itself, may have filed it just before the end).
// Returns whether it appended.
bool file_once(Account& account, const std::string& folder, const std::string& message) {
    auto connection = account.get_imap_connection();
    if (connection->holds_message(folder, message)) return false;
    connection->append(folder, message, {SEEN_FLAG});
    return true;
}

}  // namespace

fs::path outbox_dir() {
    return fs::path(constants::env().CACHE_DIR) / "outbox";
}

// ---- a send's entry -------------------------------------------------------------------------

OutboxSend::OutboxSend(const std::string& account, const std::optional<std::string>& sent_folder,
                       const std::string& message) {
    // Time first, so that a listing sorted by name is oldest first. Sends of this process
    // started within one millisecond take the next ones, or their order would be the
    // random part's.
    static std::atomic<std::int64_t> last{0};
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::int64_t previous = last.load();
    std::int64_t stamp;
    do {
        stamp = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, stamp));
    id_ = fmt::format("{:015d}-{}", stamp, constants::uuid4());
    hold(id_);
    try {
        const fs::path dir = outbox_dir();
        if (!fs::exists(dir)) constants::create_private_directories(dir.string());
        settings::write_file_atomically(entry_path(id_, false),
                                        entry_bytes(account, sent_folder, message), 0600);
    } catch (...) {
        release(id_);
        throw;
    }
}

OutboxSend::~OutboxSend() {
    release(id_);
}

void OutboxSend::mark_delivered() noexcept {
    if (delivered_) return;
    if (::rename(entry_path(id_, false).c_str(), entry_path(id_, true).c_str()) != 0) {
        log::error(fmt::format("Outbox entry {} could not be marked delivered: {}", id_,
                               std::strerror(errno)));
        return;
    }
    delivered_ = true;
    sync_directory(outbox_dir());
}

void OutboxSend::remove() noexcept {
    // Not flushed: should the removal be lost, recovery finds the message already filed.
    ::unlink(entry_path(id_, delivered_).c_str());
}

// ---- recovery -------------------------------------------------------------------------------

std::vector<OutboxEntry> read_outbox_entries(const std::string& account) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(outbox_dir(), ec)) {
        const std::string name = item.path().filename().string();
        if (name.empty() || name[0] == '.')
            continue;  // a write in progress, or one a kill cut short
        if (ends_with(name, PENDING) || ends_with(name, DELIVERED)) files.push_back(item.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<OutboxEntry> out;
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        const bool delivered = ends_with(name, DELIVERED);
        const std::string id =
            name.substr(0, name.size() - std::strlen(delivered ? DELIVERED : PENDING));
        if (held(id)) continue;  // a send or a recovery of this process has it
        try {
            std::ifstream in(path, std::ios::binary);
            if (!in) continue;  // finished meanwhile
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            OutboxEntry entry = parse_entry(id, delivered, bytes);
            if (entry.account == account) out.push_back(std::move(entry));
        } catch (const std::exception& e) {
            set_aside(path, e.what());
        }
    }
    return out;
}

int recover_outbox(Account& account) {
    if (!outbox_enabled()) return 0;
    settings::remove_stale_temporary_files(outbox_dir());
    const auto entries = read_outbox_entries(account.name);
    int finished = 0;
    for (const auto& entry : entries) {
        if (!hold(entry.id)) continue;  // taken by another recovery meanwhile
        std::error_code gone;
        if (!fs::exists(entry_path(entry.id, entry.delivered), gone)) {  // ... or finished by it
            release(entry.id);
            continue;
        }
        try {
            if (entry.delivered) {
                if (entry.sent_folder) {
                    const bool appended = file_once(account, *entry.sent_folder, entry.message);
                    log::warning(fmt::format(
                        "{}: the Sent copy of an interrupted send ({}) {} {}", account.to_string(),
                        entry.id, appended ? "filed in" : "was already in", *entry.sent_folder));
                }
            } else {
                const std::string drafts = account.alias_folder("drafts").value_or("drafts");
                file_once(account, drafts, entry.message);
                log::warning(
                    fmt::format("{}: a send ({}) stopped before the SMTP server confirmed it: "
                                "reported as not sent, the "
                                "message is kept in {}",
                                account.to_string(), entry.id, drafts));
            }
            std::error_code ec;
            fs::remove(entry_path(entry.id, entry.delivered), ec);
            ++finished;
        } catch (const std::exception& e) {
            log::warning(fmt::format(
                "{}: the interrupted send {} could not be finished, trying again next time: {}",
                account.to_string(), entry.id, e.what()));
        }
        release(entry.id);
    }
    return finished;
}

void start_outbox_recovery(std::shared_ptr<Account> account) {
    if (!outbox_enabled()) return;
    // The common case, an empty outbox, costs one directory read and no thread.
    std::error_code ec;
    bool any = false;
    for (const auto& item : fs::directory_iterator(outbox_dir(), ec)) {
        const std::string name = item.path().filename().string();
        if (ends_with(name, PENDING) || ends_with(name, DELIVERED)) {
            any = true;
            break;
        }
    }
    if (!any) return;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        ++state().running;
    }
    // In the background, and only once the main window shows its first rows: neither the
    // window nor the first page may wait for an earlier session's filing.
    startup::after_first_paint("Outbox", [account = std::move(account)]() mutable {
        try {
            recover_outbox(*account);
        } catch (const std::exception& e) {
            log::warning(
                fmt::format("{}: outbox recovery failed: {}", account->to_string(), e.what()));
        }
        // Let go of the account before counting as done: whoever waited may tear it down.
        account.reset();
        std::lock_guard<std::mutex> lock(state().mutex);
        if (--state().running == 0) state().idle.notify_all();
    });
}

void wait_for_outbox_recovery() {
    std::unique_lock<std::mutex> lock(state().mutex);
    state().idle.wait(lock, [] { return state().running == 0; });
}

void set_outbox_enabled(bool enabled) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().enabled = enabled;
}

bool outbox_enabled() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().enabled;
}

}  // namespace orvelle::mail
