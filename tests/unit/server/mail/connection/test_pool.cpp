// The pool's and wrapper's own logic: retry counting, reconnects, borrowing order,
// waiting borrowers, the password look-up. Wire behaviour is in the integration suite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <regex>
#include <thread>

#include "orvelle/server/mail/connection.hpp"
#include "unit/server/mail/connection/log_capture.hpp"
#include "unit/server/mail/connection/scripted_imap.hpp"

using namespace orvelle;
using mail::ImapConnectionError;
using mail::ImapConnectionPool;
using orvelle::testkit::fails_with;
using ::testing::ElementsAre;

namespace {

// Runs ImapConnectionPool and the wrappers it lends against a scripted IMAP client, and judges
// them by the calls that reach the client, the log lines and the errors thrown. PoolTest installs
// a password look-up, a log capture and a client factory for each test; tests that loop over a
// table build a new capture, factory and pool per row, so counts start from zero. Handles give
// their wrapper back when destroyed, which is why many tests borrow inside a block and check the
// pool after it.
ORVELLE_ERROR_KIND(SocketTimeout, OSError);

// Expected at the start of the pool's log lines; the name in it is the "Work" that the tests pass
// to the pool.
constexpr const char* PREFIX = "[IMAP Account: Account(Work)]: ";

// An empty password makes the pool ask the look-up. SSL and host name verification keep their
// defaults, which are on.
mail::ImapConnectionSettings settings(std::string password = "s3cr3t-pw") {
    mail::ImapConnectionSettings s;
    s.host = "imap.example.test";
    s.port = 993;
    s.username = "alice";
    s.password = std::move(password);
    return s;
}

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The look-up captures this, so TearDown must remove it before the fixture is destroyed.
        // It can be called from several borrowing threads, hence the lock.
        mail::set_password_lookup(
            [this](const std::string& section, const std::string& host,
                   const std::string& username) -> std::optional<std::string> {
                std::lock_guard<std::mutex> lock(lookup_mutex);
                lookups.push_back(section + "|" + host + "|" + username);
                return stored_password;
            });
    }
    void TearDown() override { mail::reset_password_lookup(); }

    std::vector<std::string> criticals() {
        std::vector<std::string> out;
        for (auto& m : capture.messages("CRITICAL")) out.push_back(m);
        return out;
    }

    orvelle::testkit::LogCapture capture;
    orvelle::testkit::ScriptedImapFactory factory;
    // A reference into factory, so it must be declared after it: members are initialised in the
    // order of declaration.
    orvelle::testkit::ImapScript& script = factory.script;
    std::mutex lookup_mutex;
    std::vector<std::string> lookups;
    // Empty by default, which stands for a store that has no password for the account.
    std::optional<std::string> stored_password;
};

}  // namespace

// ---- the retry loop ---------------------------------------------------------------------

