// Delivering composed messages through an account's SMTP connection to the test stack's
// SMTP server, which logs the envelope and the exact bytes it received and delivers to
// Dovecot before it answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "mailstack/mailstack_env.hpp"
#include "orvelle/platform/smtp/client.hpp"
#include "orvelle/server/mail/outgoing.hpp"
#include "unit/server/mail/connection/log_capture.hpp"
#include "unit/server/mail/outgoing/parsed.hpp"

namespace orvelle::mail {
namespace {

using orvelle::testing::Mailstack;

using orvelle::testing::stack;
using orvelle::testing::unbase64;

// Sends composed messages through an account's real SMTP connection and compares what the server
// logged with what went in. Each test builds its message from `fields` around a fresh marker, may
// alter it, and passes it with a `bob` connection to `send_email`. The success test then uses
// `received` to find its own record by the marked subject, so records of other tests in the same
// log don't disturb it. The failure test looks only at which exception reaches the caller. The
// fixture resets the connection factories and the password look-up around each test, because both
// are shared by the whole process.
std::string marker() {
    return orvelle::testing::unique_name("orvelle-outgoing");
}

// The message records of messages.jsonl whose decoded Subject is `subject` (encoded words
// keep a non-ASCII subject out of the raw bytes).
std::vector<nlohmann::json> received(const std::string& subject) {
    // The file is read from the start on each call, and there is no waiting or retry: the server
    // writes its record before it answers, so the record is there once `send_email` has returned.
    std::ifstream in(stack().smtp_log());
    std::vector<nlohmann::json> out;
    std::string line;
    while (std::getline(in, line)) {
        auto record = nlohmann::json::parse(line);
        // This must come before `data_b64` is read: on a record without that key,
        // `get<std::string>()` would throw on a null value. The default "" also skips lines that
        // have no event.
        if (record.value("event", "") != "message") continue;
        if (testing::parse_message(unbase64(record["data_b64"].get<std::string>()))
                .decoded("Subject") == subject)
            out.push_back(record);
    }
    return out;
}

class Delivery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ::setenv("SSL_CERT_FILE", stack().ca().c_str(), 1); }
    void SetUp() override {
        reset_connection_factories();
        // The look-up finds nothing for every account, so a login here can rest only on the
        // password set in `bob`, not on one stored on the machine.
        set_password_lookup([](auto&, auto&, auto&) { return std::optional<std::string>(); });
    }
    void TearDown() override { reset_password_lookup(); }

    static SmtpConnection bob(int port = 0) {
        SmtpConnectionSettings s;
        s.host = stack().host();
        s.port = port ? port : stack().smtps_port();
        s.username = Mailstack::bob;
        s.password = Mailstack::bob_password;
        return SmtpConnection("Work", s);
    }

    // The non-ASCII sender and subject need header encoding, and each recipient field holds a
    // different address, so a mixed-up field shows in the log. The second text line begins with a
    // dot, which SMTP senders must double and receivers strip again.
    static EmailFields fields(const std::string& mark) {
        EmailFields f;
        f.from = AddressForm{"Bøb Sender", Mailstack::bob};
        f.to = {AddressForm{"Alice", Mailstack::alice}};
        f.cc = {AddressForm{std::nullopt, "sink-cc@elsewhere.example"}};
        f.bcc = {AddressForm{std::nullopt, "sink-bcc@elsewhere.example"}};
        f.subject = "Grüße " + mark;
        f.text = "Hello *Alice*\n.a line starting with a dot";
        return f;
    }
};

