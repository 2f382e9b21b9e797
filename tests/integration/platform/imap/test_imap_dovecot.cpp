// The network IMAP client against the real Dovecot of the test mail stack, over plain
// TCP and implicit TLS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "mailstack/mailstack_env.hpp"
#include "orvelle/platform/imap/client.hpp"
#include "orvelle/platform/tls/transport.hpp"

namespace orvelle::imap {
namespace {

using orvelle::testing::Mailstack;

using orvelle::testing::stack;

// Folder names unique to this process, so reruns against a kept stack do not collide.
std::string unique(const std::string& base) {
    return orvelle::testing::unique_name(base, " ");
}

// Points SSL_CERT_FILE at another file for one scope. The destructor puts back the stack's CA, not
// the value it found, so nested scopes would not unwind to the outer file.
class TrustTestCa {
  public:
    explicit TrustTestCa(const std::string& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
    ~TrustTestCa() { setenv("SSL_CERT_FILE", stack().ca().c_str(), 1); }
};

// An empty host means the stack's own. Tests pass another one to reach the server under a name
// that the certificate may or may not hold.
ImapClientOptions options(bool ssl, std::string host = "") {
    ImapClientOptions o;
    o.host = host.empty() ? stack().host() : host;
    o.port = ssl ? stack().imaps_port() : stack().imap_port();
    o.ssl = ssl;
    o.timeout = std::chrono::seconds(10);
    return o;
}

// The subject goes in as given, so non-ASCII text must already be an encoded word. The body gets
// one CRLF after it, which a fetch of the part returns as well.
std::string message(const std::string& subject, const std::string& body) {
    return "From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: " + subject +
           "\r\nDate: Mon, 14 Dec 2020 15:05:23 +0130\r\nMessage-ID: <" +
           std::to_string(std::rand()) +
           "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\n" +
           body + "\r\n";
}

// The parameter is the ssl option: each TEST_P runs once over plain TCP and once over implicit
// TLS.
class ImapDovecot : public ::testing::TestWithParam<bool> {
  protected:
    // Has to run before a client exists, because the ImapClient constructor already connects and
    // checks the certificate.
    static void SetUpTestSuite() { setenv("SSL_CERT_FILE", stack().ca().c_str(), 1); }
    std::unique_ptr<ImapClient> connect_alice() {
        auto c = std::make_unique<ImapClient>(options(GetParam()));
        c->login(Mailstack::alice, Mailstack::alice_password);
        return c;
    }
};

TEST_P(ImapDovecot, EveryOperationOfTheProtocolClient) {
    auto client = std::make_unique<ImapClient>(options(GetParam()));
    EXPECT_FALSE(client->has_capability("UNSELECT"));  // Dovecot's pre-login list is short
    client->login(Mailstack::alice, Mailstack::alice_password);
    // Login must replace the short list seen above, or UNSELECT would still be missing here.
    auto caps = client->capabilities();
    EXPECT_NE(std::find(caps.begin(), caps.end(), "UNSELECT"), caps.end());
    EXPECT_NE(std::find(caps.begin(), caps.end(), "UIDPLUS"), caps.end());

    // The literal is split after \xBC because a hex escape takes in every hex digit that follows,
    // and the f of "fung" is one.
    std::string folder = unique(
        "Pr\xC3\xBC"
        "fung \xE6\x97\xA5\xE6\x9C\xAC");
    std::string other = unique("Kopie");
    EXPECT_FALSE(client->folder_exists(folder));
    client->create_folder(folder);
    client->create_folder(other);
    EXPECT_TRUE(client->folder_exists(folder));
    EXPECT_THROW(client->create_folder(folder), ImapError);  // refused: already exists

    auto folders = client->list_folders();
    auto listed = std::find_if(folders.begin(), folders.end(),
                               [&](const ListEntry& e) { return e.name == folder; });
    ASSERT_NE(listed, folders.end());
    EXPECT_EQ(listed->delimiter, "/");

    // The first message alone is stored as seen, so the UNSEEN search below must find just the
    // second.
    client->append(folder, message("=?utf-8?q?Gr=C3=BC=C3=9Fe?=", "first body \xE2\x82\xAC"),
                   {"\\Seen"});
    client->append(folder, message("second", ".leading dot\r\nline two"), {});

    auto status = client->folder_status(folder, {"UIDVALIDITY"});
    ASSERT_EQ(status.count("UIDVALIDITY"), 1u);
    EXPECT_GT(status.at("UIDVALIDITY"), 0);

    client->select_folder(folder);
    // IMAP hands out rising UIDs, so the checks below take all[0] as the first appended message
    // and all[1] as the second.
    auto all = client->search({Value::atom("ALL")});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(client->search({Value::atom("UNSEEN")}), std::vector<std::uint64_t>{all[1]});
    // The euro sign occurs only in the first body, so this hit shows that non-ASCII search text
    // arrives intact.
    EXPECT_EQ(client->search({Value::atom("BODY"), Value::str("\xE2\x82\xAC")}),
              std::vector<std::uint64_t>{all[0]});
    // No subject holds this text. Quotes and a trailing backslash must get through as data and
    // give an empty result, not an error.
    EXPECT_EQ(client->search({Value::atom("SUBJECT"), Value::str("second \"quoted\" \\")}),
              std::vector<std::uint64_t>{});

    // The keys of the result differ from the items asked for: BODY.PEEK[1]<0.1024> comes back as
    // BODY[1]<0>, without PEEK and with the start offset alone. UID and SEQ are there without
    // being requested.
    FetchResult fetched =
        client->fetch(all, {"FLAGS", "ENVELOPE", "RFC822.SIZE", "BODYSTRUCTURE",
                            "BODY.PEEK[1]<0.1024>", "BODY.PEEK[HEADER.FIELDS (SUBJECT)]"});
    ASSERT_EQ(fetched.size(), 2u);
    const FetchItems& first = fetched.at(all[0]);
    EXPECT_EQ(first.at("UID").number, all[0]);
    EXPECT_EQ(first.at("SEQ").number, 1u);
    EXPECT_EQ(first.at("BODY[1]<0>").text, "first body \xE2\x82\xAC\r\n");
    EXPECT_EQ(first.at("BODY[HEADER.FIELDS (SUBJECT)]").text,
              "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n\r\n");
    // The date is the first field of an ENVELOPE and keeps the header's spelling, offset included.
    EXPECT_EQ(first.at("ENVELOPE").list.at(0).text, "Mon, 14 Dec 2020 15:05:23 +0130");
    EXPECT_TRUE(first.at("BODYSTRUCTURE").is_list());
    EXPECT_GT(first.at("RFC822.SIZE").number, 100u);
    auto has_flag = [](const FetchItems& items, const std::string& flag) {
        const auto& l = items.at("FLAGS").list;
        return std::any_of(l.begin(), l.end(), [&](const Value& v) { return v.text == flag; });
    };
    EXPECT_TRUE(has_flag(first, "\\Seen"));

    // Two flags go on and one comes off, so the fetch shows that removal leaves the other flag in
    // place.
    client->add_flags({all[1]}, {"\\Flagged", "\\Seen"});
    client->remove_flags({all[1]}, {"\\Seen"});
    auto flags = client->fetch({all[1]}, {"FLAGS"});
    EXPECT_TRUE(has_flag(flags.at(all[1]), "\\Flagged"));
    EXPECT_FALSE(has_flag(flags.at(all[1]), "\\Seen"));

    client->copy(all, other);
    EXPECT_EQ(client->folder_status(other, {"MESSAGES"}).at("MESSAGES"), 2);

    // Expunge removes messages that are flagged as deleted, so the delete must come first. The
    // second message has to survive both steps.
    client->delete_messages({all[0]});
    client->expunge({all[0]});
    EXPECT_EQ(client->search({Value::atom("ALL")}), std::vector<std::uint64_t>{all[1]});

    client->unselect_folder();
    client->noop();
    EXPECT_EQ(client->find_special_folder("\\Sent"), "Sent");
    EXPECT_EQ(client->find_special_folder("\\Trash"), "Trash");
    EXPECT_EQ(client->find_special_folder("\\Junk"), "Junk");
    // The test stack has no folder with this flag, which must give nullopt rather than an error.
    EXPECT_EQ(client->find_special_folder("\\All"), std::nullopt);
}

TEST_P(ImapDovecot, NonAsciiAndSpecialFolderNamesRoundTrip) {
    auto client = connect_alice();
    // These names strain different rules: & starts a shift in modified UTF-7, the emoji needs a
    // surrogate pair, quotes and backslashes need escaping, / makes a child folder, and % and *
    // are LIST wildcards.
    const std::vector<std::string> names = {
        unique("Entw\xC3\xBC"
               "rfe & Co"),
        unique("\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xF0\x9F\x8E\x89"),
        unique("quote \"q\" back\\slash"),
        unique("\xE6\x97\xA5\xE6\x9C\xAC") + "/\xE5\xAD\x90",
        unique("percent % star *"),
    };
    for (const auto& name : names) {
        client->create_folder(name);
        EXPECT_TRUE(client->folder_exists(name)) << name;
        client->select_folder(name);
        client->unselect_folder();
    }
    auto listed = client->list_folders();
    for (const auto& name : names) {
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const ListEntry& e) {
            return e.name == name;
        })) << name;
    }
    EXPECT_THROW(client->select_folder(unique("does not exist")), ImapError);
    EXPECT_NO_THROW(client->noop());  // a refused command leaves the connection usable
}

