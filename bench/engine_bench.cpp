// Mail engine benchmarks against the stack of ORVELLE_MAILSTACK_ENV (bench/engine_run.sh
// prepares it): a folder of ORVELLE_ENGINE_BENCH_COUNT messages (default 10,000) filled by
// populate.py, then
//  - ColdFirstPage: new account, empty cache, first page of 50;
//  - ColdFloor: the same IMAP commands from a minimal client that only waits for each
//    tagged reply (LOGIN, LIST, SELECT, UID SEARCH ALL, UNSELECT, SELECT, UID FETCH, UNSELECT);
//  - WarmPage: a page of 50 from the cache;
//  - NoChangeSync and SyncFloor (SELECT, UID SEARCH ALL, UNSELECT, STATUS);
//  - Texts10: the texts of 10 messages whose parts maps are cached.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "mailstack/mailstack_env.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/imap/client.hpp"
#include "orvelle/server/mail/contacts.hpp"
#include "orvelle/server/mail/database.hpp"
#include "orvelle/server/mail/folder_cache.hpp"
#include "orvelle/server/mail/service.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/store.hpp"

namespace {

using namespace orvelle;
namespace fs = std::filesystem;
using testing::Mailstack;

// Loaded on first use and then shared, so the engine benchmarks and RawImap get the same host and
// ports.
const Mailstack& stack() {
    static Mailstack m = Mailstack::load();
    return m;
}

// A set variable is used as it stands, even when empty; an unset one gives "Bench". The null test
// is needed because std::string must not be built from a null pointer.
const std::string& folder_name() {
    static std::string name = [] {
        const char* n = std::getenv("ORVELLE_ENGINE_BENCH_FOLDER");
        return std::string(n ? n : "Bench");
    }();
    return name;
}

// The IMAP connection has ssl off because RawImap speaks plain TCP: with TLS on one side only, an
// engine timing could not be compared with its floor.
Json account_settings() {
    Json imap = {{"username", Mailstack::alice},
                 {"password", Mailstack::alice_password},
                 {"host", stack().host()},
                 {"port", stack().imap_port()},
                 {"ssl", false},
                 {"ssl_verify_hostname", true}};
    Json smtp = {{"tls", false},
                 {"username", Mailstack::alice},
                 {"host", stack().host()},
                 {"port", stack().smtps_port()},
                 {"ssl", true},
                 {"ssl_verify_hostname", true}};
    return Json{{"name", "Bench"},
                {"imap_connection", imap},
                {"smtp_connection", smtp},
                {"folders", Json::object()}};
}

// The lambda runs once, on the first call; later calls only return the path. A benchmark that uses
// fresh_cache() calls this first, so that the cache paths already point into this directory when
// tables are created. The process id in the name keeps parallel runs apart.
fs::path work_dir() {
    static fs::path dir = [] {
        fs::path d =
            fs::temp_directory_path() / ("orvelle-engine-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        auto& env = constants::mutable_env();
        env.FOLDER_CACHE_DB_FILE = (d / "folders.db").string();
        env.CONTACTS_CACHE_DB_FILE = (d / "contacts.db").string();
        env.SETTINGS_FILE = (d / "settings.json").string();
        settings::reset_settings_for_tests();
        // The settings file never holds passwords; the pools ask this look-up instead.
        Json record = account_settings();
        // Only this copy loses the password. Benchmarks that build an Account directly call
        // account_settings() again and still get it.
        record["imap_connection"].erase("password");
        settings::overwrite_settings(Json{{"accounts", Json::array({record})}});
        // The arguments are ignored because there is a single account: each request gets the same
        // password.
        mail::set_password_lookup([](const std::string&, const std::string&, const std::string&) {
            return std::optional<std::string>(Mailstack::alice_password);
        });
        mail::create_contacts_table();
        // CRITICAL with an empty output list means lower levels stop at the level check and
        // nothing is written, which keeps log output out of the timings.
        log::reset_for_tests(log::Level::CRITICAL, {});
        return d;
    }();
    return dir;
}

// Connections are closed before the files go: on POSIX an open handle would keep using the deleted
// database. SQLite may hold commits in the -wal file, so the side files are removed together with
// the database. fs::remove accepts a missing file, so the first call works too.
void fresh_cache() {
    mail::close_thread_connections();
    fs::remove(work_dir() / "folders.db");
    fs::remove(work_dir() / "folders.db-wal");
    fs::remove(work_dir() / "folders.db-shm");
    mail::create_folder_cache_tables();
}

// A minimal IMAP client: writes a command and reads until its tagged reply, skipping
// literals by their announced size.
class RawImap {
  public:
    // The host must be a dotted IPv4 address, since inet_pton does not resolve names. Reading the
    // greeting here lets the first run() start at the reply to its own command.
    RawImap() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(stack().imap_port()));
        ::inet_pton(AF_INET, stack().host().c_str(), &address.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
        line();  // greeting
    }
    ~RawImap() { ::close(fd_); }
    // Tags count up from b1. Every line read is added to the returned byte count, the tagged one
    // included, and untagged lines are otherwise ignored. rfind with position 0 matches only at
    // the start of a line, so the tag inside message data does not end the wait.
    std::size_t run(const std::string& command) {
        const std::string tag = "b" + std::to_string(++tag_);
        const std::string text = tag + " " + command + "\r\n";
        if (::send(fd_, text.data(), text.size(), 0) < 0) throw std::runtime_error("send failed");
        std::size_t bytes = 0;
        for (;;) {
            std::string l = line();
            bytes += l.size();
            if (l.rfind(tag + " ", 0) == 0) {
                // The status follows the tag and one space: in "b3 OK done" it starts at offset 3.
                // A NO or BAD answer throws with the server's line as the message.
                if (l.compare(tag.size() + 1, 2, "OK") != 0) throw std::runtime_error(l);
                return bytes;
            }
        }
    }

  private:
    // One response line with any literals it announces.
    std::string line() {
        // A response such as "* 1 FETCH (BODY[1] {5}", then "hello", then ")" is gathered into one
        // string: the loop goes round again after each literal and returns at the first piece that
        // announces none.
        std::string out;
        for (;;) {
            auto end = buffer_.find("\r\n");
            while (end == std::string::npos) {
                fill();
                // The search starts again from the front, so a CR and LF that arrive in separate
                // reads are still found.
                end = buffer_.find("\r\n");
            }
            std::string piece = buffer_.substr(0, end + 2);
            buffer_.erase(0, end + 2);
            out += piece;
            // The piece still ends in CRLF, so its last visible character is at size() - 3: for
            // "{5}" plus CRLF the size is 5 and the brace is at index 2.
            if (piece.size() >= 3 && piece[piece.size() - 3] == '}') {
                auto open = piece.rfind('{');
                // stoul stops at the closing brace, so "5}" gives 5.
                std::size_t n = std::stoul(piece.substr(open + 1));
                while (buffer_.size() < n) fill();
                // The literal is taken by count and not searched for CRLF, so line breaks inside a
                // message do not end the response.
                out.append(buffer_, 0, n);
                buffer_.erase(0, n);
                continue;
            }
            return out;
        }
    }
    // Blocks until at least one byte is added, or throws. A result of 0 means the server closed
    // the connection; without the throw, line() would loop forever.
    void fill() {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    int fd_;
    int tag_ = 0;
    // Received bytes not yet handed out. One read can run past the current line, and the rest
    // waits here for the next line().
    std::string buffer_;
};

// The text is not escaped, so it must not contain a double quote or a backslash.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

void ColdFirstPage(benchmark::State& state) {
    work_dir();
    for (auto _ : state) {
        state.PauseTiming();
        fresh_cache();
        state.ResumeTiming();
        // Building the account is timed as part of the cold start. Holding it by pointer lets
        // reset() destroy it while the clock is paused.
        auto account = std::make_shared<mail::Account>("Bench", account_settings());
        auto page = account->get_folder(folder_name())->get_emails_json(true, 50);
        // SkipWithError marks the run as failed but does not leave the loop body, so the account
        // is still released below.
        if (page.size() != 50) state.SkipWithError("expected 50 records");
        state.PauseTiming();
        account.reset();  // closing connections is not part of a page
        state.ResumeTiming();
    }
}
// Real time is used because most of the work is waiting for the server, which CPU time would not
// count.
BENCHMARK(ColdFirstPage)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void ColdFloor(benchmark::State& state) {
    const std::string box = quoted(folder_name());
    std::string fetch_set;
    {
        mail::Account account("Bench", account_settings());
        auto uids = account.get_folder(folder_name())->email_uids();
        // With UIDs 1 to 10,000, index 9,950 holds 9951 and the set is "9951:10000". The folder
        // needs at least 50 messages, or the unsigned index would wrap.
        fetch_set = std::to_string(uids[uids.size() - 50]) + ":" + std::to_string(uids.back());
    }
    for (auto _ : state) {
        // A new connection per iteration puts connect and greeting into the floor, as they are in
        // a cold page.
        RawImap raw;
        raw.run("LOGIN " + quoted(Mailstack::alice) + " " + quoted(Mailstack::alice_password));
        raw.run("LIST \"\" " + box);
        raw.run("SELECT " + box);
        raw.run("UID SEARCH ALL");
        raw.run("UNSELECT");
        raw.run("SELECT " + box);
        // BODY.PEEK leaves the \Seen flag alone, so repeated runs do not change the folder.
        raw.run("UID FETCH " + fetch_set +
                " (FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[1]<0.1024> "
                "BODY.PEEK[HEADER.FIELDS (REFERENCES CONTENT-TRANSFER-ENCODING)])");
        raw.run("UNSELECT");
    }
}
BENCHMARK(ColdFloor)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void WarmPage(benchmark::State& state) {
    work_dir();
    fresh_cache();
    mail::Account account("Bench", account_settings());
    auto folder = account.get_folder(folder_name());
    // Fills the cache before timing starts; the loop then asks for the same page again.
    folder->get_emails_json(true, 50);
    for (auto _ : state) {
        auto page = folder->get_emails_json(true, 50);
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(WarmPage)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

void NoChangeSync(benchmark::State& state) {
    work_dir();
    fresh_cache();
    mail::Account account("Bench", account_settings());
    auto folder = account.get_folder(folder_name());
    // The first sync has to fill the empty cache and is left out of the timing.
    folder->sync_emails();
    for (auto _ : state) {
        auto sync = folder->sync_emails();
        if (!sync.new_emails_empty_map) state.SkipWithError("the folder changed");
    }
}
BENCHMARK(NoChangeSync)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void SyncFloor(benchmark::State& state) {
    const std::string box = quoted(folder_name());
    RawImap raw;
    // Logged in once outside the loop, as NoChangeSync also keeps one account for all its
    // iterations.
    raw.run("LOGIN " + quoted(Mailstack::alice) + " " + quoted(Mailstack::alice_password));
    for (auto _ : state) {
        raw.run("SELECT " + box);
        raw.run("UID SEARCH ALL");
        raw.run("UNSELECT");
        raw.run("STATUS " + box + " (UIDVALIDITY)");
    }
}
BENCHMARK(SyncFloor)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void Texts10(benchmark::State& state) {
    work_dir();
    fresh_cache();
    mail::reset_accounts();
    // The account is asked for by name here, so this benchmark depends on the settings record that
    // work_dir() stored as "Bench".
    auto account = mail::get_account("Bench");
    auto folder = account->get_folder(folder_name());
    auto uids = folder->email_uids();
    // The last ten UIDs; the folder must hold at least ten messages.
    std::vector<std::uint64_t> ten(uids.end() - 10, uids.end());
    // An untimed first call, so that the parts maps are cached before the loop.
    mail::get_folder_email_texts("Bench", folder_name(), ten);
    for (auto _ : state) {
        auto texts = mail::get_folder_email_texts("Bench", folder_name(), ten);
        benchmark::DoNotOptimize(texts);
    }
}
BENCHMARK(Texts10)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