TEST_F(PoolTest, RetryLoopCountsFailuresAndReconnects) {
    // The connects column counts the first connection as well as the reconnects.
    struct Case {
        std::string name;
        std::vector<orvelle::testkit::Thrower> failures;  // of the search, in order
        bool succeeds;
        std::vector<std::string> critical;
        int connects;
    };
    using imap::ImapAbortError;
    using imap::ImapError;
    using imap::ImapLoginError;
    // Three failures are logged and retried, the fourth ends the operation. With four refusals the
    // client sees four searches and four connects: the first connection plus one reconnect after
    // each of the first three failures, and none after the last.
    const std::vector<Case> cases = {
        {"no failure", {}, true, {}, 1},
        {"dropped idle connection",
         {fails_with<ImapAbortError>("socket error: EOF")},
         true,
         {std::string(PREFIX) + "IMAP error 1/3: socket error: EOF"},
         2},
        {"every retryable kind, then success",
         {fails_with<ImapError>("SEARCH failed: NO busy"), fails_with<SocketTimeout>("timed out"),
          fails_with<ImapLoginError>("LOGIN expired")},
         true,
         {std::string(PREFIX) + "IMAP error 1/3: SEARCH failed: NO busy",
          std::string(PREFIX) + "IMAP error 2/3: timed out",
          std::string(PREFIX) + "IMAP error 3/3: LOGIN expired"},
         4},
        {"refused every time",
         {fails_with<ImapError>("NO one"), fails_with<ImapError>("NO two"),
          fails_with<ImapError>("NO three"), fails_with<ImapError>("NO four")},
         false,
         {std::string(PREFIX) + "IMAP error 1/3: NO one",
          std::string(PREFIX) + "IMAP error 2/3: NO two",
          std::string(PREFIX) + "IMAP error 3/3: NO three"},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvelle::testkit::LogCapture log;
        orvelle::testkit::ScriptedImapFactory fresh;
        fresh.script.next_failures["search"] = {c.failures.begin(), c.failures.end()};
        // Declared after the factory and so destroyed before it, since the clients held by the
        // pool refer to the factory's script.
        ImapConnectionPool pool("Work", settings());
        {
            auto connection = pool.get_connection("INBOX");
            if (c.succeeds) {
                EXPECT_EQ(connection->search({imap::Value::atom("ALL")}),
                          (std::vector<std::uint64_t>{1, 2, 3}));
            } else {
                try {
                    connection->search({imap::Value::atom("ALL")});
                    ADD_FAILURE() << "no error";
                } catch (const ImapConnectionError& e) {
                    // The error carries the text of the last failure, the one that has no CRITICAL
                    // line of its own.
                    EXPECT_STREQ(e.what(), "NO four");
                    EXPECT_EQ(e.account(), "Account(Work)");
                }
            }
        }
        EXPECT_EQ(log.messages("CRITICAL"), c.critical);
        EXPECT_EQ(fresh.script.connect_count(), c.connects);
        // One search per failure, plus the one that succeeds: three failures and a success make
        // four.
        EXPECT_EQ(fresh.script.calls_of("search").size(), c.failures.size() + (c.succeeds ? 1 : 0));
        // Every reconnect logs in and selects the remembered folder before the retry.
        for (int id = 2; id <= c.connects; ++id) {
            auto prefix = "c" + std::to_string(id) + ".";
            std::vector<std::string> own;
            // Picks the calls of one connection: rfind with position 0 tests for a prefix, and the
            // dot in it keeps c1 apart from c10.
            for (auto& call : fresh.script.calls)
                if (call.rfind(prefix, 0) == 0) own.push_back(call.substr(prefix.size()));
            // Asserted because the three lines below index into the list.
            ASSERT_GE(own.size(), 3u);
            EXPECT_EQ(own[0], "login(alice/s3cr3t-pw)");
            EXPECT_EQ(own[1], "select_folder(INBOX)");
            EXPECT_EQ(own[2], "search()");
        }
        // All ten wrappers of the pool are free again, whether the operation succeeded or threw.
        EXPECT_EQ(pool.free_count(), 10u);
    }
}

TEST_F(PoolTest, ACopyWhoseReplyWasLostIsNotRepeated) {
    // A cut or timed-out COPY may have been done by the server: sending it again would file
    // the messages twice. A NO is an answer (nothing was copied) and is retried; a MOVE is
    // safe to repeat, since moved UIDs are gone from the selected folder.
    using imap::ImapAbortError;
    using imap::ImapError;
    struct Case {
        const char* name;
        const char* operation;
        orvelle::testkit::Thrower failure;
        std::size_t sent;  // times the command reached the client
        bool fails;
    };
    // One failure is queued per row, so a second attempt would succeed. A count of 1 therefore
    // means that the pool chose not to send the command again, and 2 that it did.
    const Case cases[] = {
        {"copy cut", "copy", fails_with<ImapAbortError>("socket error: EOF"), 1, true},
        {"copy timed out", "copy", fails_with<SocketTimeout>("timed out"), 1, true},
        {"copy refused", "copy", fails_with<ImapError>("COPY failed: NO [SERVERBUG]"), 2, false},
        {"move cut", "move", fails_with<ImapAbortError>("socket error: EOF"), 2, false},
        {"star cut", "add_flags", fails_with<ImapAbortError>("socket error: EOF"), 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvelle::testkit::LogCapture log;
        orvelle::testkit::ScriptedImapFactory fresh;
        fresh.script.next_failures[c.operation] = {c.failure};
        ImapConnectionPool pool("Work", settings());
        {
            auto connection = pool.get_connection("INBOX");
            auto run = [&] {
                if (std::string(c.operation) == "copy")
                    connection->copy({4}, "Archive");
                else if (std::string(c.operation) == "move")
                    connection->move({4}, "Archive");
                else
                    connection->add_flags({4}, {"\\Flagged"});
            };
            if (c.fails) {
                try {
                    run();
                    ADD_FAILURE() << "no error";
                } catch (const ImapConnectionError& e) {
                    EXPECT_EQ(e.account(), "Account(Work)");
                }
                // The failure is logged once, with the note that the copy is not repeated, and
                // then thrown.
                ASSERT_EQ(log.messages("CRITICAL").size(), 1u);
                EXPECT_THAT(log.messages("CRITICAL")[0], ::testing::HasSubstr("copy not repeated"));
                // The connection of unknown state is dropped: the next operation reconnects.
                connection->noop();
                // Two connects: the one that lost the copy and the one the noop needed. The same
                // borrowed handle stays usable after the error.
                EXPECT_EQ(fresh.script.connect_count(), 2);
            } else {
                EXPECT_NO_THROW(run());
            }
        }
        EXPECT_EQ(fresh.script.calls_of(c.operation).size(), c.sent);
        EXPECT_EQ(pool.free_count(), 10u);
    }
}

TEST_F(PoolTest, AnAppendWhoseReplyWasLostLooksForTheMessageBeforeSendingItAgain) {
    // The boundary stands on a folded continuation line, so it is found only if the header is
    // unfolded or searched across the line break.
    const std::string composed =
        "From: a@example.test\r\nContent-Type: multipart/alternative;\r\n "
        "boundary=\"=-Xy7\"\r\n\r\nbody";
    const std::string plain = "From: a@example.test\r\nContent-Type: text/plain\r\n\r\nbody";
    struct Case {
        const char* name;
        // Refers to the strings above, which outlive the table.
        const std::string& message;
        std::vector<std::uint64_t> on_server;  // the search for the boundary finds these
        std::size_t appends;
        std::vector<std::string> searches;
        bool fails;
    };
    // After the cut, the new connection c2 searches for the boundary. If it finds message 9, the
    // append counts as done and is not sent again; if it finds nothing, the append is sent a
    // second time. Without a boundary there is nothing to search for, so the operation fails after
    // one append, although the scripted search would have returned a match.
    const Case cases[] = {
        {"filed before the cut", composed, {9}, 1, {"c2.search()"}, false},
        {"not filed", composed, {}, 2, {"c2.search()"}, false},
        {"no boundary to look for", plain, {9}, 1, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvelle::testkit::ScriptedImapFactory fresh;
        fresh.script.next_failures["append"] = {
            fails_with<imap::ImapAbortError>("socket error: EOF")};
        // The client ignores the search criteria and returns this list, so the row alone decides
        // whether the message counts as found.
        fresh.script.search_result = c.on_server;
        ImapConnectionPool pool("Work", settings());
        {
            auto connection = pool.get_connection();
            if (c.fails) {
                EXPECT_THROW(connection->append("Sent", c.message, {"\\Seen"}),
                             ImapConnectionError);
            } else {
                connection->append("Sent", c.message, {"\\Seen"});
                // The borrow named no folder; Sent is left selected on both paths that succeed.
                EXPECT_EQ(connection->selected_folder(), std::optional<std::string>("Sent"));
            }
        }
        EXPECT_EQ(fresh.script.calls_of("append").size(), c.appends);
        EXPECT_EQ(fresh.script.calls_of("search"), c.searches);
    }
}

TEST_F(PoolTest, OtherErrorsPassUnchangedWithoutRetry) {
    // Only one failure is queued, so a retry would succeed and the expected exception would not
    // arrive.
    script.next_failures["fetch"] = {fails_with<RuntimeError>("decoder bug")};
    ImapConnectionPool pool("Work", settings());
    auto connection = pool.get_connection();
    EXPECT_THROW(connection->fetch({1}, {"FLAGS"}), RuntimeError);
    EXPECT_TRUE(capture.messages("CRITICAL").empty());
    // The connection is kept: an error that is neither an IMAP error nor an OSError does not lead
    // to a reconnect.
    EXPECT_EQ(script.connect_count(), 1);
}

TEST_F(PoolTest, FirstConnectionFailsAtOnce) {
    struct Case {
        std::string name;
        bool at_connect;  // else at LOGIN
        orvelle::testkit::Thrower failure;
        std::string expected_kind;
    };
    // A refused LOGIN keeps its own kind, so that callers can tell a wrong password from a network
    // failure. A cut during LOGIN is a connection failure like the others.
    const std::vector<Case> cases = {
        {"unreachable host", true, fails_with<OSError>("[Errno 111] Connection refused"),
         "ImapConnectionError"},
        {"time-out", true, fails_with<SocketTimeout>("timed out"), "ImapConnectionError"},
        {"wrong password", false,
         fails_with<imap::ImapLoginError>("[AUTHENTICATIONFAILED] Authentication failed."),
         "ImapLoginError"},
        {"greeting cut", true,
         fails_with<imap::ImapAbortError>("connection closed by the server (EOF)"),
         "ImapConnectionError"},
        {"LOGIN cut", false,
         fails_with<imap::ImapAbortError>("connection closed by the server (EOF)"),
         "ImapConnectionError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvelle::testkit::LogCapture log;
        orvelle::testkit::ScriptedImapFactory fresh;
        if (c.at_connect)
            fresh.script.connect_failures.push_back(c.failure);
        else
            fresh.script.next_failures["login"].push_back(c.failure);
        ImapConnectionPool pool("Work", settings());
        try {
            // The borrow and the first operation are both inside the try, so the test does not
            // depend on which of them opens the connection.
            auto connection = pool.get_connection();
            connection->noop();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.kind()), c.expected_kind);
            std::string expected_text;
            // A thrower does not show its text, so it is called once more here to learn what the
            // error should say.
            try {
                c.failure();
            } catch (const std::exception& original) {
                expected_text = original.what();
            }
            EXPECT_EQ(e.what(), expected_text);
        }
        // No retry: the budget of three applies to reconnects after a first successful connection,
        // not to the first one.
        EXPECT_EQ(fresh.script.connect_count(), 1);
        EXPECT_TRUE(fresh.script.calls_of("noop").empty());
        EXPECT_TRUE(log.messages("CRITICAL").empty());
        EXPECT_TRUE(log.messages("INFO").empty()) << "no Connected line";
        EXPECT_EQ(pool.free_count(), 10u);
    }
}

// A reconnect that the server or the network cuts (at connect, in the greeting, in LOGIN,
// in the re-SELECT) is one more failed attempt out of the same budget; only when the
// budget is spent does the operation end, as ImapConnectionError with the last failure.
TEST_F(PoolTest, ReconnectCutByTheServerCountsAsAnAttempt) {
    using imap::ImapAbortError;
    using orvelle::testkit::Thrower;
    const std::string eof = "connection closed by the server (EOF)";
    // The failures in the three lists are queued only once the first connection is up, so they
    // strike the reconnects.
    struct Case {
        std::string name;
        std::vector<Thrower> connects;  // reconnects after the first connection, in order
        std::vector<Thrower> logins;    // LOGINs after the first one
        std::vector<Thrower> selects;   // re-SELECTs after the first one
        int search_failures;            // EOF each
        bool succeeds;
        std::vector<std::string> critical;
        int connect_count;
    };
    // In the last row the search fails (1/3), the reconnect is cut (2/3), the third connect works
    // but its search fails (3/3), and the fourth connects only for the search to fail again, which
    // ends the operation. That makes four connects with the first. When every reconnect is cut,
    // the same count is reached with a single search.
    const std::vector<Case> cases = {
        {"reconnect refused once",
         {fails_with<OSError>("[Errno 111] Connection refused")},
         {},
         {},
         1,
         true,
         {"IMAP error 1/3: EOF", "IMAP error 2/3: [Errno 111] Connection refused"},
         3},
        {"greeting cut once",
         {fails_with<ImapAbortError>(eof)},
         {},
         {},
         1,
         true,
         {"IMAP error 1/3: EOF", "IMAP error 2/3: " + eof},
         3},
        {"reconnect times out once",
         {fails_with<SocketTimeout>("timed out")},
         {},
         {},
         1,
         true,
         {"IMAP error 1/3: EOF", "IMAP error 2/3: timed out"},
         3},
        {"LOGIN cut once",
         {},
         {fails_with<ImapAbortError>(eof)},
         {},
         1,
         true,
         {"IMAP error 1/3: EOF", "IMAP error 2/3: " + eof},
         3},
        {"re-SELECT cut once",
         {},
         {},
         {fails_with<imap::ImapProtocolError>("garbage from server")},
         1,
         true,
         {"IMAP error 1/3: EOF", "IMAP error 2/3: garbage from server"},
         3},
        {"every reconnect cut",
         {fails_with<ImapAbortError>("cut 1"), fails_with<ImapAbortError>("cut 2"),
          fails_with<ImapAbortError>("cut 3")},
         {},
         {},
         1,
         false,
         {"IMAP error 1/3: EOF", "IMAP error 2/3: cut 1", "IMAP error 3/3: cut 2"},
         4},
        {"operations and reconnects share one budget",
         {fails_with<ImapAbortError>(eof)},
         {},
         {},
         3,
         false,
         {"IMAP error 1/3: EOF", "IMAP error 2/3: " + eof, "IMAP error 3/3: EOF"},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvelle::testkit::LogCapture log;
        orvelle::testkit::ScriptedImapFactory fresh;
        ImapConnectionPool pool("Work", settings());
        // Connects, logs in and selects INBOX before the failures are queued; queued earlier, they
        // would hit the first connection, which is not retried.
        auto connection = pool.get_connection("INBOX");
        fresh.script.connect_failures = {c.connects.begin(), c.connects.end()};
        fresh.script.next_failures["login"] = {c.logins.begin(), c.logins.end()};
        fresh.script.next_failures["select_folder"] = {c.selects.begin(), c.selects.end()};
        for (int i = 0; i < c.search_failures; ++i)
            fresh.script.next_failures["search"].push_back(fails_with<ImapAbortError>("EOF"));
        try {
            EXPECT_EQ(connection->search({imap::Value::atom("ALL")}),
                      (std::vector<std::uint64_t>{1, 2, 3}));
            EXPECT_TRUE(c.succeeds) << "no error";
        } catch (const Error& e) {
            EXPECT_FALSE(c.succeeds) << e.kind() << ": " << e.what();
            EXPECT_STREQ(e.kind(), "ImapConnectionError");
            // Names the failure that exceeded the budget: the third search in the shared-budget
            // row, the third reconnect in the row where each one is cut.
            EXPECT_EQ(e.what(), c.search_failures > 1 ? std::string("EOF") : std::string("cut 3"));
        }
        std::vector<std::string> expected;
        for (const auto& text : c.critical) expected.push_back(PREFIX + text);
        EXPECT_EQ(log.messages("CRITICAL"), expected);
        EXPECT_EQ(fresh.script.connect_count(), c.connect_count);
    }
}

// Unlike a cut, a clear refusal by the server during the reconnect ends the operation at once,
// with the budget not yet spent, and the error keeps its own kind.
TEST_F(PoolTest, FailedReconnectEndsTheOperation) {
    struct Case {
        std::string name;
        // Run once the first connection stands, so that its own LOGIN and SELECT succeed.
        std::function<void(orvelle::testkit::ImapScript&)> arrange;  // after the first connect
        std::string expected_kind;
        std::string expected_text;
    };
    const std::vector<Case> cases = {
        {"password no longer accepted",
         [](auto& s) {
             s.next_failures["login"].push_back(fails_with<imap::ImapLoginError>("LOGIN refused"));
         },
         "ImapLoginError", "LOGIN refused"},
        {"remembered folder gone",
         [](auto& s) {
             s.next_failures["select_folder"].push_back(
                 fails_with<imap::ImapError>("NO no such mailbox"));
         },
         "ImapError", "NO no such mailbox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvelle::testkit::LogCapture log;
        orvelle::testkit::ScriptedImapFactory fresh;
        ImapConnectionPool pool("Work", settings());
        auto connection = pool.get_connection("INBOX");
        c.arrange(fresh.script);
        // The second failure is there to be left over: a further attempt would show up as a second
        // search call.
        fresh.script.next_failures["search"] = {fails_with<imap::ImapAbortError>("EOF"),
                                                fails_with<imap::ImapAbortError>("EOF")};
        try {
            connection->search({imap::Value::atom("ALL")});
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.kind()), c.expected_kind);
            EXPECT_EQ(e.what(), c.expected_text);
        }
        // Only the cut search is logged as an attempt; the refusal itself is thrown without a
        // CRITICAL line.
        EXPECT_EQ(log.messages("CRITICAL"),
                  std::vector<std::string>{std::string(PREFIX) + "IMAP error 1/3: EOF"});
        EXPECT_EQ(fresh.script.calls_of("search").size(), 1u) << "no further attempt";
        // The failed connection was dropped before the reconnect (the server must not count it
        // beside its replacement), and the refused one never took its place: the next
        // operation connects anew.
        fresh.script.next_failures.clear();
        connection->noop();
        // The number shows the course: c1 was cut, c2 was refused during the reconnect, and c3 is
        // the new connection.
        EXPECT_THAT(fresh.script.calls_of("noop"), ElementsAre("c3.noop()"));
    }
}

// ---- connecting -------------------------------------------------------------------------

TEST_F(PoolTest, ConnectLogLinesAndClientOptions) {
    auto s = settings();
    s.ssl_verify_hostname = false;
    s.port = 10993;
    ImapConnectionPool pool("Work", s);
    {
        auto connection = pool.get_connection();
        connection->noop();
        connection->make_imap();  // a second connect warns again
    }
    const std::string server = "alice@imap.example.test:10993 (ssl=True)";
    auto debug = capture.messages("DEBUG");
    // One line for the connect at borrowing time or first use, and one for the explicit make_imap.
    EXPECT_EQ(std::count(debug.begin(), debug.end(),
                         std::string(PREFIX) + "Connecting to IMAP server: " + server),
              2);
    EXPECT_EQ(
        capture.messages("INFO"),
        std::vector<std::string>(2, std::string(PREFIX) + "Connected to IMAP server: " + server));
    EXPECT_EQ(
        capture.messages("WARNING"),
        std::vector<std::string>(2, std::string(PREFIX) + "Disabling SSL hostname verification!"));
    // Asserted before options[0] is read, since indexing an empty vector is undefined.
    ASSERT_EQ(script.options.size(), 2u);
    EXPECT_EQ(script.options[0].host, "imap.example.test");
    EXPECT_EQ(script.options[0].port, 10993);
    EXPECT_TRUE(script.options[0].ssl);
    EXPECT_FALSE(script.options[0].ssl_verify_hostname);
    // The settings here leave the time-out alone, so this is its default.
    EXPECT_EQ(script.options[0].timeout, 10);

    // The duration differs from run to run, so the line is matched by a pattern. The round and
    // square brackets and braces of the log text are escaped because they have a meaning in the
    // pattern.
    std::regex completed(
        R"(\[IMAP Account: Account\(Work\)\]: Completed IMAP action: noop\(\(\), \{\}\) in [0-9]+\.[0-9]+ms)");
    EXPECT_EQ(
        std::count_if(debug.begin(), debug.end(),
                      [&](const std::string& line) { return std::regex_match(line, completed); }),
        1)
        << capture.all_text();
}

TEST_F(PoolTest, PlainConnectionWithVerificationOnLogsNoWarning) {
    auto s = settings();
    s.ssl = false;
    s.port = 143;
    ImapConnectionPool pool("Work", s);
    // The handle is a temporary, so the wrapper goes back to the pool at the end of this
    // statement.
    pool.get_connection()->noop();
    EXPECT_TRUE(capture.messages("WARNING").empty());
    EXPECT_THAT(capture.messages("INFO"),
                ElementsAre(std::string(PREFIX) +
                            "Connected to IMAP server: alice@imap.example.test:143 (ssl=False)"));
    EXPECT_FALSE(script.options.at(0).ssl);
}

TEST_F(PoolTest, PasswordNeverReachesTheLog) {
    ImapConnectionPool pool("Work", settings());
    {
        auto connection = pool.get_connection("INBOX");
        // The call log prints arguments, so a login made through the wrapper is the case where a
        // password could show up in it.
        connection->login("alice", "s3cr3t-pw");
        connection->fetch({4, 5}, {"FLAGS", "BODY.PEEK[1]<0.1024>"});
    }
    EXPECT_EQ(capture.all_text().find("s3cr3t-pw"), std::string::npos) << capture.all_text();
    // Proves that the login was logged at all, with the password masked; otherwise the check above
    // could pass on an empty log.
    EXPECT_NE(capture.all_text().find("Completed IMAP action: login(('alice', '***'), {})"),
              std::string::npos)
        << capture.all_text();
}

// ---- the password --------------------------------------------------------------------------

TEST_F(PoolTest, MissingPasswordFailsBeforeAnyWrapperIsTaken) {
    // The settings have no password and the look-up finds none, so the borrow itself must throw.
    ImapConnectionPool pool("Work", settings(""));
    try {
        auto connection = pool.get_connection("INBOX");
        FAIL() << "no error";
    } catch (const mail::ConnectionSettingsError& e) {
        EXPECT_STREQ(e.what(), "Missing IMAP password! Please re-enter your password in settings.");
        EXPECT_EQ(e.account(), "Account(Work)");
        // The error is also a ValueError, so handlers for that wider kind catch it too.
        EXPECT_TRUE(dynamic_cast<const ValueError*>(&e));
    }
    EXPECT_EQ(pool.free_count(), 10u);
    // The look-up was asked once, with the host and user name from the settings.
    EXPECT_THAT(lookups, ElementsAre("account|imap.example.test|alice"));
    EXPECT_EQ(script.connect_count(), 0);
    EXPECT_TRUE(capture.messages("DEBUG").empty()) << "no Got connection line";
}

TEST_F(PoolTest, PasswordIsLookedUpOnceAndKept) {
    stored_password = "from-keyring";
    ImapConnectionPool pool("Work", settings(""));
    std::vector<std::thread> threads;
    // Eight threads start without a password and race for the first look-up. They stay below the
    // ten wrappers, so none has to wait for a return.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { pool.get_connection()->noop(); });
    // Joined before stored_password and lookups are touched without the lock.
    for (auto& t : threads) t.join();
    stored_password.reset();  // a store that has since lost it changes nothing
    pool.get_connection()->noop();
    EXPECT_EQ(lookups.size(), 1u);
    EXPECT_EQ(pool.password(), "from-keyring");
    // Only the end is compared, since the number of connections opened depends on how the threads
    // overlap.
    for (auto& login : script.calls_of("login"))
        EXPECT_THAT(login, ::testing::EndsWith("login(alice/from-keyring)"));
}

TEST_F(PoolTest, PasswordFromSettingsNeedsNoLookup) {
    ImapConnectionPool pool("Work", settings("given"));
    pool.get_connection()->noop();
    EXPECT_TRUE(lookups.empty());
}

// ---- borrowing ---------------------------------------------------------------------------

TEST_F(PoolTest, SequentialBorrowsReuseTheConnectionReturnedLast) {
    ImapConnectionPool pool("Work", settings());
    // Each handle is returned at the end of its statement, so the five borrows run one after
    // another and share one connection.
    for (int i = 0; i < 5; ++i) pool.get_connection("INBOX")->search({imap::Value::atom("ALL")});
    EXPECT_EQ(script.connect_count(), 1);

    // Two at once need two; the one given back last is handed out next.
    mail::ImapConnectionWrapper* second_address = nullptr;
    {
        auto first = pool.get_connection();
        {
            auto second = pool.get_connection();
            // An operation on each wrapper makes sure that it has connected, so the count of two
            // below does not depend on when connecting happens.
            second->noop();
            // Only the address is kept, for comparing identity after the handle is gone.
            second_address = &second.get();
        }
        first->noop();
    }
    EXPECT_EQ(script.connect_count(), 2);
    // Neither wrapper has a folder selected, so the order of return alone decides: second went
    // back at the end of the inner block, first after it.
    auto next = pool.get_connection();
    EXPECT_NE(&next.get(), second_address) << "the first borrow was given back last";

    auto debug = capture.messages("DEBUG");
    // With both handles out, eight of the ten wrappers are left.
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        std::string(PREFIX) + "Got connection from pool: 8 (-1)"),
              debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        std::string(PREFIX) + "Returned connection to pool: 10 (+1)"),
              debug.end());
}

