// The SMTP client against scripted loopback servers: reply parsing, dot-stuffing and the
// masked protocol trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "orvelle/platform/smtp/network_client.hpp"
#include "unit/platform/imap/scripted_server.hpp"

namespace orvelle::smtp {
namespace {

using orvelle::testing::ScriptedServer;
using Conn = ScriptedServer::Conn;

TEST(SmtpDotStuff, LineEndsAndLeadingDots) {
    // Each expected output ends in CRLF, which is added only if the input lacks one, so empty
    // input becomes a lone CRLF. One dot is added to a line that starts with a dot, however many
    // it has: "..y" becomes "...y", while "z." stays as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\r\nb", "a\r\nb\r\n"},
        {".x\r\n..y\r\nz.\r\n", "..x\r\n...y\r\nz.\r\n"},
        {"a\nb\rc\r\n", "a\r\nb\r\nc\r\n"},  // bare LF and CR become CRLF
        {".", "..\r\n"},
        {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n"},  // a lone dot line cannot end DATA early
        {"", "\r\n"},
        {"\r\n.\r\n", "\r\n..\r\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(dot_stuff(in), out) << in;
}

SmtpClientOptions plain(int port, std::vector<std::string>* trace = nullptr) {
    SmtpClientOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.ssl = false;
    // Bounds the wait on a server script that stops answering, so a mistake fails the test and
    // does not block the run.
    o.timeout = std::chrono::seconds(5);
    if (trace) {
        o.trace = true;
        // The sink keeps the raw pointer, so the vector must outlive the client. Each line is
        // copied into a string because the view need not stay valid after the call.
        o.trace_sink = [trace](std::string_view line) { trace->emplace_back(line); };
    }
    return o;
}

// Replies to each command by its first word; DATA content is read up to the dot line.
std::function<void(Conn&)> serve(std::map<std::string, std::string> replies) {
    // The map is captured by value, since the returned function runs after serve has returned and
    // its parameter is gone.
    return [replies](Conn& c) {
        c.send("220 test ESMTP\r\n");
        for (;;) {
            std::string line = c.read_line();
            // A line that was read still has its line end, so an empty string means that the
            // connection is over.
            if (line.empty()) return;
            std::string verb = line.substr(0, line.find_first_of(" \r"));
            auto it = replies.find(verb);
            // The fallback entry "*" must be in the map, because the result is dereferenced
            // without another check.
            if (it == replies.end()) it = replies.find("*");
            c.send(it->second);
            // Message content follows only after a 354 reply. After a refused DATA the next line
            // is a command again and must not be swallowed as content.
            if (verb == "DATA" && it->second.rfind("354", 0) == 0) {
                while (true) {
                    std::string l = c.read_line();
                    if (l.empty() || l == ".\r\n") break;
                }
                // The key "." holds the reply to the finished message, so a test can accept DATA
                // and still refuse the content.
                c.send(replies.count(".") ? replies.at(".") : "250 OK\r\n");
            }
            if (verb == "QUIT") return;
        }
    };
}

// The base that tests copy and then override by key. "*" answers the commands without an entry of
// their own, such as MAIL and RCPT.
const std::map<std::string, std::string> kHappy = {
    {"EHLO", "250-test\r\n250-AUTH PLAIN LOGIN\r\n250-8BITMIME\r\n250 SIZE 1000\r\n"},
    {"AUTH", "235 ok\r\n"},
    {"*", "250 ok\r\n"},
    {"DATA", "354 go\r\n"},
    {"QUIT", "221 bye\r\n"},
};

TEST(SmtpClientScripted, TraceShowsTheExchangeButNeverTheCredentials) {
    const std::string user = "alice@example.test", password = "s3cret pass \"q\"";
    for (const std::string mech : {"PLAIN", "LOGIN"}) {
        auto replies = kHappy;
        if (mech == "LOGIN")
            replies["AUTH"] = "334 VXNlcm5hbWU6\r\n", replies["*"] = "334 UGFzc3dvcmQ6\r\n";
        std::vector<std::string> trace;
        ScriptedServer server([&](Conn& c) {
            // PLAIN fits the lookup by first word. In LOGIN the client sends user name and
            // password as bare lines with no command word, so that exchange is scripted step by
            // step below.
            if (mech == "PLAIN") return serve(replies)(c);
            c.send("220 test ESMTP\r\n");
            c.read_line();
            c.send(replies["EHLO"]);
            c.read_line();
            c.send("334 VXNlcm5hbWU6\r\n");
            c.read_line();
            c.send("334 UGFzc3dvcmQ6\r\n");
            c.read_line();
            c.send("235 ok\r\n");
            // Waits for one more line or the end of the connection, so the server does not hang up
            // before the client closes.
            c.read_line();
        });
        SmtpClientOptions o = plain(server.port(), &trace);
        // The server offers both mechanisms, so limiting the client to one decides which exchange
        // is tested.
        o.auth_mechanisms = {mech};
        NetworkSmtpClient client(o);
        client.login(user, password);
        client.close();
        std::string all;
        for (const auto& l : trace) all += l + "\n";
        EXPECT_NE(all.find("send: EHLO [127.0.0.1]"), std::string::npos) << all;
        EXPECT_NE(all.find("reply: 250-AUTH PLAIN LOGIN"), std::string::npos) << all;
        EXPECT_NE(all.find("send: AUTH " + mech), std::string::npos) << all;
        EXPECT_NE(all.find("********"), std::string::npos) << all;
        // The credentials travel in encoded form, so looking for the plain password alone would
        // miss a leak; encoded fragments are searched for as well.
        for (const std::string& secret :
             {password, std::string("czNjcmV0"), std::string("YWdpI6SEZIzawPRcWG07IEO6"),
              std::string("AGFsaWNl")})
            EXPECT_EQ(all.find(secret), std::string::npos)
                << mech << " trace shows " << secret << ":\n"
                << all;
        // and what went over the wire did carry them
        EXPECT_NE(server.received().find(mech == "PLAIN" ? "AUTH PLAIN AGFsaWNl"
                                                         : "YWdpI6SEZIzawPRcWG07IEO6"),
                  std::string::npos);
    }
}

TEST(SmtpClientScripted, TraceGoesToStandardErrorByDefault) {
    ScriptedServer server(serve(kHappy));
    // A writable array, because mkstemp replaces the six X characters in place with the name it
    // chose.
    char path[] = "/tmp/orvelle-smtp-trace-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Keeps a second descriptor for the real standard error, which dup2 on the next line would
    // otherwise close for good.
    int saved = dup(2);
    dup2(fd, 2);
    {
        // The enclosing block destroys the client while descriptor 2 still points at the file, so
        // whatever it writes up to its end is captured.
        SmtpClientOptions o = plain(server.port());
        // Tracing is on but no sink is set, which is the case that falls back to standard error.
        o.trace = true;
        NetworkSmtpClient client(o);
        client.login("alice", "hunter2");
        client.quit();
    }
    // Anything buffered in stderr must reach the file before descriptor 2 is switched back, or it
    // would come out on the real standard error.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    std::string err = ss.str();
    EXPECT_NE(err.find("send: AUTH PLAIN ********"), std::string::npos) << err;
    EXPECT_NE(err.find("reply: 221 bye"), std::string::npos) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    EXPECT_EQ(err.find("AGFsaWNlAGh1bnRlcjI="), std::string::npos) << err;  // the AUTH PLAIN blob
}

TEST(SmtpClientScripted, FailuresCarryTheServersCodeAndText) {
    struct Case {
        const char* name;
        // Laid over kHappy, so each case has one step that fails and the steps before it succeed.
        std::map<std::string, std::string> overrides;
        int code;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"auth_refused",
         {{"AUTH", "535 5.7.8 Authentication credentials invalid\r\n"}},
         535,
         "SmtpAuthenticationError"},
        {"sender_refused", {{"MAIL", "553 sender not allowed\r\n"}}, 553, "SmtpError"},
        {"recipient_refused", {{"RCPT", "550 5.1.1 No such user here\r\n"}}, 550, "SmtpError"},
        {"data_refused", {{"DATA", "554 no valid recipients\r\n"}}, 554, "SmtpError"},
        {"refused_after_data", {{".", "554 5.6.0 Message rejected\r\n"}}, 554, "SmtpError"},
        {"multi_line_error", {{".", "451-first\r\n451 second\r\n"}}, 451, "SmtpError"},
    };
    for (const auto& c : cases) {
        auto replies = kHappy;
        for (const auto& [k, v] : c.overrides) replies[k] = v;
        std::vector<std::string> trace;
        ScriptedServer server(serve(replies));
        NetworkSmtpClient client(plain(server.port(), &trace));
        try {
            client.login("u", "p");
            client.sendmail("a@example.test", {"b@example.test"}, "Subject: x\r\n\r\nhi\r\n");
            ADD_FAILURE() << c.name << ": no error";
        } catch (const SmtpError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
            EXPECT_EQ(e.kind(), c.kind) << c.name;
        }
        client.close();
        // close drops the connection without the QUIT command, so after a failure the trace must
        // not contain one.
        for (const auto& l : trace) EXPECT_EQ(l.find("QUIT"), std::string::npos) << c.name;
    }
}

TEST(SmtpClientScripted, BrokenServersAreErrorsNotHangs) {
    struct Case {
        const char* name;
        std::string greeting;
    };
    // In mixed_codes the dash after 220 announces another line of the same reply, so a following
    // 250 is a contradiction. closes_at_once sends nothing and the handler returns, which ends the
    // connection before a greeting.
    const std::vector<Case> cases = {
        {"refusing_greeting", "554 go away\r\n"},
        {"not_smtp", "HTTP/1.1 400 Bad Request\r\n"},
        {"closes_at_once", ""},
        {"mixed_codes", "220-a\r\n250 b\r\n"},
        {"endless_line", std::string(70000, 'x')},
    };
    for (const auto& c : cases) {
        ScriptedServer server([&](Conn& conn) {
            conn.send(c.greeting);
            if (c.greeting.size() > 1000)
                conn.read_line();  // keep the line open: the limit must trip
        });
        // The greeting is read during construction, so the error comes from the constructor and no
        // client is left to use.
        EXPECT_THROW(NetworkSmtpClient client(plain(server.port())), SmtpError) << c.name;
    }
}

TEST(SmtpClientScripted, AddressesCannotInjectCommands) {
    ScriptedServer server(serve(kHappy));
    NetworkSmtpClient client(plain(server.port()));
    // Sent as it is, this address would end the MAIL line at its CRLF and put a second command on
    // the wire. It is refused as a ValueError, before the server has any say.
    EXPECT_THROW(client.sendmail("a@x.test>\r\nRCPT TO:<evil@x.test", {"b@x.test"}, "x"),
                 ValueError);
    EXPECT_THROW(client.sendmail("a@x.test", {"b@x.test\r\nDATA"}, "x"), ValueError);
    EXPECT_THROW(client.sendmail("a@x.test", {}, "x"), ValueError);
    // The same connection must still work, which shows that the refused calls left no
    // half-finished transaction behind.
    client.sendmail("a@x.test", {"b@x.test"}, "x");
    client.quit();
    EXPECT_EQ(server.received().find("evil"), std::string::npos);
}

}  // namespace
}  // namespace orvelle::smtp