TEST_P(ImapDovecot, PasswordWithSpaceQuoteAndBackslashAndAWrongOne) {
    ImapClient bob(options(GetParam()));
    EXPECT_NO_THROW(bob.login(Mailstack::bob, Mailstack::bob_password));
    EXPECT_NO_THROW(bob.select_folder("INBOX"));

    ImapClient wrong(options(GetParam()));
    EXPECT_THROW(wrong.login(Mailstack::alice, "alice-secret\" \"x"), ImapLoginError);
    ImapClient literal(options(GetParam()));
    // Sent raw, the CRLF would end the line and the server would read A1 LOGOUT as a command. The
    // login after it, on the same connection, shows that the password stayed data.
    EXPECT_THROW(literal.login(Mailstack::alice, "p\xC3\xA4ss\r\nA1 LOGOUT"), ImapLoginError);
    EXPECT_NO_THROW(literal.login(Mailstack::alice, Mailstack::alice_password));  // still in step
}

INSTANTIATE_TEST_SUITE_P(Transport, ImapDovecot, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ImplicitTls" : "Plain"; });

class ImapDovecotTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { setenv("SSL_CERT_FILE", stack().ca().c_str(), 1); }
};

TEST_F(ImapDovecotTls, SelfSignedCertificateIsRejectedWithoutTheTestCa) {
    // No such file exists, so the stack's CA is not trusted within this test.
    TrustTestCa none("/nonexistent/ca.pem");
    // Switching off the host name check must not switch off the chain check, so both rounds expect
    // the same error.
    for (bool verify_hostname : {true, false}) {
        ImapClientOptions o = options(true);
        o.verify_hostname = verify_hostname;
        try {
            ImapClient client(o);
            ADD_FAILURE() << "connected with verify_hostname=" << verify_hostname;
        } catch (const tls::TlsError& e) {
            EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos)
                << e.what();
        }
    }
}

