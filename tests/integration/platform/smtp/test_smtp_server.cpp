// The SMTP client against the test stack's SMTP server (implicit TLS and STARTTLS ports,
// AUTH PLAIN/LOGIN, injected failures). The server logs every accepted message with its
// exact bytes to messages.jsonl before it answers 250.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "mailstack/mailstack_env.hpp"
#include "orvelle/platform/smtp/network_client.hpp"

namespace orvelle::smtp {
namespace {

using orvelle::testing::Mailstack;

using orvelle::testing::stack;
using orvelle::testing::unbase64;

// The messages.jsonl records of kind `event` that mention `marker`.
std::vector<nlohmann::json> log_records(const std::string& event, const std::string& marker) {
    // The log is opened afresh on each call and read from the start, so a record written just
    // before the call is found. A line that is not valid JSON makes parse() throw and fails the
    // test.
    std::ifstream in(stack().smtp_log());
    std::vector<nlohmann::json> out;
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line);
        // The marker is sought in the raw line, so it may sit in whichever field holds it, but it
        // must be text that JSON leaves unescaped. A record without an event field reads as "" and
        // is skipped.
        if (j.value("event", "") == event && line.find(marker) != std::string::npos)
            out.push_back(j);
    }
    return out;
}

// Goes into the subject and the sink address, so that log_records() can pick one message out of a
// log shared by the whole run.
std::string unique_tag() {
    return orvelle::testing::unique_name("t", "");
}

// One way of reaching TLS. The ssl flag picks the port and the handshake on connecting; starttls
// makes connect() upgrade the session afterwards.
struct Mode {
    const char* name;
    bool ssl;       // implicit TLS port
    bool starttls;  // submission port with STARTTLS
};

class SmtpServer : public ::testing::TestWithParam<Mode> {
  protected:
    // Set before a client exists, because OpenSSL reads the variable when a context loads its
    // default trust paths.
    static void SetUpTestSuite() { setenv("SSL_CERT_FILE", stack().ca().c_str(), 1); }

    // Returns a client that is past its TLS setup but not logged in. The sink keeps the trace
    // pointer, so the vector has to outlive the client.
    std::unique_ptr<NetworkSmtpClient> connect(std::vector<std::string>* trace = nullptr,
                                               std::vector<std::string> mechanisms = {"PLAIN",
                                                                                      "LOGIN"}) {
        SmtpClientOptions o;
        o.host = stack().host();
        o.port = GetParam().ssl ? stack().smtps_port() : stack().smtp_port();
        o.ssl = GetParam().ssl;
        o.timeout = std::chrono::seconds(10);
        o.auth_mechanisms = std::move(mechanisms);
        if (trace) {
            o.trace = true;
            o.trace_sink = [trace](std::string_view l) { trace->emplace_back(l); };
        }
        auto c = std::make_unique<NetworkSmtpClient>(o);
        // The upgrade comes before the client is handed out, so a test's login() already runs over
        // TLS.
        if (GetParam().starttls) c->starttls();
        return c;
    }
};

TEST_P(SmtpServer, SendsWithEachAuthMechanismAndDotStuffs) {
    // Offering a single mechanism forces the client to use it, whatever it would have preferred.
    for (const std::string mech : {"PLAIN", "LOGIN"}) {
        std::string tag = unique_tag();
        std::vector<std::string> trace;
        auto client = connect(&trace, {mech});
        client->login(Mailstack::bob, Mailstack::bob_password);
        // Three lines begin with a dot. On the wire ".leading dot" becomes "..leading dot" and the
        // lone "." becomes "..". Unstuffed, that lone dot would end the message early and "end"
        // would be read as a command.
        const std::string body =
            "Subject: " + tag +
            "\r\nFrom: bob@example.test\r\n\r\n.leading dot\r\n..two dots\r\n.\r\nend\r\n";
        const std::string sink = "sink-" + tag + "@elsewhere.example";
        client->sendmail(Mailstack::bob, {Mailstack::alice, sink}, body);
        client->quit();

        auto records = log_records("message", tag);
        // No polling is needed, since the record is on disk before sendmail() sees the 250. The
        // check is an ASSERT because records[0] is read next.
        ASSERT_EQ(records.size(), 1u) << mech;
        const auto& r = records[0];
        EXPECT_EQ(unbase64(r["data_b64"].get<std::string>()), body)
            << mech;  // unstuffed by the server
        EXPECT_EQ(r["auth_user"], Mailstack::bob);
        // Two plain strings in braces build a JSON array, so this compares the recipients in
        // order.
        EXPECT_EQ(r["rcpt_tos"], (nlohmann::json{Mailstack::alice, sink}));
        EXPECT_EQ(r["delivered"][Mailstack::alice], "ok");
        EXPECT_FALSE(r["tls"].is_null()) << "sent without TLS";
        std::string all;
        for (const auto& l : trace) all += l + "\n";
        EXPECT_NE(all.find("send: AUTH " + mech), std::string::npos) << all;
        EXPECT_EQ(all.find("b0b pass"), std::string::npos) << all;
        EXPECT_NE(all.find("send: QUIT"), std::string::npos);
    }
    auto auths = log_records("auth", "bob@example.test");
    EXPECT_TRUE(std::any_of(auths.begin(), auths.end(), [](const auto& a) {
        return a["mechanism"] == "LOGIN" && a["success"] == true;
    }));
    EXPECT_TRUE(std::any_of(auths.begin(), auths.end(), [](const auto& a) {
        return a["mechanism"] == "PLAIN" && a["success"] == true;
    }));
}