TEST_F(PoolTest, EleventhBorrowerWaitsForAReturn) {
    ImapConnectionPool pool("Work", settings());
    // A list, so that one handle can be erased from the middle without moving the others.
    std::list<mail::ImapConnectionHandle> held;
    for (int i = 0; i < 10; ++i) held.push_back(pool.get_connection());
    EXPECT_EQ(pool.free_count(), 0u);

    std::promise<mail::ImapConnectionWrapper*> got;
    auto eleventh = got.get_future();
    std::thread borrower([&] {
        auto connection = pool.get_connection();
        // Hands the address to the main thread before the handle dies at the end of the lambda and
        // the wrapper is returned.
        got.set_value(&connection.get());
    });
    // A time-out is the expected result here: the borrower is still waiting, as no wrapper is
    // free.
    EXPECT_EQ(eleventh.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    auto fourth = std::next(held.begin(), 3);
    // Read before the erase, which destroys the handle and gives the wrapper back.
    mail::ImapConnectionWrapper* returned = &fourth->get();
    held.erase(fourth);
    // Ends as soon as the borrower is served; the long limit only leaves room for a slow machine.
    ASSERT_EQ(eleventh.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(eleventh.get(), returned);
    // The borrower's own handle is returned by the time its thread ends, so the count of ten below
    // needs the join first.
    borrower.join();
    held.clear();
    EXPECT_EQ(pool.free_count(), 10u);
}

TEST_F(PoolTest, ErrorInsideABorrowReturnsTheWrapperWithItsFolder) {
    ImapConnectionPool pool("Work", settings());
    mail::ImapConnectionWrapper* wrapper = nullptr;
    try {
        auto connection = pool.get_connection("INBOX");
        wrapper = &connection.get();
        EXPECT_EQ(connection->selected_folder(), "INBOX");
        // Leaves the block by exception, so the handle's destructor has to return the wrapper.
        throw KeyError("caller's failure");
    } catch (const KeyError&) {
    }
    EXPECT_EQ(pool.free_count(), 10u);
    // The complete list of calls: neither an UNSELECT nor a reconnect followed the caller's error.
    EXPECT_THAT(script.calls, ElementsAre("c1.login(alice/s3cr3t-pw)", "c1.select_folder(INBOX)"));
    // The pointer is still valid here because the pool, not the handle, owns the wrapper.
    EXPECT_EQ(wrapper->selected_folder(), "INBOX") << "kept for the next borrower of INBOX";
    EXPECT_THAT(
        capture.messages("DEBUG"),
        ::testing::IsSupersetOf({std::string(PREFIX) + "Got connection from pool: 9 (-1)",
                                 std::string(PREFIX) + "Returned connection to pool: 10 (+1)"}));
}

TEST_F(PoolTest, FailedSelectAtBorrowStillReturnsTheWrapper) {
    // A RuntimeError is not retried, so the first failed SELECT reaches the caller.
    script.next_failures["select_folder"] = {fails_with<RuntimeError>("not simulated")};
    ImapConnectionPool pool("Work", settings());
    // The throw comes out of get_connection itself, so the caller has no handle and the pool must
    // return the wrapper on its own.
    EXPECT_THROW(pool.get_connection("INBOX"), RuntimeError);
    EXPECT_EQ(pool.free_count(), 10u);
    EXPECT_TRUE(script.calls_of("unselect_folder").empty()) << "nothing was selected";
}

// ---- kept selections ---------------------------------------------------------------------

TEST_F(PoolTest, KeptSelectionsSpareTheSelect) {
    ImapConnectionPool pool("Work", settings());
    // Each row: what is borrowed, then the calls that borrow adds. One wrapper throughout:
    // nothing overlaps. A kept selection is brought up to date with a NOOP.
    struct Row {
        std::optional<std::string> folder;
        std::vector<std::string> calls;
    };
    // The rows build on one another, so their order matters. The borrow without a folder leaves
    // INBOX selected, and the next row then switches straight to Sent. Only the first row shows a
    // login, since the connection is kept throughout.
    const std::vector<Row> rows = {
        {"INBOX", {"c1.login(alice/s3cr3t-pw)", "c1.select_folder(INBOX)", "c1.fetch()"}},
        {"INBOX", {"c1.noop()", "c1.fetch()"}},              // same folder: no SELECT
        {std::nullopt, {"c1.fetch()"}},                      // no folder: runs where INBOX is
        {"Sent", {"c1.select_folder(Sent)", "c1.fetch()"}},  // a switch selects, no UNSELECT
        {"INBOX", {"c1.select_folder(INBOX)", "c1.fetch()"}},
    };
    // The length of the call log after the previous row; what lies beyond it belongs to the
    // current one.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        {
            auto connection = pool.get_connection(rows[i].folder);
            connection->fetch({1}, {"FLAGS"});
        }
        std::vector<std::string> added(script.calls.begin() + seen, script.calls.end());
        seen = script.calls.size();
        EXPECT_EQ(added, rows[i].calls) << "row " << i;
    }
    EXPECT_TRUE(script.calls_of("unselect_folder").empty());
}

