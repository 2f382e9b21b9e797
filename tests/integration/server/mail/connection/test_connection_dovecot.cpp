// The connection pool against the real Dovecot of the test mail stack: reconnecting after
// the server dropped or stalled a connection, refused commands, unreachable servers, bad
// passwords and a server without UNSELECT (through small proxies of ours).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mailstack/mailstack_env.hpp"
#include "orvelle/platform/imap/errors.hpp"
#include "orvelle/server/mail/connection.hpp"
#include "support/script_proxy.hpp"
#include "unit/server/mail/connection/log_capture.hpp"

namespace mail = orvelle::mail;
namespace imap = orvelle::imap;
using orvelle::testing::Mailstack;
using ::testing::HasSubstr;

namespace {

using orvelle::testing::stack;

// The account name in it is the "Work" that the pools here are created with. Tests match log lines
// from their very start, so this text has to agree exactly with what the pool writes.
constexpr const char* PREFIX = "[IMAP Account: Account(Work)]: ";

// The mail server outlives a test, so a fixed folder name could already exist there from before.
std::string unique(const std::string& base) {
    return orvelle::testing::unique_name(base);
}

// A loopback port with nothing listening on it.
int closed_port() {
    // Port 0 makes the system choose a free port, getsockname() reads which one it was, and
    // closing the socket gives it up again. listen() is never called, so a connection attempt
    // finds no server.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // In and out: getsockname() needs the buffer size on entry and overwrites it with the length
    // of the address.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is kept in network byte order and is converted for use as a plain number.
    return ntohs(address.sin_port);
}

// Fixture for pools on the real server. By default the password look-up finds nothing, so a login
// can only use the password in the settings.
class PoolOnDovecot : public ::testing::Test {
  protected:
    // TLS verification takes its trusted certificates from this variable, so it is set before any
    // connection of the suite is made. HostNameCheckOffStillNeedsATrustedChain changes it for a
    // moment and puts it back.
    static void SetUpTestSuite() { ::setenv("SSL_CERT_FILE", stack().ca().c_str(), 1); }

    void SetUp() override {
        mail::reset_connection_factories();
        mail::set_password_lookup([](auto&, auto&, auto&) { return std::optional<std::string>(); });
    }
    // Needed because a test may install a look-up that refers to its local variables; it must not
    // be called once that test is over.
    void TearDown() override { mail::reset_password_lookup(); }

    // The ssl flag and the port have to change together, since the server has a separate port for
    // TLS from the first byte. Tests alter the returned copy to go through a proxy or to break one
    // setting.
    static mail::ImapConnectionSettings alice(bool ssl = false) {
        mail::ImapConnectionSettings s;
        s.host = stack().host();
        s.port = ssl ? stack().imaps_port() : stack().imap_port();
        s.ssl = ssl;
        s.username = Mailstack::alice;
        s.password = Mailstack::alice_password;
        return s;
    }

    // Counts messages that contain the text anywhere, in the capture that spans the whole test.
    int count(const std::string& level, const std::string& needle) {
        int n = 0;
        for (auto& m : capture.messages(level))
            if (m.find(needle) != std::string::npos) ++n;
        return n;
    }

    // Tests that check the log case by case create a capture inside their loop, so that each case
    // counts from zero.
    orvelle::testkit::LogCapture capture;
};

}  // namespace

