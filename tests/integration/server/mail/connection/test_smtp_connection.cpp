// SmtpConnection against the test stack's SMTP server: both TLS modes through the real
// factories, QUIT only after normal work, errors reaching the caller unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "mailstack/mailstack_env.hpp"
#include "orvelle/platform/smtp/network_client.hpp"
#include "orvelle/server/mail/connection.hpp"
#include "orvelle/settings/constants.hpp"
#include "support/script_proxy.hpp"
#include "unit/server/mail/connection/log_capture.hpp"

namespace mail = orvelle::mail;
namespace smtp = orvelle::smtp;
using orvelle::testing::Mailstack;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using orvelle::testing::stack;

// Tests compare whole log lines, so this must match the prefix logged for an account named "Work"
// character for character.
constexpr const char* PREFIX = "[SMTP Account: Account(Work)]: ";

// The name is unique per call, so a search of the stack's shared record file finds only the
// message sent with it.
std::string marker() {
    return orvelle::testing::unique_name("orvelle-conn");
}

// Lines end in CRLF and the empty line closes the headers. The body line with a leading dot needs
// care in SMTP: a sender has to double that dot, because the receiver strips one.
std::string message(const std::string& mark) {
    return "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: " + mark +
           "\r\n\r\nHello Bob.\r\n.a line that starts with a dot\r\n";
}

// The records of messages.jsonl that mention `needle`.
std::vector<std::string> smtp_records(const std::string& needle) {
    // The file is opened afresh on each call, so records written since the last call are seen. A
    // file that cannot be opened gives an empty list, which a caller's size check then reports.
    std::ifstream in(stack().smtp_log());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

// Exactly one of `ssl` and `tls` is set, and the port follows the same choice: true gives the
// SMTPS port with ssl=true and tls=false, false gives the plain port with STARTTLS.
mail::SmtpConnectionSettings alice(bool implicit_tls) {
    mail::SmtpConnectionSettings s;
    s.host = stack().host();
    s.port = implicit_tls ? stack().smtps_port() : stack().smtp_port();
    s.ssl = implicit_tls;
    s.tls = !implicit_tls;
    s.username = Mailstack::alice;
    s.password = Mailstack::alice_password;
    return s;
}

// Client factories and the password lookup are set through free functions and outlive a test, so
// the fixture resets them on both sides of each one.
class SmtpOnStack : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ::setenv("SSL_CERT_FILE", stack().ca().c_str(), 1); }
    void SetUp() override {
        mail::reset_connection_factories();
        // By default the lookup finds nothing. A test that clears the password therefore has none
        // at all unless it installs its own lookup.
        mail::set_password_lookup([](auto&, auto&, auto&) { return std::optional<std::string>(); });
    }
    void TearDown() override {
        // The factories from trace_clients() hold a pointer to this fixture, so they have to be
        // gone before it is destroyed.
        mail::reset_connection_factories();
        mail::reset_password_lookup();
    }

    // Real network clients whose protocol trace the test reads.
    void trace_clients() {
        // Both factories below keep their own copy of this lambda, so it may outlive the function.
        // It captures only `this`, and the clients it makes write to the fixture's `trace`.
        auto make = [this](const mail::AccountSmtpOptions& options, bool ssl) {
            smtp::SmtpClientOptions o;
            o.host = options.host;
            o.port = options.port;
            o.ssl = ssl;
            o.verify_hostname = options.ssl_verify_hostname;
            o.timeout = std::chrono::seconds(10);
            o.trace = true;
            o.trace_sink = [this](std::string_view line) {
                // The sink appends to the same string that traced() and the tests read, so each
                // side takes this mutex.
                std::lock_guard<std::mutex> lock(trace_mutex);
                trace += std::string(line) + "\n";
            };
            return std::make_unique<smtp::NetworkSmtpClient>(o);
        };
        // The flag separates the two modes: true starts TLS with the connection itself, false
        // starts in plain text and leaves the upgrade to STARTTLS.
        mail::set_smtp_ssl_client_factory([make](const auto& o) { return make(o, true); });
        mail::set_smtp_client_factory([make](const auto& o) { return make(o, false); });
    }
    // Returns a copy, so the caller can match against it without holding the lock.
    std::string traced() {
        std::lock_guard<std::mutex> lock(trace_mutex);
        return trace;
    }

    orvelle::testkit::LogCapture capture;
    std::mutex trace_mutex;
    std::string trace;
};

}  // namespace