TEST_F(PoolTest, BorrowerGetsTheWrapperThatHasItsFolder) {
    ImapConnectionPool pool("Work", settings());
    mail::ImapConnectionWrapper* inbox = nullptr;
    mail::ImapConnectionWrapper* sent = nullptr;
    {
        // Held in an optional so that it can be returned before b, against the order in which the
        // two would be destroyed.
        std::optional<mail::ImapConnectionHandle> a(pool.get_connection("INBOX"));
        auto b = pool.get_connection("Sent");
        inbox = &a->get();
        sent = &b.get();
        a.reset();
    }  // Sent is given back last
    // Taken as a base, so that only the selects of the second phase are counted.
    const auto selects = script.calls_of("select_folder").size();
    {
        auto connection = pool.get_connection("INBOX");
        EXPECT_EQ(&connection.get(), inbox) << "not the one returned last";
        // Two INBOX borrowers at once: the second takes another wrapper and selects there.
        auto second = pool.get_connection("INBOX");
        // The one with Sent is free and already connected, so it is switched to INBOX instead of a
        // new connection being opened.
        EXPECT_EQ(&second.get(), sent);
    }
    // The extra SELECT is the second borrower's switch from Sent; the first found INBOX already
    // selected.
    EXPECT_EQ(script.calls_of("select_folder").size(), selects + 1);
    EXPECT_EQ(script.connect_count(), 2) << "no new connection while a free one could serve";
}

