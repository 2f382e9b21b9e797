// IMAP client benchmarks (run through bench/imap_run.sh, which prepares the inputs):
//  - FetchDecode: parse + decode of a captured UID FETCH answer for 10,000 messages
//    (FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[1]<0.1024>), from
//    ORVELLE_IMAP_BENCH_CAPTURE.
//  - Session/Client and Session/RawFloor: connect + LOGIN + SELECT + UID SEARCH ALL + one
//    50-message header FETCH against the stack of ORVELLE_MAILSTACK_ENV, once with our
//    client and once with a minimal client that writes the same commands and only looks
//    for the tagged line (the floor any client pays to the server and the network).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mailstack/mailstack_env.hpp"
#include "orvelle/platform/imap/client.hpp"
#include "orvelle/platform/imap/decode.hpp"

namespace {

using namespace orvelle;

const std::vector<std::string> kHeaderItems = {
    "UID", "FLAGS", "ENVELOPE", "RFC822.SIZE", "BODYSTRUCTURE", "BODY.PEEK[1]<0.1024>"};

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void FetchDecode(benchmark::State& state) {
    const char* path = std::getenv("ORVELLE_IMAP_BENCH_CAPTURE");
    if (!path) {
        state.SkipWithError("ORVELLE_IMAP_BENCH_CAPTURE not set");
        return;
    }
    std::string capture = read_file(path);
    std::size_t messages = 0;
    for (auto _ : state) {
        imap::ResponseParser parser;
        parser.feed(capture);
        std::vector<imap::Response> responses;
        while (auto r = parser.next()) responses.push_back(std::move(*r));
        imap::FetchResult result = imap::decode_fetch_responses(std::move(responses));
        messages = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * capture.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages));
    state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(FetchDecode)->Unit(benchmark::kMillisecond)->MinTime(3.0);

struct Target {
    testing::Mailstack stack;
    std::string user, password;
};

Target target() {
    Target t{testing::Mailstack::load(), testing::Mailstack::alice,
             testing::Mailstack::alice_password};
    return t;
}

void SessionClient(benchmark::State& state) {
    Target t = target();
    for (auto _ : state) {
        imap::ImapClientOptions o;
        o.host = t.stack.host();
        o.port = t.stack.imap_port();
        o.ssl = false;
        imap::ImapClient client(o);
        client.login(t.user, t.password);
        client.select_folder("INBOX");
        auto uids = client.search({imap::Value::atom("ALL")});
        std::vector<std::uint64_t> newest(uids.end() - std::min<std::size_t>(50, uids.size()),
                                          uids.end());
        auto result = client.fetch(newest, kHeaderItems);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(SessionClient)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reads until a line starting with `tag` followed by a space has arrived.
void read_until_tagged(tls::Transport& t, std::string& buf, const std::string& tag) {
    char chunk[65536];
    std::string needle = "\n" + tag + " ";
    for (;;) {
        auto pos = buf.find(needle);
        if (pos != std::string::npos && buf.find('\n', pos + 1) != std::string::npos) {
            buf.clear();
            return;
        }
        std::size_t n = t.read_some(chunk, sizeof chunk);
        if (n == 0) throw std::runtime_error("EOF");
        buf.append(chunk, n);
    }
}

void SessionRawFloor(benchmark::State& state) {
    Target t = target();
    for (auto _ : state) {
        auto conn =
            tls::Transport::connect(t.stack.host(), t.stack.imap_port(), std::chrono::seconds(10));
        std::string buf = "\n";
        char chunk[4096];
        while (buf.find("\r\n", 1) == std::string::npos)
            buf.append(chunk, conn->read_some(chunk, sizeof chunk));
        buf = "\n";
        conn->write_all("a1 LOGIN \"" + t.user + "\" \"" + t.password + "\"\r\n");
        read_until_tagged(*conn, buf, "a1");
        buf = "\n";
        conn->write_all("a2 SELECT \"INBOX\"\r\n");
        read_until_tagged(*conn, buf, "a2");
        buf = "\n";
        conn->write_all("a3 UID SEARCH ALL\r\n");
        // The floor still needs the UIDs to ask for the newest 50.
        char c4[65536];
        std::string search;
        while (search.find("\r\na3 ") == std::string::npos) {
            std::size_t n = conn->read_some(c4, sizeof c4);
            if (n == 0) throw std::runtime_error("EOF");
            search.append(c4, n);
        }
        auto line_end = search.find("\r\n");
        std::string line = search.substr(0, line_end);
        std::vector<std::string> uids;
        std::istringstream words(line);
        std::string w;
        while (words >> w)
            if (w.find_first_not_of("0123456789") == std::string::npos) uids.push_back(w);
        std::string set = uids.size() > 50 ? uids[uids.size() - 50] + ":" + uids.back() : "1:*";
        buf = "\n";
        conn->write_all("a4 UID FETCH " + set +
                        " (UID FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[1]<0.1024>)\r\n");
        read_until_tagged(*conn, buf, "a4");
        conn->close();
    }
}
BENCHMARK(SessionRawFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