TEST_F(SmtpOnStack, SendsOverImplicitTlsAndStarttls) {
    for (const bool implicit_tls : {true, false}) {
        SCOPED_TRACE(implicit_tls ? "implicit TLS" : "STARTTLS");
        orvelle::testkit::LogCapture log;
        const std::string mark = marker();
        mail::SmtpConnection smtp("Work", alice(implicit_tls));
        EXPECT_EQ(smtp.address(), stack().host() + ":" + std::to_string(alice(implicit_tls).port));
        {
            // The block ends the connection before the server's records are read.
            auto connection = smtp.get_connection();
            // The envelope sender carries the marker: the record keeps the message as base64.
            connection->sendmail(mark + "@example.test", {Mailstack::bob}, message(mark));
        }
        auto records = smtp_records(mark);
        // An ASSERT, because the lines below index records[0]. A count of one also shows that the
        // message was not submitted twice.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_THAT(records[0], HasSubstr("\"tls\": {"));
        EXPECT_THAT(records[0],
                    HasSubstr(std::string("\"auth_user\": \"") + Mailstack::alice + "\""));
        // Builds the user, the address and both flags in the form the log uses, for instance
        // "user@host:port (ssl=True, tls=False)" for implicit TLS.
        const std::string server =
            std::string(Mailstack::alice) + "@" + smtp.address() +
            (implicit_tls ? " (ssl=True, tls=False)" : " (ssl=False, tls=True)");
        EXPECT_THAT(
            log.messages("DEBUG"),
            ::testing::Contains(std::string(PREFIX) + "Connecting to SMTP server: " + server));
    }
}

TEST_F(SmtpOnStack, QuitOnlyAfterTheCallersWorkEndsNormally) {
    trace_clients();
    struct Case {
        std::string name;
        std::string recipient;
        bool succeeds;
    };
    // Both failing cases break off after MAIL FROM, one at the recipient and one once the message
    // data is sent, so QUIT is checked at two depths of the dialogue.
    const std::vector<Case> cases = {
        {"accepted", Mailstack::bob, true},
        {"recipient rejected", "reject-rcpt@example.test", false},
        {"failure after DATA", "reject-data@example.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(trace_mutex);
            // The trace grows across cases. Without this, the QUIT of the accepted case would
            // still be there and fail the two rejected ones.
            trace.clear();
        }
        mail::SmtpConnection smtp("Work", alice(true));
        bool raised = false;
        try {
            // Declared inside the try block, so unwinding destroys the connection before the
            // handler runs and the trace is complete when it is read below.
            auto connection = smtp.get_connection();
            connection->sendmail(Mailstack::alice, {c.recipient}, message(marker()));
        } catch (const smtp::SmtpError& e) {
            raised = true;
            // Replies from 500 up are permanent failures; the server's code must arrive in the
            // exception.
            EXPECT_GE(e.code(), 500) << e.what();
        }
        EXPECT_EQ(raised, !c.succeeds);
        const std::string t = traced();
        // Proves that the trace was recorded and reached the mail transaction, so a missing QUIT
        // cannot come from an empty trace.
        EXPECT_THAT(t, HasSubstr("MAIL FROM"));
        if (c.succeeds)
            EXPECT_THAT(t, HasSubstr("QUIT"));
        else
            EXPECT_THAT(t, Not(HasSubstr("QUIT")));
    }
}

TEST_F(SmtpOnStack, FailedLoginReachesTheCallerWithoutQuit) {
    trace_clients();
    auto settings = alice(false);
    settings.password = "wrong";
    mail::SmtpConnection smtp("Work", settings);
    EXPECT_THROW(smtp.get_connection(), smtp::SmtpError);
    // Shows that the dialogue got as far as the TLS upgrade, so the missing QUIT below is not just
    // a connection that never started.
    EXPECT_THAT(traced(), HasSubstr("STARTTLS"));
    EXPECT_THAT(traced(), Not(HasSubstr("QUIT")));
}

TEST_F(SmtpOnStack, MissingPasswordFailsBeforeConnecting) {
    int made = 0;
    // Counts attempts to create a client. Returning null is enough, since the test expects that
    // this factory is not called.
    mail::set_smtp_ssl_client_factory([&](const auto&) -> std::unique_ptr<smtp::SmtpClient> {
        ++made;
        return nullptr;
    });
    auto settings = alice(true);
    // With the setting empty and the fixture's lookup finding nothing, no source is left for the
    // password.
    settings.password.clear();
    mail::SmtpConnection smtp("Work", settings);
    try {
        auto connection = smtp.get_connection();
        FAIL() << "no error";
    } catch (const mail::ConnectionSettingsError& e) {
        EXPECT_STREQ(e.what(), "Missing SMTP password! Please re-enter your password in settings.");
        EXPECT_EQ(e.account(), "Account(Work)");
    }
    EXPECT_EQ(made, 0);
}