TEST_F(Delivery, EnvelopeNamesEveryRecipientAndTheBytesHideBcc) {
    const std::string mark = marker();
    testkit::LogCapture capture;
    auto smtp = bob();
    const std::string sent_copy = send_email(smtp, fields(mark)).as_string();

    const auto records = received("Grüße " + mark);
    // An assertion that stops the test, because `records[0]` follows. The count of one also shows
    // that three recipients share a single transaction instead of getting a copy each.
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r["mail_from"], Mailstack::bob);
    // JSON arrays compare in order, so this also fixes the sequence: To, then Cc, then Bcc.
    EXPECT_EQ(r["rcpt_tos"], (nlohmann::json{Mailstack::alice, "sink-cc@elsewhere.example",
                                             "sink-bcc@elsewhere.example"}));
    EXPECT_EQ(r["delivered"][Mailstack::alice], "ok");
    const std::string bytes = unbase64(r["data_b64"].get<std::string>());
    const auto parsed = testing::parse_message(bytes);
    EXPECT_FALSE(parsed.has("Bcc"));
    // Searches the raw bytes too, since the address could leak through a header other than Bcc.
    EXPECT_EQ(bytes.find("sink-bcc"), std::string::npos);
    EXPECT_EQ(parsed.decoded("Cc"), "sink-cc@elsewhere.example");
    EXPECT_EQ(parsed.decoded("From"), "Bøb Sender <bob@example.test>");
    // The text is the first child of a multipart body. Its "\n" arrives as "\r\n", and the single
    // dot shows that the doubling for transport was undone.
    EXPECT_EQ(parsed.body.children.at(0).content, "Hello *Alice*\r\n.a line starting with a dot");

    // the Sent copy is the same message with its Bcc
    EXPECT_TRUE(testing::parse_message(sent_copy).has("Bcc"));

    bool logged = false;
    // Other lines may be logged as well, so one exact match is enough. Because the whole line is
    // compared, it also shows that only the To address is named, not Cc or Bcc.
    for (const auto& line : capture.lines())
        logged =
            logged || line.message ==
                          "[SMTP Account: Account(Work)]: Send email via SMTP/" + stack().host() +
                              ":" + std::to_string(stack().smtps_port()) + ": Grüße " + mark +
                              ", from Bøb Sender <bob@example.test> => Alice <alice@example.test>";
    EXPECT_TRUE(logged);
}

TEST_F(Delivery, FailuresReachTheCaller) {
    struct Row {
        const char* name;
        std::function<void(EmailFields&)> change;
        int port;  // 0: the stack's SMTPS port
        bool value_error;
    };
    int closed_port = 1;  // nothing may connect: the message must fail before
    // The first row replaces just the Bcc address: Alice and the Cc address remain acceptable, yet
    // the one refusal must fail the whole call.
    const std::vector<Row> rows = {
        {"refused recipient",
         [](EmailFields& f) {
             f.bcc = {AddressForm{std::nullopt, "reject-rcpt@elsewhere.example"}};
         },
         0, false},
        {"refused data",
         [](EmailFields& f) {
             f.to = {AddressForm{std::nullopt, "reject-data@elsewhere.example"}};
         },
         0, false},
        {"no recipients",
         [](EmailFields& f) {
             f.to.clear();
             f.cc.clear();
             f.bcc.clear();
         },
         closed_port, true},
        {"unreadable attachment", [](EmailFields& f) { f.attachments = {"/nonexistent/file.pdf"}; },
         closed_port, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string mark = marker();
        // Each row starts from a complete, valid message, so its single change is the only cause
        // of the failure.
        auto f = fields(mark);
        row.change(f);
        auto smtp = bob(row.port);
        try {
            send_email(smtp, f);
            ADD_FAILURE() << "sent";
        } catch (const ValueError& e) {
            EXPECT_TRUE(row.value_error) << e.what();
            EXPECT_STREQ(e.what(), "No recipients defined!");
        } catch (const smtp::SmtpError& e) {
            EXPECT_FALSE(row.value_error) << e.what();
            // The rows that use the closed port must fail before connecting, so an SMTP error is
            // accepted only where the port is 0.
            EXPECT_EQ(row.port, 0) << e.what();
        } catch (const OSError& e) {
            // A failed connection could also arrive as an `OSError`; requiring the path in the
            // text tells the unreadable file from that.
            EXPECT_NE(std::string(e.what()).find("/nonexistent/file.pdf"), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace orvelle::mail
