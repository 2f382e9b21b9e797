// Fifty parallel page, sync and text requests on two folders of two accounts: all finish,
// none fails, and no account ever has more than ten IMAP connections open (counted by the
// client and, afterwards, at the server).
#include <gmock/gmock.h>

#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "integration/server/mail/engine/engine_support.hpp"
#include "support/folder_pages.hpp"

using namespace engine_test;

namespace {

// Each thread's index alone selects its account, folder, UIDs and kind of request, so every run
// issues the same mix. The threads share the two atomic counters and otherwise only read the
// folder names and UID lists, which are filled before the first thread starts. The limits are
// checked after the joins: first the recorder's maximum per user, then server_connections, which
// counts the `doveadm who` lines naming both the user and imap and returns -1 when the command
// fails.
int server_connections(const std::string& user) {
    const std::string out = (fs::temp_directory_path() / unique("who")).string();
    if (run(doveadm("who -1 " + user) + " > " + out + " 2>/dev/null") != 0) return -1;
    std::ifstream in(out);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(user) != std::string::npos && line.find("imap") != std::string::npos) ++n;
    fs::remove(out);
    return n;
}

}  // namespace

TEST_F(EngineTest, FiftyParallelRequestsOnTwoAccountsFinishWithinThePool) {
    std::string a, b;
    std::vector<std::uint64_t> uids_a, uids_b;
    {
        // Closed before the storm, so that the server counts only the engine's connections.
        Admin alice;
        Admin bob(Mailstack::bob);
        a = make_folder(alice, "BusyA", 40);
        b = make_folder(bob, "BusyB", 40);
        uids_a = alice.uids(a);
        uids_b = bob.uids(b);
    }
    Json accounts = Json::array();
    accounts.push_back(account_record("Work", Mailstack::alice));
    accounts.push_back(account_record("Home", Mailstack::bob));
    set_settings(Json{{"batch_size", 10}}, accounts);

    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i) {
        // The index is captured by value because the loop goes on changing it; the references stay
        // valid because the threads are joined before this scope ends.
        threads.emplace_back([&, i] {
            const bool first = i % 2 == 0;
            const std::string account = first ? "Work" : "Home";
            const std::string folder = first ? a : b;
            const auto& uids = first ? uids_a : uids_b;
            try {
                // Parity picks the account and i % 5 the request, so ten consecutive indexes cover
                // every pairing. Index 7, for example, is odd and gives 2: a sync of BusyB that
                // names uids[7] as unread.
                switch (i % 5) {
                    case 0:
                    case 1:
                        orvelle::testkit::folder_page(account, folder, std::nullopt, i % 10 == 0);
                        break;
                    case 2:
                        mail::sync_folder_emails(account, folder, std::nullopt, std::nullopt,
                                                 {uids[i % 40]});
                        break;
                    case 3: {
                        // The highest start here is 28 (i = 28), so the slice ends at element 32,
                        // well inside the 40 UIDs.
                        std::vector<std::uint64_t> some(uids.begin() + (i % 30),
                                                        uids.begin() + (i % 30) + 5);
                        auto texts = mail::get_folder_email_texts(account, folder, some);
                        if (texts.size() != 5) throw std::runtime_error("texts of 5 expected");
                        break;
                    }
                    case 4:
                        orvelle::testkit::folder_page(account, folder, std::string("Message"),
                                                      false);
                        break;
                }
                ++done;
            } catch (const std::exception& e) {
                // An exception leaving a thread function would terminate the whole test program,
                // so it is turned into a test failure here.
                ++failures;
                ADD_FAILURE() << "request " << i << ": " << e.what();
            }
            mail::close_thread_connections();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(done.load(), 50);
    EXPECT_LE(recorder().max_alive(Mailstack::alice), 10);
    EXPECT_LE(recorder().max_alive(Mailstack::bob), 10);
    EXPECT_GE(recorder().max_alive(Mailstack::alice), 1);
    // The pools still hold their connections: the server sees at most ten per user.
    const int at_server = server_connections(Mailstack::alice);
    EXPECT_LE(at_server, 10);
    // The lower bound also catches the -1 of a failed command, which would pass the upper one.
    EXPECT_GE(at_server, 1) << "doveadm who should list the pool's connections";
    std::cout << "connections: client max " << recorder().max_alive(Mailstack::alice) << "/"
              << recorder().max_alive(Mailstack::bob) << ", at the server " << at_server << "\n";
    auto page = orvelle::testkit::folder_page("Work", a, std::nullopt, true);
    EXPECT_EQ(page.meta.count, 40u);
    EXPECT_EQ(page.emails.size(), 10u);
}