// Covers get_connection_with_folder, which differs from get_connection when the wanted folder is
// selected only on a busy wrapper: it waits, where the other takes any free wrapper and selects
// there.
TEST_F(PoolTest, ReadingBorrowerWaitsForTheSessionThatHasItsFolder) {
    ImapConnectionPool pool("Work", settings());
    // An optional, so that the wrapper can be given back in the middle of the test, while the
    // reader is waiting.
    std::optional<mail::ImapConnectionHandle> inbox(pool.get_connection("INBOX"));
    mail::ImapConnectionWrapper* kept = &inbox->get();
    const auto selects = script.calls_of("select_folder").size();

    // INBOX is selected only on the busy wrapper: the reader waits for it, although nine
    // wrappers are free, instead of selecting INBOX on one of them.
    std::promise<mail::ImapConnectionWrapper*> got;
    auto reader = got.get_future();
    std::thread borrower([&] {
        auto connection = pool.get_connection_with_folder("INBOX");
        got.set_value(&connection.get());
    });
    // The time-out shows that the reader is waiting although other wrappers are free.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Other work coming and going does not wake it onto a wrapper without INBOX.
    pool.get_connection("Sent")->noop();
    // The return of the Sent wrapper must leave the reader waiting, so a return alone is not
    // enough: the folder has to match.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    inbox.reset();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reader.get(), kept);
    // The reader's handle has gone back once its thread has ended; only then can the next borrow
    // find the wrapper free.
    borrower.join();
    EXPECT_EQ(script.calls_of("select_folder").size(), selects + 1) << "only Sent was selected";

    // A reader of INBOX finds it free without waiting; no wrapper has Drafts, so a reader of
    // Drafts meanwhile selects it at once on another, as any borrower would.
    auto again = pool.get_connection_with_folder("INBOX");
    EXPECT_EQ(&again.get(), kept);
    // The first handle is still held, so Drafts has to be selected on a different wrapper.
    auto drafts = pool.get_connection_with_folder("Drafts");
    EXPECT_EQ(drafts->selected_folder(), "Drafts");
    EXPECT_NE(&drafts.get(), kept);
}

