// Header-record throughput (run through bench/message_run.sh, which prepares the input):
// parts map + header record + excerpt for each of the 10,000 FETCH responses captured from
// Dovecot in tests/data/message/dovecot_inbox_10000_fetch.txt.xz, read from
// ORVELLE_MESSAGE_BENCH_CAPTURE. The FETCH answer is parsed once, outside the timing.
//  - Records: without contact harvesting (as for trash and spam).
//  - RecordsHarvesting: with harvesting into a real contacts.db; after the first pass every
//    contact is known, so this is the steady state of a folder being paged.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvelle/log.hpp"
#include "orvelle/platform/imap/bodystructure.hpp"
#include "orvelle/platform/imap/decode.hpp"
#include "orvelle/platform/imap/parser.hpp"
#include "orvelle/server/mail/contacts.hpp"
#include "orvelle/server/mail/database.hpp"
#include "orvelle/server/mail/message.hpp"
#include "orvelle/settings/constants.hpp"

namespace {

using namespace orvelle;

const imap::FetchResult* capture() {
    static const imap::FetchResult* result = []() -> const imap::FetchResult* {
        const char* path = std::getenv("ORVELLE_MESSAGE_BENCH_CAPTURE");
        if (!path) return nullptr;
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        imap::ResponseParser parser;
        parser.feed(ss.str());
        std::vector<imap::Response> responses;
        while (auto r = parser.next()) responses.push_back(std::move(*r));
        return new imap::FetchResult(imap::decode_fetch_responses(responses));
    }();
    return result;
}

void run(benchmark::State& state, bool harvest) {
    log::reset_for_tests(log::Level::CRITICAL, {});
    const imap::FetchResult* fetched = capture();
    if (!fetched) {
        state.SkipWithError("ORVELLE_MESSAGE_BENCH_CAPTURE not set");
        return;
    }
    std::string dir = std::filesystem::temp_directory_path() / "orvelle-message-bench";
    std::filesystem::create_directories(dir);
    constants::mutable_env().CONTACTS_CACHE_DB_FILE = dir + "/contacts.db";
    mail::create_contacts_table();
    mail::clear_contact_sets();
    const mail::FolderNames folder{"INBOX", "inbox"};
    for (auto _ : state) {
        for (const auto& [uid, items] : *fetched) {
            std::vector<mail::ContactTuple> contacts;
            mail::EmailHeaders record = mail::make_email_headers("Bench", folder, uid, items,
                                                                 harvest ? &contacts : nullptr);
            if (!contacts.empty()) mail::add_contacts(contacts);
            benchmark::DoNotOptimize(record);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fetched->size()));
    state.counters["records"] = static_cast<double>(fetched->size());
    mail::close_thread_connections();
    std::filesystem::remove_all(dir);
}

void Records(benchmark::State& state) {
    run(state, false);
}
void RecordsHarvesting(benchmark::State& state) {
    run(state, true);
}
BENCHMARK(Records)->Unit(benchmark::kMillisecond);
BENCHMARK(RecordsHarvesting)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
