// The network client against a scripted loopback server: situations a real server will
// not produce on demand.
#include <gtest/gtest.h>

#include "orvelle/platform/imap/client.hpp"
#include "scripted_server.hpp"

namespace orvelle::imap {
namespace {

using orvelle::testing::ScriptedServer;
using Conn = ScriptedServer::Conn;

// Offers no LITERAL+, so literals must wait for a continuation. Because it lists capabilities, the
// client need not ask for them, and the first command in the transcripts below is the tested one,
// with tag A001.
const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n";

ImapClientOptions plain(int port, int timeout_ms = 5000) {
    ImapClientOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.ssl = false;
    // Five seconds by default, ample for loopback; the stalled-server test passes 300 ms so that
    // it need not wait long.
    o.timeout = std::chrono::milliseconds(timeout_ms);
    return o;
}

// Answers each command line with `reply(tag, line)` until the client goes away.
std::function<void(Conn&)> serve(
    std::string greeting,
    std::function<std::string(const std::string&, const std::string&)> reply) {
    // Both arguments are captured by copy because the returned script runs on the server thread
    // after serve() has returned.
    return [greeting, reply](Conn& c) {
        c.send(greeting);
        for (;;) {
            std::string line = c.read_line();
            // An empty line means the client has closed; returning ends the script and closes this
            // side too.
            if (line.empty()) return;
            c.send(reply(Conn::tag_of(line), line));
        }
    };
}

// The password contains CRLF, so it cannot go in a quoted string and is sent as a literal of 11
// bytes: "pa", CRLF and the 7 bytes of "A2 NOOP". The injected text must arrive as data inside
// LOGIN, not as a command of its own.
TEST(ImapClientScripted, LiteralWaitsForContinuationWithoutLiteralPlus) {
    ScriptedServer server([](Conn& c) {
        c.send(kGreeting);
        std::string line = c.read_line();  // A001 LOGIN "bob" {11}
        // The untagged EXISTS arrives where the client is waiting for "+", so it has to be passed
        // over without being taken for the answer.
        c.send("* 3 EXISTS\r\n+ go ahead\r\n");
        c.read_exact(11);
        // Takes the CRLF that ends the command after the literal, so that it is part of the
        // transcript.
        std::string rest = c.read_line();
        c.send("* CAPABILITY IMAP4rev1 UNSELECT\r\n" + Conn::tag_of(line) + " OK done\r\n");
        // Waits for the client to hang up; returning now would close the connection while the test
        // still uses it.
        c.read_line();
    });
    ImapClient client(plain(server.port()));
    client.login("bob", "pa\r\nA2 NOOP");
    EXPECT_EQ(server.received(), "A001 LOGIN \"bob\" {11}\r\npa\r\nA2 NOOP\r\n");
    EXPECT_TRUE(client.has_capability("UNSELECT"));  // refreshed from the LOGIN reply
}

// The script sends no "+" at all, so a client that waited for one despite LITERAL+ would run into
// its time-out. The {5+} in the transcript is the form that announces a literal sent without
// waiting.
TEST(ImapClientScripted, LiteralPlusSendsEverythingAtOnceAndAppendCarriesFlags) {
    ScriptedServer server([](Conn& c) {
        c.send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n");
        std::string line = c.read_line();
        c.read_exact(5);
        c.read_line();
        c.send(Conn::tag_of(line) + " OK [APPENDUID 1 9] done\r\n");
        c.read_line();
    });
    ImapClient client(plain(server.port()));
    client.append("Sent", "hello", {"\\Seen"});
    EXPECT_EQ(server.received(), "A001 APPEND \"Sent\" (\\Seen) {5+}\r\nhello\r\n");
}

// The server answers the announced literal with a tagged NO instead of "+", so the client must
// drop the 100 bytes and the rest of the command. Had they been sent, the second read_line() would
// return them in place of NOOP, the reply would carry a wrong tag and noop() would throw.
TEST(ImapClientScripted, RefusedLiteralIsAnImapErrorAndTheConnectionStaysUsable) {
    ScriptedServer server([](Conn& c) {
        c.send(kGreeting);
        std::string line = c.read_line();
        c.send(Conn::tag_of(line) + " NO [TOOBIG] Message too large\r\n");
        line = c.read_line();
        c.send(Conn::tag_of(line) + " OK NOOP done\r\n");
        c.read_line();
    });
    ImapClient client(plain(server.port()));
    try {
        client.append("INBOX", std::string(100, 'x'), {});
        FAIL() << "no error";
    } catch (const ImapError& e) {
        // A catch by reference also accepts derived errors, so the kind is compared to make sure
        // that this is the plain one and not an abort.
        EXPECT_STREQ(e.kind(), "ImapError");
        EXPECT_EQ(std::string(e.what()), "[TOOBIG] Message too large");
    }
    EXPECT_NO_THROW(client.noop());
}

// Each reply is mixed with updates nobody asked for, and the client has to pick out its own answer
// by response name, UID or folder name.
TEST(ImapClientScripted, UnsolicitedResponsesAnywhereAreTolerated) {
    ScriptedServer server(
        serve(kGreeting, [](const std::string& tag, const std::string& line) -> std::string {
            // Four untagged responses. The FETCH among them has no UID, so it cannot be assigned
            // to a requested message even though its name matches.
            std::string noise =
                "* 4 EXISTS\r\n* 2 EXPUNGE\r\n* OK [ALERT] maintenance at noon\r\n* 1 FETCH (FLAGS "
                "(\\Seen))\r\n";
            if (line.find("UID FETCH") != std::string::npos)
                return noise + "* 1 FETCH (UID 10 BODY[1]<0> {3}\r\nabc)\r\n" + noise +
                       "* 2 FETCH (FLAGS () UID 11 BODY[1]<0> NIL)\r\n" + tag + " OK done\r\n";
            // The answer is split in two with noise between; the UIDs of both lines must be joined
            // to 10, 11, 12.
            if (line.find("UID SEARCH") != std::string::npos)
                return "* SEARCH 10\r\n" + noise + "* SEARCH 11 12\r\n" + tag + " OK done\r\n";
            // Two STATUS answers with different values: only the second names the folder asked
            // for, in its encoded spelling, so 77 is right and 1 would mean that the name was not
            // compared.
            if (line.find("STATUS") != std::string::npos)
                return "* STATUS Other (UIDVALIDITY 1)\r\n" + noise +
                       "* STATUS \"A&APw-\" (UIDVALIDITY 77)\r\n" + tag + " OK done\r\n";
            return noise + tag + " OK done\r\n";
        }));
    ImapClient client(plain(server.port()));
    FetchResult r = client.fetch({10, 11}, {"BODY.PEEK[1]<0.1024>"});
    ASSERT_EQ(r.size(), 2u);
    // The request says BODY.PEEK[1]<0.1024>, but the answer is filed under the server's name for
    // it, without PEEK and with only the start offset.
    EXPECT_EQ(r.at(10).at("BODY[1]<0>").text, "abc");
    EXPECT_EQ(r.at(10).at("SEQ").number, 1u);
    EXPECT_TRUE(r.at(11).at("BODY[1]<0>").is_nil());
    EXPECT_EQ(client.search({Value::atom("ALL")}), (std::vector<std::uint64_t>{10, 11, 12}));
    EXPECT_EQ(client.folder_status("A\xC3\xBC", {"UIDVALIDITY"}).at("UIDVALIDITY"), 77);
    EXPECT_NO_THROW(client.noop());
    // Responses a command does not ask for are dropped as they come, never collected.
    EXPECT_TRUE(client.execute(Command().raw("NOOP")).untagged.empty());
    // Asking for FETCH collects by name alone, with no look at UIDs: one from each of the two
    // noise blocks plus the answers for 10 and 11 make four.
    EXPECT_EQ(client.execute(Command().raw("UID FETCH 1 FLAGS"), {"FETCH"}).untagged.size(), 4u);
    // The adjacent UIDs 10 and 11 are sent as the range 10:11.
    EXPECT_NE(server.received().find("UID FETCH 10:11 (BODY.PEEK[1]<0.1024>)"), std::string::npos);
}

// An empty UID list has no valid form on the wire, so these calls must return without sending. The
// empty transcript also expects no command from close().
TEST(ImapClientScripted, EmptyUidListsNeedNoExchange) {
    ScriptedServer server(serve(
        kGreeting, [](const std::string& tag, const std::string&) { return tag + " OK\r\n"; }));
    ImapClient client(plain(server.port()));
    EXPECT_TRUE(client.fetch({}, {"FLAGS"}).empty());
    client.copy({}, "Trash");
    client.add_flags({}, {"\\Seen"});
    client.expunge({});
    client.close();
    EXPECT_EQ(server.received(), "");
}

// The bytes of "café" are not ASCII, so the search must name its charset and send the word as a
// literal. The length counts bytes, not characters: é takes two, which makes 5.
TEST(ImapClientScripted, NonAsciiSearchGoesWithCharsetUtf8) {
    ScriptedServer server([](Conn& c) {
        c.send(kGreeting);
        std::string line = c.read_line();
        c.send("+ \r\n");
        c.read_exact(5);
        c.read_line();
        c.send("* SEARCH 3\r\n" + Conn::tag_of(line) + " OK\r\n");
        c.read_line();
    });
    ImapClient client(plain(server.port()));
    auto uids = client.search({Value::atom("X-GM-RAW"), Value::str("caf\xC3\xA9")});
    EXPECT_EQ(uids, std::vector<std::uint64_t>{3});
    EXPECT_EQ(server.received(), "A001 UID SEARCH CHARSET UTF-8 X-GM-RAW {5}\r\ncaf\xC3\xA9\r\n");
}

// One way for the server to break off or confuse an exchange, played in answer to a single NOOP.
struct FailureCase {
    const char* name;
    std::string reply;  // what the server sends after the command line (then it closes)
    std::string kind;   // expected error kind
};

// After any of these the client can no longer tell where the next response begins or whether one
// will come, so the connection is given up. The last case promises 100 bytes and delivers 3 before
// closing, which must count as a lost connection and not as a short literal.
TEST(ImapClientScripted, BrokenExchangesAbortAndLeaveTheClientUnusable) {
    const std::vector<FailureCase> cases = {
        {"bye", "* BYE Autologout; idle for too long\r\n", "ImapAbortError"},
        {"eof", "", "ImapAbortError"},
        {"garbage", "\x16\x03\x01 not imap ((\r\n", "ImapProtocolError"},
        {"wrong_tag", "Z999 OK hm\r\n", "ImapProtocolError"},
        {"unexpected_continuation", "+ what\r\n", "ImapProtocolError"},
        {"eof_inside_literal", "* 1 FETCH (UID 1 BODY[] {100}\r\nabc", "ImapAbortError"},
    };
    for (const auto& c : cases) {
        // The reference to c holds because the server is destroyed, and its thread joined, before
        // the loop moves on.
        ScriptedServer server([&](Conn& conn) {
            conn.send(kGreeting);
            conn.read_line();
            conn.send(c.reply);
        });
        ImapClient client(plain(server.port()));
        try {
            client.noop();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ImapAbortError& e) {
            // Protocol errors must also be caught as ImapAbortError for this to be reached; the
            // kind then tells the two apart.
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
        }
        // The second call must fail as an abort whatever the first error was.
        EXPECT_THROW(client.noop(), ImapAbortError) << c.name;
    }
}

// The time-out itself surfaces as the transport's error, not as an IMAP one. The next command must
// then abort: a late answer to the first NOOP could otherwise be read as belonging to the second.
TEST(ImapClientScripted, AStalledServerTimesOutAsAnOsError) {
    ScriptedServer server([](Conn& c) {
        c.send(kGreeting);
        c.read_line();
        c.read_line();  // never answers; returns when the client closes
    });
    ImapClient client(plain(server.port(), 300));
    EXPECT_THROW(client.noop(), tls::TimeoutError);
    EXPECT_THROW(client.noop(), ImapAbortError);
}

TEST(ImapClientScripted, GreetingAndLoginFailures) {
    {
        ScriptedServer server([](Conn& c) { c.send("* BYE Too many connections\r\n"); });
        // A BYE in place of the greeting must make the constructor throw, so no client object ever
        // exists.
        EXPECT_THROW(ImapClient client(plain(server.port())), ImapAbortError);
    }
    {
        ScriptedServer server(
            serve(kGreeting, [](const std::string& tag, const std::string& line) -> std::string {
                if (line.find("LOGIN") != std::string::npos)
                    return tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
                return tag + " OK\r\n";
            }));
        ImapClient client(plain(server.port()));
        try {
            client.login("alice", "wrong");
            FAIL() << "no error";
        } catch (const ImapLoginError& e) {
            // The message keeps the bracketed code in front of the server's text, so callers can
            // see why the login was refused.
            EXPECT_EQ(std::string(e.what()), "[AUTHENTICATIONFAILED] Authentication failed.");
        }
    }
}

// Neither the greeting nor the LOGIN reply lists capabilities here, so the client has to ask once
// before login and again afterwards, because the set may change. The transcript fixes both
// requests and their order.
TEST(ImapClientScripted, CapabilitiesAreAskedForAfterLoginWhenTheReplyHasNone) {
    ScriptedServer server(
        serve("* OK ready\r\n", [](const std::string& tag, const std::string& line) -> std::string {
            static int capability_calls = 0;
            // The first answer lacks UNSELECT and the second adds X-GM-EXT-1, so the two checks
            // below show whether the list was replaced after login.
            if (line.find("CAPABILITY") != std::string::npos)
                return ++capability_calls == 1
                           ? "* CAPABILITY IMAP4rev1\r\n" + tag + " OK\r\n"
                           : "* CAPABILITY IMAP4rev1 UNSELECT X-GM-EXT-1\r\n" + tag + " OK\r\n";
            return tag + " OK Logged in\r\n";
        }));
    ImapClient client(plain(server.port()));
    EXPECT_FALSE(client.has_capability("UNSELECT"));
    client.login("u", "p");
    EXPECT_TRUE(client.has_capability("X-GM-EXT-1"));
    EXPECT_EQ(server.received(),
              "A001 CAPABILITY\r\nA002 LOGIN \"u\" \"p\"\r\nA003 CAPABILITY\r\n");
}

// The special-use attribute decides if the server sends such attributes; otherwise well-known
// names are tried without regard to case. The result is spelled as the server lists it, "junk" and
// not "Junk", since that is the name later commands must use.
TEST(ImapClientScripted, SpecialFolderFallsBackOnWellKnownNamesInTheServersSpelling) {
    struct Case {
        const char* name;
        std::string list;  // untagged LIST lines of the server
        std::string attribute;
        std::optional<std::string> expected;
    };
    // Carries no special-use attribute, so only names can match. Archive is marked \Noselect and
    // must not be returned, as it cannot be opened.
    const std::string plain_list =
        "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST () \"/\" \"Sent Items\"\r\n* LIST () \"/\" "
        "junk\r\n"
        "* LIST () \"/\" \"Deleted Messages\"\r\n* LIST (\\Noselect) \"/\" Archive\r\n";
    const std::vector<Case> cases = {
        {"sent_items", plain_list, "\\Sent", "Sent Items"},
        {"lower_case_junk", plain_list, "\\Junk", "junk"},
        {"deleted_messages", plain_list, "\\Trash", "Deleted Messages"},
        {"noselect_not_taken", plain_list, "\\Archive", std::nullopt},
        {"no_drafts", plain_list, "\\Drafts", std::nullopt},
        {"attribute_wins", "* LIST (\\Sent) \"/\" Outbox\r\n* LIST () \"/\" Sent\r\n", "\\Sent",
         "Outbox"},
        // The server does special-use but has no \Trash: no guessing by name.
        {"attributes_but_not_this_one", "* LIST (\\Sent) \"/\" Outbox\r\n* LIST () \"/\" Trash\r\n",
         "\\Trash", std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedServer server(serve(kGreeting, [&](const std::string& tag, const std::string&) {
            return c.list + tag + " OK\r\n";
        }));
        ImapClient client(plain(server.port()));
        EXPECT_EQ(client.find_special_folder(c.attribute), c.expected) << c.name;
        // The whole folder list is requested, so the choice is made in the client.
        EXPECT_NE(server.received().find("LIST \"\" \"*\""), std::string::npos) << c.name;
    }
}

// In LIST, * and % are wildcards, so asking for "A*" may bring back "Abc". The script gives the
// same two folders for either question, and only comparing the returned names gives the right
// answer: "A*" is not among them, "A%c" is.
TEST(ImapClientScripted, FolderExistsNeedsAnExactNameNotAWildcardMatch) {
    ScriptedServer server(
        serve(kGreeting, [](const std::string& tag, const std::string& line) -> std::string {
            if (line.find("LIST") != std::string::npos)
                return "* LIST () \"/\" \"Abc\"\r\n* LIST () \"/\" \"A%c\"\r\n" + tag + " OK\r\n";
            return tag + " OK\r\n";
        }));
    ImapClient client(plain(server.port()));
    EXPECT_FALSE(client.folder_exists("A*"));
    EXPECT_TRUE(client.folder_exists("A%c"));
}

}  // namespace
}  // namespace orvelle::imap

namespace orvelle::imap {
namespace {

TEST(TlsTransport, ConnectToAFullBacklogTimesOut) {
    // A listener that never accepts: once its backlog is full the kernel drops further
    // SYNs, so only the connect time-out can end the wait.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The smallest backlog, so that few connections are needed to fill it.
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    // Holds the successful connections open, so that they go on occupying the backlog while more
    // are tried.
    std::vector<std::unique_ptr<tls::Transport>> fillers;
    bool timed_out = false;
    // How many connections fit depends on the kernel, so the loop tries up to eight and stops at
    // the first time-out.
    for (int i = 0; i < 8 && !timed_out; ++i) {
        try {
            fillers.push_back(
                tls::Transport::connect("127.0.0.1", port, std::chrono::milliseconds(300)));
        } catch (const tls::TimeoutError&) {
            timed_out = true;
        }
    }
    ::close(fd);
    EXPECT_TRUE(timed_out);
}

}  // namespace
}  // namespace orvelle::imap