TEST_F(SmtpOnStack, PasswordFromTheSecretStoreIsKept) {
    int asked = 0;
    // Checks the key it is asked for (section, host and user) as well as counting the calls.
    mail::set_password_lookup(
        [&](const std::string& section, const std::string& host, const std::string& user) {
            ++asked;
            EXPECT_EQ(section, "account");
            EXPECT_EQ(host, stack().host());
            EXPECT_EQ(user, Mailstack::bob);
            return std::optional<std::string>(Mailstack::bob_password);
        });
    auto settings = alice(true);
    settings.username = Mailstack::bob;
    settings.password.clear();
    mail::SmtpConnection smtp("Work", settings);
    // Both rounds use the same SmtpConnection, so one lookup for two logins means that the second
    // reused the password from the first.
    for (int i = 0; i < 2; ++i) {
        auto connection = smtp.get_connection();
        connection->sendmail(Mailstack::bob, {Mailstack::alice}, message(marker()));
    }
    EXPECT_EQ(asked, 1);
}

TEST_F(SmtpOnStack, HostNameCheckOffWarnsAndStillNeedsATrustedChain) {
    // The stack's certificate names 127.0.0.1 and localhost, not 127.0.0.2.
    for (const bool implicit_tls : {true, false}) {
        SCOPED_TRACE(implicit_tls ? "implicit TLS" : "STARTTLS");
        const int target = implicit_tls ? stack().smtps_port() : stack().smtp_port();
        orvelle::testkit::ScriptProxy proxy(
            orvelle::testkit::fault_proxy_script(),
            {"--listen", "127.0.0.2:0", "--target", stack().host() + ":" + std::to_string(target)});
        auto settings = alice(implicit_tls);
        settings.host = "127.0.0.2";
        settings.port = proxy.port();
        // With the name check still on, the mismatch between address and certificate must stop the
        // connection.
        EXPECT_THROW(mail::SmtpConnection("Work", settings).get_connection(), orvelle::OSError);

        settings.ssl_verify_hostname = false;
        {
            // A capture of its own for this attempt: the comparison is with the whole list, so the
            // warning has to appear exactly once and alone.
            orvelle::testkit::LogCapture log;
            mail::SmtpConnection smtp("Work", settings);
            smtp.get_connection()->sendmail(Mailstack::alice, {Mailstack::bob}, message(marker()));
            EXPECT_EQ(log.messages("WARNING"),
                      std::vector<std::string>{std::string(PREFIX) +
                                               "Disabling SSL hostname verification!"});
        }
        ::setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
        // With no usable CA file the chain cannot be verified, so this fails although the name
        // check is off. The variable is restored afterwards because the next round and later tests
        // read it.
        EXPECT_THROW(mail::SmtpConnection("Work", settings).get_connection(), orvelle::OSError);
        ::setenv("SSL_CERT_FILE", stack().ca().c_str(), 1);
    }
}

TEST_F(SmtpOnStack, DebugSmtpTracesToStandardErrorWithoutThePassword) {
    const bool saved = orvelle::constants::env().DEBUG_SMTP;
    orvelle::constants::mutable_env().DEBUG_SMTP = true;
    // Flushed before the descriptor is switched, so text buffered earlier does not land in the
    // captured file.
    std::fflush(stderr);
    // Keeps the real standard error open under another number, to be put back after the capture.
    const int saved_stderr = ::dup(STDERR_FILENO);
    std::FILE* sink = std::tmpfile();
    ::dup2(::fileno(sink), STDERR_FILENO);
    {
        mail::SmtpConnection smtp("Work", alice(false));
        smtp.get_connection()->sendmail(Mailstack::alice, {Mailstack::bob}, message(marker()));
    }
    // Flushed again while the descriptor still points at the temporary file, otherwise buffered
    // trace text would go to the real standard error.
    std::fflush(stderr);
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    orvelle::constants::mutable_env().DEBUG_SMTP = saved;

    // The duplicated descriptor shares its file offset with `sink`, so after the writes the
    // position is at the end and reading must start over.
    std::rewind(sink);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, sink)) > 0) text.append(buffer, n);
    std::fclose(sink);
    // These two matches show that the trace was captured, which gives the password check below
    // something to search.
    EXPECT_THAT(text, HasSubstr("MAIL FROM"));
    EXPECT_THAT(text, HasSubstr("QUIT"));
    EXPECT_THAT(text, Not(HasSubstr(Mailstack::alice_password)));
}