TEST_P(SmtpServer, WrongPasswordIsAnAuthenticationError) {
    auto client = connect();
    EXPECT_THROW(client->login(Mailstack::alice, "not-the-password"), SmtpAuthenticationError);
}

TEST_P(SmtpServer, RefusalsReachTheCallerAndNoQuitIsSent) {
    struct Case {
        std::string recipient;
        int code;
    };
    // The codes come from different stages: two recipients fail at RCPT, two after the message
    // data. Both paths must hand the server's own code to the caller.
    const std::vector<Case> cases = {
        {"reject-rcpt@example.test", 550},
        {"nobody@example.test", 550},            // unknown local user
        {"reject-data@elsewhere.example", 554},  // refused after DATA
        {"tempfail-data@elsewhere.example", 451},
    };
    for (const auto& c : cases) {
        std::vector<std::string> trace;
        auto client = connect(&trace);
        client->login(Mailstack::alice, Mailstack::alice_password);
        try {
            // The message has a single recipient, so a refusal at RCPT leaves nobody to deliver to
            // and must surface as an error.
            client->sendmail(Mailstack::alice, {c.recipient}, "Subject: refused\r\n\r\nbody\r\n");
            ADD_FAILURE() << c.recipient << ": no error";
        } catch (const SmtpError& e) {
            EXPECT_EQ(e.code(), c.code) << c.recipient << ": " << e.what();
        }
        // close() is used instead of quit(), so a QUIT in the trace could only have come from the
        // client's own error handling.
        client->close();
        for (const auto& l : trace) EXPECT_EQ(l.find("QUIT"), std::string::npos) << c.recipient;
    }
    // Kept out of the table because a dropped connection gives no reply code to compare; the
    // exception type is what tells it apart.
    auto client = connect();
    client->login(Mailstack::alice, Mailstack::alice_password);
    EXPECT_THROW(client->sendmail(Mailstack::alice, {"drop-data@elsewhere.example"},
                                  "Subject: x\r\n\r\nx\r\n"),
                 SmtpServerDisconnected);
}

INSTANTIATE_TEST_SUITE_P(Modes, SmtpServer,
                         ::testing::Values(Mode{"ImplicitTls", true, false},
                                           Mode{"StartTls", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SmtpServerTls, UntrustedCertificateIsRejectedOnBothModes) {
    // With no CA file to load, the stack's certificate has no trusted root. The variable belongs
    // to the whole process and is put back at the end of the test.
    setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    for (bool ssl : {true, false}) {
        // Switching off the host name check must not switch off the check of the certificate
        // chain, so both settings have to fail.
        for (bool verify_hostname : {true, false}) {
            SmtpClientOptions o;
            o.host = stack().host();
            o.port = ssl ? stack().smtps_port() : stack().smtp_port();
            o.ssl = ssl;
            o.verify_hostname = verify_hostname;
            o.timeout = std::chrono::seconds(10);
            // The block holds both construction and starttls(), so the error counts whether the
            // handshake happens on connecting or on the upgrade.
            EXPECT_THROW(
                {
                    NetworkSmtpClient c(o);
                    c.starttls();
                },
                tls::TlsError)
                << "ssl=" << ssl << " verify_hostname=" << verify_hostname;
        }
    }
    setenv("SSL_CERT_FILE", stack().ca().c_str(), 1);
}

}  // namespace
}  // namespace orvelle::smtp