// Start-up prepares the shared context early; a connection made under other trust settings
// must still get a context of its own.
TEST_F(ImapDovecotTls, APreparedContextServesOnlyTheTrustItWasPreparedFor) {
    const std::string ca = stack().ca();
    // The first round prepares with the CA and connects without it, which must fail; the second
    // does the reverse, which must succeed. A context reused across the change would break either
    // one.
    for (bool prepared_with_test_ca : {true, false}) {
        {
            TrustTestCa trust(prepared_with_test_ca ? ca : "/nonexistent/prepared.pem");
            tls::prepare_client_context();
        }
        {
            TrustTestCa trust(prepared_with_test_ca ? "/nonexistent/prepared.pem" : ca);
            if (prepared_with_test_ca) {
                EXPECT_THROW(ImapClient client(options(true)), tls::TlsError);
            } else {
                EXPECT_NO_THROW(ImapClient client(options(true)));
            }
        }
        // Both scopes have ended and their destructors have set the stack's CA again, so this
        // connection must work in either round.
        EXPECT_NO_THROW(ImapClient client(options(true)))
            << "prepared with the test CA: " << prepared_with_test_ca;
    }
}

TEST_F(ImapDovecotTls, HostNameCheckCanBeSwitchedOffAlone) {
    // "127.1" reaches 127.0.0.1 but is not a name in the certificate.
    ImapClientOptions o = options(true, "127.1");
    EXPECT_THROW(ImapClient client(o), tls::TlsError);
    // The chain is still verified: the same address now connects because the name was the sole
    // mismatch.
    o.verify_hostname = false;
    ImapClient client(o);
    EXPECT_NO_THROW(client.login(Mailstack::alice, Mailstack::alice_password));
    ImapClient by_name(options(true, "localhost"));  // the DNS name in the certificate
    EXPECT_NO_THROW(by_name.noop());
}

// The failure must surface as an OSError with the system's own text, as it happens before TLS or
// IMAP begins.
TEST_F(ImapDovecotTls, RefusedPortIsAnOsErrorAtOnce) {
    ImapClientOptions o = options(false);
    o.port = 1;  // nothing listens there
    try {
        ImapClient client(o);
        FAIL() << "connected";
    } catch (const OSError& e) {
        EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace orvelle::imap