// Wrappers are told apart by address. One that has listed folders is passed over when a folder
// must be selected, as long as another can serve, and is preferred for work without a folder.
TEST_F(PoolTest, ListingSessionsStayAwayFromSelects) {
    ImapConnectionPool pool("Work", settings());
    // The existence check of a new folder lists on one session; the folder's SELECT then
    // goes to another, and later folder-less work returns to the listing session.
    mail::ImapConnectionWrapper* lister = nullptr;
    {
        auto connection = pool.get_connection();
        connection->folder_exists("INBOX");
        lister = &connection.get();
    }
    mail::ImapConnectionWrapper* pager = nullptr;
    {
        auto connection = pool.get_connection("INBOX");
        connection->search({imap::Value::atom("ALL")});
        pager = &connection.get();
    }
    EXPECT_NE(pager, lister);
    // The pager went back last, so the order of return alone would have picked it; having listed
    // is what decides here.
    EXPECT_EQ(&pool.get_connection().get(), lister)
        << "the session that listed, not the one returned last";
    // A STATUS of the selected folder is cheap and keeps the paging session clean.
    {
        auto connection = pool.get_connection("INBOX");
        EXPECT_EQ(&connection.get(), pager);
        // The folder asked about is the one selected, so this STATUS must not mark the wrapper as
        // a listing one; the borrow of Sent below depends on that.
        connection->folder_status("INBOX", {"UIDVALIDITY"});
    }
    auto connection = pool.get_connection("Sent");
    EXPECT_EQ(&connection.get(), pager) << "the clean session selects the next folder";
}