TEST_F(PoolOnDovecot, BorrowsSelectAndReuseOneConnectionOverBothTransports) {
    for (const bool ssl : {false, true}) {
        SCOPED_TRACE(ssl ? "implicit TLS" : "plain");
        orvelle::testkit::LogCapture log;
        mail::ImapConnectionPool pool("Work", alice(ssl));
        // The handle lives for one pass, so each pass is a full borrow and return. Of the three,
        // the first selects INBOX and the other two find it selected and send a NOOP, which gives
        // the counts 1 and 2 below.
        for (int i = 0; i < 3; ++i) {
            auto connection = pool.get_connection("INBOX");
            connection->search({imap::Value::atom("ALL")});
            EXPECT_EQ(connection->folder_status("INBOX", {"UIDVALIDITY"}).count("UIDVALIDITY"), 1u);
        }
        // All ten places are free again once the last handle is gone.
        EXPECT_EQ(pool.free_count(), 10u);
        const std::string server =
            std::string(Mailstack::alice) + "@" + stack().host() + ":" +
            std::to_string(ssl ? stack().imaps_port() : stack().imap_port()) +
            (ssl ? " (ssl=True)" : " (ssl=False)");
        // An exact list: a second connection would add a second line and fail here.
        EXPECT_THAT(
            log.messages("INFO"),
            ::testing::ElementsAre(std::string(PREFIX) + "Connected to IMAP server: " + server));
        EXPECT_TRUE(log.messages("WARNING").empty()) << log.all_text();
        auto completed = [&](const std::string& action) {
            int n = 0;
            // rfind with position 0 looks at the start of the message only, so what follows the
            // action name does not matter.
            for (auto& m : log.messages("DEBUG"))
                if (m.rfind(std::string(PREFIX) + "Completed IMAP action: " + action, 0) == 0) ++n;
            return n;
        };
        EXPECT_EQ(completed("select_folder"), 1) << "the folder stays selected between borrows";
        EXPECT_EQ(completed("unselect_folder"), 0);
        EXPECT_EQ(completed("noop"), 2) << "a kept selection is brought up to date";
    }
}