TEST_F(PoolTest, ReconnectSelectsTheKeptFolderOnlyForABorrowerThatNamedIt) {
    ImapConnectionPool pool("Work", settings());
    pool.get_connection("Gone")->noop();
    // The server cut the idle session; the folder was deleted meanwhile.
    script.next_failures["noop"] = {fails_with<imap::ImapAbortError>("socket closed")};
    // Queued to catch a SELECT that should not happen: if the reconnect selected Gone, the noop
    // below would fail with this error.
    script.next_failures["select_folder"] = {
        fails_with<imap::ImapError>("NO Mailbox doesn't exist: Gone")};
    {
        // No folder is named, yet this is the wrapper that still has Gone selected, as it is the
        // one returned last.
        auto connection = pool.get_connection();
        connection->noop();  // reconnects without selecting Gone
        EXPECT_FALSE(connection->selected_folder().has_value());
    }
    // The one SELECT dates from the first borrow, and the queued failure is still unused, which is
    // why it is erased next.
    EXPECT_THAT(script.calls_of("select_folder"), ElementsAre("c1.select_folder(Gone)"));

    // A borrower of the folder gets it selected again after a reconnect.
    script.next_failures.erase("select_folder");
    // Selects INBOX on c2, the connection that the cut noop led to.
    pool.get_connection("INBOX")->noop();
    script.next_failures["fetch"] = {fails_with<imap::ImapAbortError>("socket closed")};
    // The wrapper with INBOX is lent again; its fetch is cut, and the retry runs on a new
    // connection, c3, where INBOX must be selected first.
    pool.get_connection("INBOX")->fetch({1}, {"FLAGS"});
    EXPECT_EQ(script.calls_of("select_folder").back(), "c3.select_folder(INBOX)");
}

TEST_F(PoolTest, FailedSwitchForgetsTheFormerFolder) {
    ImapConnectionPool pool("Work", settings());
    pool.get_connection("INBOX")->noop();
    // Fails each time, because a single queued failure would be used up by the first SELECT and
    // the retry would then succeed.
    script.always_fails["select_folder"] =
        fails_with<imap::ImapError>("NO Mailbox doesn't exist: Gone");
    // The refusal is repeated until the budget is spent, so it ends as ImapConnectionError.
    EXPECT_THROW(pool.get_connection("Gone"), ImapConnectionError);
    script.always_fails.clear();
    // The failed SELECT left nothing selected on the server: INBOX must be selected again,
    // and the reconnects of the failed switch did not select it either.
    const auto before = script.calls_of("select_folder").size();
    pool.get_connection("INBOX")->noop();
    auto selects = script.calls_of("select_folder");
    ASSERT_EQ(selects.size(), before + 1);
    // The connection number is left out, since it depends on how many reconnects the failed switch
    // made.
    EXPECT_THAT(selects.back(), ::testing::EndsWith("select_folder(INBOX)"));
    // One from the first borrow and one from the last; a third would mean that a reconnect during
    // the failed switch had gone back to INBOX.
    EXPECT_EQ(
        std::count_if(selects.begin(), selects.end(),
                      [](const std::string& c) { return c.ends_with("select_folder(INBOX)"); }),
        2);
}