TEST_F(PoolOnDovecot, BrokenConnectionIsRebuiltAndTheFolderReselected) {
    struct Case {
        std::string name;
        int signal;
        std::string event;
    };
    const std::vector<Case> cases = {
        {"idle connection closed by the server with BYE", SIGUSR1, "bye"},
        {"connection closed without a word", SIGHUP, "drop"},
        {"server stopped answering", SIGUSR2, "stall"},
    };
    const std::string folder = unique("Reselect");
    {
        // The folder is prepared over a direct connection, with no proxy in between. The single
        // message in it is what makes a search result of size 1 recognisable in each case.
        mail::ImapConnectionPool setup("Work", alice());
        auto connection = setup.get_connection();
        connection->create_folder(folder);
        connection->append(folder, "Subject: one\r\n\r\nbody\r\n", {"\\Seen"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvelle::testkit::LogCapture log;
        orvelle::testkit::ScriptProxy proxy(
            orvelle::testkit::fault_proxy_script(),
            {"--target", stack().host() + ":" + std::to_string(stack().imap_port())});
        auto settings = alice();
        settings.host = proxy.host();
        settings.port = proxy.port();
        // Keeps the case of the silent server short, as there the failure is noticed only when the
        // timeout runs out.
        settings.timeout = 1;
        mail::ImapConnectionPool pool("Work", settings);
        auto connection = pool.get_connection(folder);
        EXPECT_EQ(connection->search({imap::Value::atom("ALL")}).size(), 1u);

        // The proxy acts on the signal in its own process. Waiting for its event makes sure that
        // the next search meets the broken connection and does not slip through before it.
        proxy.signal(c.signal);
        ASSERT_TRUE(proxy.wait_for_events(c.event, 1));

        // The caller sees no error: a search outside the folder would be refused.
        EXPECT_EQ(connection->search({imap::Value::atom("ALL")}).size(), 1u);
        auto critical = log.messages("CRITICAL");
        // One line means that one attempt failed and the next succeeded; more would show a failed
        // reconnect.
        ASSERT_EQ(critical.size(), 1u) << log.all_text();
        EXPECT_THAT(critical[0], ::testing::StartsWith(std::string(PREFIX) + "IMAP error 1/3: "));
        int connected = 0;
        for (auto& m : log.messages("INFO"))
            connected += m.find("Connected to IMAP server") != std::string::npos;
        // The first connection and one replacement, seen in the log here and at the proxy in the
        // next check.
        EXPECT_EQ(connected, 2);
        EXPECT_EQ(proxy.count_events("accept"), 2);
        EXPECT_EQ(connection->selected_folder(), folder);
    }
}

// A connection that failed may still be open at the server: one whose command was refused
// is a live session, one that timed out too unless the client closed it. The pool's limit
// of sessions holds at the server only if the failed connection is closed before its
// replacement opens. Counted at a proxy between the pool and the server (behind it, a
// proxy that makes the server stop answering).
TEST_F(PoolOnDovecot, AFailedConnectionIsClosedBeforeItsReplacementOpens) {
    struct Case {
        std::string name;
        std::function<void(const orvelle::testkit::ScriptProxy& control)> arrange;
        std::function<void(mail::ImapConnectionHandle&)> operation;
        // Connections opened in total: the first one and one more for each failed try that is
        // followed by another.
        int connections;
    };
    const std::vector<Case> cases = {
        {"timed out",
         [](const orvelle::testkit::ScriptProxy& control) {
             // The lambda returns nothing because ASSERT_TRUE needs a void function around it.
             control.signal(SIGUSR2);
             ASSERT_TRUE(control.wait_for_events("stall", 1));
         },
         [](mail::ImapConnectionHandle& c) {
             EXPECT_NO_THROW(c->search({imap::Value::atom("ALL")}));
         },
         2},
        {"refused by the server (NO), each of four tries",
         [](const orvelle::testkit::ScriptProxy&) {},
         [](mail::ImapConnectionHandle& c) {
             // No folder has this fresh name, so the server answers NO each time while the session
             // itself stays healthy. Each further try still runs on a new connection.
             EXPECT_THROW(c->select_folder(unique("Missing")), mail::ImapConnectionError);
         },
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvelle::testkit::ScriptProxy control(
            orvelle::testkit::fault_proxy_script(),
            {"--target", stack().host() + ":" + std::to_string(stack().imap_port())});
        // The pool talks to this proxy, which passes everything on to the control proxy. It keeps
        // running normally when the other stalls, so it can still see the client close.
        orvelle::testkit::ScriptProxy counting(
            orvelle::testkit::fault_proxy_script(),
            {"--target", control.host() + ":" + std::to_string(control.port())});
        auto settings = alice();
        settings.host = counting.host();
        settings.port = counting.port();
        settings.timeout = 1;
        mail::ImapConnectionPool pool("Work", settings);
        auto connection = pool.get_connection("INBOX");
        connection->noop();
        c.arrange(control);
        c.operation(connection);
        // The last connection stays open as long as the handle lives, so one close fewer than
        // connections is expected. The wait is needed because the proxy may report a close a
        // little later.
        ASSERT_TRUE(counting.wait_for_events("closed", c.connections - 1));

        // "accept" and "closed" carry the connections open at the proxy, in the order they happened
        std::vector<std::string> order, expected;
        for (const auto& line : counting.event_lines()) {
            const auto event = nlohmann::json::parse(line);
            const std::string name = event.value("event", "");
            if (name == "accept" || name == "closed")
                order.push_back(name + " " + std::to_string(event.value("conn", 0)) +
                                " open=" + std::to_string(event.value("open", -1)));
        }
        // For two connections the list is "accept 1 open=1", "closed 1 open=0", "accept 2 open=1".
        // A replacement opened too early would appear as "accept 2 open=2" before the close.
        for (int k = 1; k <= c.connections; ++k) {
            expected.push_back("accept " + std::to_string(k) + " open=1");
            if (k < c.connections) expected.push_back("closed " + std::to_string(k) + " open=0");
        }
        EXPECT_EQ(order, expected);
    }
}

// The server cuts the live connection, and then the reconnect itself: before the greeting,
// inside it, with a reset, or while LOGIN is sent. Each cut reconnect is one more attempt
// out of the same three; the operation succeeds once a reconnect gets through, and ends as
// ImapConnectionError when none does. Client -> fault proxy (cuts its chosen connections)
// -> a second fault proxy (cuts the live one on a signal) -> Dovecot.
TEST_F(PoolOnDovecot, ReconnectCutByTheServerIsRetriedLikeTheOperation) {
    struct Case {
        std::string name;
        std::vector<std::string> fault;  // fault proxy options for its connections 2, 3, ...
        bool succeeds;
        // Failed attempts that are logged, the cut live connection included. With connection 2
        // faulty, the search fails, the reconnect fails and connection 3 works: 2 lines and 3
        // connections.
        int criticals;
        int connections;  // accepted by the fault proxy
    };
    // In the last case the search and the reconnects 2 and 3 use up the three logged attempts.
    // Connection 4 fails as well, and that failure goes to the caller without a line of its own,
    // so connection 5 is never opened.
    const std::vector<Case> cases = {
        {"reconnect closed before the greeting",
         {"--faulty-conns", "2", "--drop-after", "0"},
         true,
         2,
         3},
        {"reconnect closed inside the greeting",
         {"--faulty-conns", "2", "--drop-after", "12"},
         true,
         2,
         3},
        {"reconnect reset", {"--faulty-conns", "2", "--drop-after", "0", "--rst"}, true, 2, 3},
        {"reconnect closed while LOGIN is sent",
         {"--faulty-conns", "2,3", "--drop-after", "5", "--direction", "c2s"},
         true,
         3,
         4},
        {"every reconnect closed", {"--faulty-conns", "2,3,4,5", "--drop-after", "0"}, false, 3, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvelle::testkit::LogCapture log;
        // Started first because its address is the target of the fault proxy. The signal goes to
        // this one, which leaves the numbering of connections at the fault proxy to the client's
        // connects alone.
        orvelle::testkit::ScriptProxy control(
            orvelle::testkit::fault_proxy_script(),
            {"--target", stack().host() + ":" + std::to_string(stack().imap_port())});
        std::vector<std::string> arguments = {
            "--target", control.host() + ":" + std::to_string(control.port())};
        arguments.insert(arguments.end(), c.fault.begin(), c.fault.end());
        orvelle::testkit::ScriptProxy fault(orvelle::testkit::fault_proxy_script(), arguments);
        auto settings = alice();
        settings.host = fault.host();
        settings.port = fault.port();
        settings.timeout = 2;
        mail::ImapConnectionPool pool("Work", settings);
        auto connection = pool.get_connection("INBOX");
        // Shows that connection 1 works before it is cut, so the failures that follow come from
        // the signal and the chosen faults.
        connection->noop();

        control.signal(SIGHUP);
        ASSERT_TRUE(control.wait_for_events("drop", 1));
        // Only one of the two branches runs to its end, and each checks that it was the expected
        // one. Catching the base class lets an error of another kind be reported with its name.
        try {
            connection->search({imap::Value::atom("ALL")});
            EXPECT_TRUE(c.succeeds) << "no error";
            EXPECT_EQ(connection->selected_folder(), std::optional<std::string>("INBOX"));
        } catch (const orvelle::Error& e) {
            EXPECT_FALSE(c.succeeds) << e.kind() << ": " << e.what();
            EXPECT_STREQ(e.kind(), "ImapConnectionError");
        }
        auto critical = log.messages("CRITICAL");
        // ASSERT, because the loop below indexes the list up to the expected count.
        ASSERT_EQ(critical.size(), static_cast<std::size_t>(c.criticals)) << log.all_text();
        for (int i = 0; i < c.criticals; ++i)
            EXPECT_THAT(critical[i], ::testing::StartsWith(std::string(PREFIX) + "IMAP error " +
                                                           std::to_string(i + 1) + "/3: "));
        EXPECT_EQ(fault.count_events("accept"), c.connections);
    }
}

TEST_F(PoolOnDovecot, FirstConnectionThatStallsTimesOutWithoutRetry) {
    // Only the proxy's first connection is faulty; later ones pass cleanly.
    auto settings = alice();
    // "c2s" applies the fault to what the client sends, so the server's greeting still arrives and
    // the connection gets as far as the login.
    orvelle::testkit::ScriptProxy proxy(
        orvelle::testkit::fault_proxy_script(),
        {"--target", stack().host() + ":" + std::to_string(stack().imap_port()), "--faulty", "1",
         "--stall-after", "3", "--direction", "c2s"});
    settings.host = proxy.host();
    settings.port = proxy.port();
    settings.timeout = 1;
    mail::ImapConnectionPool pool("Work", settings);
    // Client bytes pass until the 3rd: the LOGIN command never reaches the server, so
    // the first connection times out while logging in, outside the retry loop.
    try {
        // Naming a folder makes the borrow itself connect and select, so the error comes from
        // get_connection() and no handle is obtained.
        auto connection = pool.get_connection("INBOX");
        FAIL() << "no error";
    } catch (const mail::ImapConnectionError& e) {
        EXPECT_EQ(e.account(), "Account(Work)");
    }
    // The retry loop writes a CRITICAL line for each failure it handles; none here means the loop
    // was never entered.
    EXPECT_TRUE(capture.messages("CRITICAL").empty());
    EXPECT_EQ(proxy.count_events("accept"), 1) << "no retry of a first connection";

    // The wrapper never connected; the next borrow gets a clean connection.
    auto connection = pool.get_connection("INBOX");
    connection->search({imap::Value::atom("ALL")});
    // The failed connection and the clean one. The failure must not have cost the pool its ability
    // to connect.
    EXPECT_EQ(proxy.count_events("accept"), 2);
}

TEST_F(PoolOnDovecot, CommandRefusedEveryTimeEndsAfterFourTries) {
    mail::ImapConnectionPool pool("Work", alice());
    // Borrowed without a folder, as creating one needs no selection.
    auto connection = pool.get_connection();
    try {
        connection->create_folder("INBOX");  // always exists
        FAIL() << "no error";
    } catch (const mail::ImapConnectionError& e) {
        // The server's own wording reaches the caller inside the exception.
        EXPECT_THAT(e.what(), HasSubstr("exists")) << e.what();
        EXPECT_EQ(e.account(), "Account(Work)");
    }
    auto critical = capture.messages("CRITICAL");
    // Three lines for four tries: the first three failures are logged and retried, the fourth is
    // thrown.
    ASSERT_EQ(critical.size(), 3u) << capture.all_text();
    for (int i = 0; i < 3; ++i)
        EXPECT_THAT(critical[i], ::testing::StartsWith(std::string(PREFIX) + "IMAP error " +
                                                       std::to_string(i + 1) + "/3: "));
    EXPECT_EQ(count("INFO", "Connected to IMAP server"), 4)
        << "first connection and three reconnects";
}

TEST_F(PoolOnDovecot, FirstConnectionFailuresEndTheOperationAtOnce) {
    struct Case {
        std::string name;
        // A function, so the settings are built when the case runs and closed_port() picks its
        // port just before it is used.
        std::function<mail::ImapConnectionSettings()> settings;
        std::string expected_kind;
    };
    const std::vector<Case> cases = {
        {"nothing listens",
         [] {
             auto s = alice();
             s.port = closed_port();
             return s;
         },
         "ImapConnectionError"},
        {"TLS spoken to a plain port",
         [] {
             auto s = alice();
             // Only the flag changes: alice() has already filled in the plain port, where the
             // server does not expect a TLS handshake.
             s.ssl = true;
             return s;
         },
         "ImapConnectionError"},
        {"wrong password",
         [] {
             auto s = alice();
             s.password = "not-" + std::string(Mailstack::alice_password);
             return s;
         },
         "ImapLoginError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvelle::testkit::LogCapture log;
        mail::ImapConnectionPool pool("Work", c.settings());
        // No folder is named, so nothing is sent yet and the handle is obtained even with unusable
        // settings. The NOOP below opens the connection and meets the error.
        auto connection = pool.get_connection();
        try {
            connection->noop();
            ADD_FAILURE() << "no error";
        } catch (const orvelle::Error& e) {
            // Compared by kind, so that one handler can tell a refused login from a connection
            // that never came about.
            EXPECT_EQ(std::string(e.kind()), c.expected_kind) << e.what();
        }
        // These failures are not retried: none of the three cases may log an attempt.
        EXPECT_TRUE(log.messages("CRITICAL").empty()) << log.all_text();
        EXPECT_FALSE(connection->connected());
    }
}

TEST_F(PoolOnDovecot, ServerWithoutUnselectNeedsNone) {
    orvelle::testkit::ScriptProxy proxy(
        orvelle::testkit::fault_proxy_script(),
        {"--no-unselect", "--target", stack().host() + ":" + std::to_string(stack().imap_port())});
    auto settings = alice();
    settings.host = proxy.host();
    settings.port = proxy.port();
    mail::ImapConnectionPool pool("Work", settings);
    // Kept beyond the borrow to look at the connection while it lies idle. The pool lives until
    // the end of the test, and the address also shows whether the next borrower gets the same
    // wrapper.
    mail::ImapConnectionWrapper* wrapper = nullptr;
    {
        auto connection = pool.get_connection("INBOX");
        wrapper = &connection.get();
        connection->search({imap::Value::atom("ALL")});
    }
    // The handle has been returned, yet the folder is still selected; returning a connection does
    // not unselect.
    EXPECT_EQ(wrapper->selected_folder(), "INBOX");
    // The next borrower names its own folder: a SELECT switches, nothing is unselected.
    {
        auto connection = pool.get_connection("Sent");
        EXPECT_EQ(&connection.get(), wrapper);
        // Borrowing with another folder selects it on the connection that had INBOX open, before
        // the caller sends anything.
        EXPECT_EQ(connection->selected_folder(), "Sent");
        connection->search({imap::Value::atom("ALL")});
    }
    EXPECT_EQ(proxy.count_events("rewrite"), 0) << "no UNSELECT was sent";
    EXPECT_TRUE(capture.messages("CRITICAL").empty());
    EXPECT_TRUE(capture.messages("WARNING").empty());
    EXPECT_EQ(pool.free_count(), 10u);
}

TEST_F(PoolOnDovecot, HostNameCheckOffStillNeedsATrustedChain) {
    // The stack's certificate names 127.0.0.1 and localhost, not 127.0.0.2.
    orvelle::testkit::ScriptProxy proxy(
        orvelle::testkit::fault_proxy_script(),
        {"--listen", "127.0.0.2:0", "--target",
         stack().host() + ":" + std::to_string(stack().imaps_port())});
    // The proxy passes the TLS bytes through unchanged, so the client sees the stack's own
    // certificate under an address that it does not name.
    auto settings = alice(true);
    settings.host = "127.0.0.2";
    settings.port = proxy.port();

    // With the host-name check at its default, this mismatch alone must stop the connection.
    EXPECT_THROW(mail::ImapConnectionPool("Work", settings).get_connection()->noop(),
                 mail::ImapConnectionError);

    settings.ssl_verify_hostname = false;
    {
        orvelle::testkit::LogCapture log;
        mail::ImapConnectionPool pool("Work", settings);
        auto connection = pool.get_connection();
        connection->noop();
        connection->make_imap();
        // One warning for each connection built: the NOOP opens the first and make_imap() builds
        // the second.
        EXPECT_EQ(log.messages("WARNING"),
                  std::vector<std::string>(
                      2, std::string(PREFIX) + "Disabling SSL hostname verification!"));
    }

    // Without the test CA the chain does not verify, host-name check or not.
    ::setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
    // A new pool, so no connection opened earlier can be used again. EXPECT instead of ASSERT lets
    // the test go on to the line that restores the variable, which the suite sets only once.
    EXPECT_THROW(mail::ImapConnectionPool("Work", settings).get_connection()->noop(),
                 mail::ImapConnectionError);
    ::setenv("SSL_CERT_FILE", stack().ca().c_str(), 1);
}

TEST_F(PoolOnDovecot, PasswordFromTheSecretStoreWithQuotesAndBackslash) {
    std::vector<std::string> asked;
    // Replaces the look-up from SetUp and records each question in a local list, which stays valid
    // because TearDown removes the look-up.
    mail::set_password_lookup(
        [&](const std::string& section, const std::string& host, const std::string& user) {
            asked.push_back(section + "|" + host + "|" + user);
            return std::optional<std::string>(Mailstack::bob_password);
        });
    auto settings = alice();
    settings.username = Mailstack::bob;
    // An empty password in the settings is what makes the pool ask the look-up.
    settings.password.clear();
    mail::ImapConnectionPool pool("Work", settings);
    // Each handle is a temporary that is returned at the end of its statement, so these are two
    // separate borrows.
    pool.get_connection("INBOX")->search({imap::Value::atom("ALL")});
    pool.get_connection("INBOX")->search({imap::Value::atom("ALL")});
    // One question for two borrows, asked with the section "account", the host without its port,
    // and the user name.
    EXPECT_EQ(asked, std::vector<std::string>{"account|" + stack().host() + "|" + Mailstack::bob});
    // The password must not show up in the log at any level.
    EXPECT_EQ(capture.all_text().find(Mailstack::bob_password), std::string::npos);
}
