// Account setup through the HTTP frame against the test stack's Dovecot and SMTP server,
// with a loopback HTTPS server playing the ISPDB: missing settings refused before any
// connection, logins over implicit TLS and STARTTLS, which side failed, folder discovery.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "integration/server/mail/autoconf_icons/services.hpp"
#include "integration/server/views/accounts_api/api_support.hpp"
#include "mailstack/mailstack_env.hpp"
#include "orvelle/server/mail/connection_mocks.hpp"
#include "orvelle/server/views/accounts_api.hpp"
#include "support/log_capture.hpp"

namespace mail = orvelle::mail;
using orvelle::Json;
using orvelle::testing::ispdb_document;
using orvelle::testing::Mailstack;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using orvelle::testing::Answer;

// A loopback port that listens but is never served: tells whether anything connected.
class Tripwire {
  public:
    // Binding with port 0 makes the kernel choose a free port, which `getsockname` reads back.
    // Once the socket listens, the kernel completes handshakes by itself, so a client's connect
    // succeeds and waits in the queue until `touched` looks.
    Tripwire() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Tripwire() { ::close(fd_); }
    int port() const { return port_; }
    // The socket is non-blocking, so an empty queue makes `accept` fail at once instead of hanging
    // the test. A true answer takes one connection out of the queue, so this is a check that
    // changes what the next one sees.
    bool touched() const {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return false;
        ::close(client);
        return true;
    }

  private:
    int fd_;
    int port_;
};

// The ISPDB and DNS servers are built once and shared by the suite, while the app, the environment
// and the routes are new for each test. A request for a new account goes from `post` through the
// app to the loopback ISPDB for its settings, then to the stack or to fake clients for the logins
// and folders.
class AccountsApi : public orvelle::testing::ApiTest {
  protected:
    static void SetUpTestSuite() {
        orvelle::testing::trust_mailstack_ca();
        ispdb_ = new orvelle::testing::LoopbackHttps();
        dns_ = new orvelle::testing::LoopbackDns(Json::object());  // every name: NXDOMAIN
    }
    static void TearDownTestSuite() {
        delete ispdb_;
        delete dns_;
    }
    // The base `SetUp` has to run first: it creates `app_` and saves the environment, so the two
    // addresses set below are undone by its `TearDown`.
    void SetUp() override {
        ApiTest::SetUp();
        stack_ = Mailstack::load();
        auto& env = orvelle::constants::mutable_env();
        env.ISPDB_URL = ispdb_->url();
        env.DNS_SERVER = dns_->address();
        orvelle::views::register_accounts_routes(*app_);
        // The ISPDB knows example.test: the stack over implicit TLS.
        std::string doc = ispdb_document("127.0.0.1", stack_.imaps_port(), "SSL", "127.0.0.1",
                                         stack_.smtps_port(), "SSL");
        // Installed again for each test because some tests replace the handler on the shared
        // server. The document is captured by value, as the handler is still called after `SetUp`
        // has returned.
        ispdb_->on_request([doc](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/v1.1/example.test") {
                res.set_content(doc, "application/xml");
            } else {
                res.status = 404;
            }
        });
    }

    // Gives a complete record that the test route accepts; tests erase or overwrite single keys to
    // make the faulty ones.
    Json imap(int port, bool ssl, const std::string& password = Mailstack::alice_password) {
        return Json{{"username", Mailstack::alice},
                    {"password", password},
                    {"host", "127.0.0.1"},
                    {"port", port},
                    {"ssl", ssl},
                    {"ssl_verify_hostname", true}};
    }
    // An SMTP record is the IMAP record plus `tls`, which here selects STARTTLS on a connection
    // that starts in plain text (`ssl` false).
    Json smtp(int port, bool ssl, bool tls,
              const std::string& password = Mailstack::alice_password) {
        Json record = imap(port, ssl, password);
        record["tls"] = tls;
        return record;
    }
    Answer test_route(const Json& imap_record, const Json& smtp_record) {
        return post("/api/settings/account/test",
                    Json{{"imap_connection", imap_record}, {"smtp_connection", smtp_record}});
    }

    static orvelle::testing::LoopbackHttps* ispdb_;
    static orvelle::testing::LoopbackDns* dns_;
    Mailstack stack_;
};

orvelle::testing::LoopbackHttps* AccountsApi::ispdb_ = nullptr;
orvelle::testing::LoopbackDns* AccountsApi::dns_ = nullptr;

// The cases fall into three groups: settings refused without connecting, logins that succeed, and
// logins that fail on one side. A tripwire port stands wherever the route must not connect, so a
// wrong order of steps shows up as a touched wire.
TEST_F(AccountsApi, TestRouteAnswersAsTheSettingsDeserve) {
    Tripwire imap_wire, smtp_wire;
    struct Case {
        std::string name;
        Json imap;
        Json smtp;
        int status;
        std::string body;  // the whole reply, or "" to check only the start
        std::string message_part;
    };
    // Leaving the port out and setting it to 0 are separate cases, and both must be reported as
    // the same missing setting.
    Json no_port = imap(imap_wire.port(), true);
    no_port.erase("port");
    Json empty_user = smtp(smtp_wire.port(), true, false);
    empty_user["username"] = "";
    // The row with the empty SMTP user has a complete IMAP record pointing at a tripwire: the SMTP
    // settings must be checked before IMAP is connected. In the row with the wrong IMAP password
    // the SMTP side is the tripwire, since the first failed login ends the test.
    std::vector<Case> cases = {
        {"IMAP port 0", imap(0, true), smtp(smtp_wire.port(), true, false), 400,
         R"({"connected":false,"error_type":"imap","error_message":"Missing imap setting: port"})",
         ""},
        {"IMAP port missing", no_port, smtp(smtp_wire.port(), true, false), 400,
         R"({"connected":false,"error_type":"imap","error_message":"Missing imap setting: port"})",
         ""},
        {"SMTP user empty, IMAP complete", imap(imap_wire.port(), true), empty_user, 400,
         R"({"connected":false,"error_type":"smtp","error_message":"Missing smtp setting: username"})",
         ""},
        {"implicit TLS on both", imap(stack_.imaps_port(), true),
         smtp(stack_.smtps_port(), true, false), 200, R"({"connected":true})", ""},
        {"plain IMAP, SMTP with STARTTLS", imap(stack_.imap_port(), false),
         smtp(stack_.smtp_port(), false, true), 200, R"({"connected":true})", ""},
        {"wrong IMAP password: SMTP never tried", imap(stack_.imaps_port(), true, "wrong"),
         smtp(smtp_wire.port(), true, false), 400, "", "uthentication failed"},
        {"wrong SMTP password", imap(stack_.imaps_port(), true),
         smtp(stack_.smtps_port(), true, false, "wrong"), 400, "", "535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created inside the loop, so each case is judged by its own log lines only.
        orvelle::testkit::LogCapture log;
        Answer answer = test_route(c.imap, c.smtp);
        EXPECT_EQ(answer.status, c.status) << answer.raw;
        if (!c.body.empty()) {
            EXPECT_EQ(answer.raw, c.body);
        } else {
            EXPECT_EQ(answer.body["connected"], false);
            // The expected side is read from the case's name: only "wrong SMTP password" contains
            // "SMTP password". Renaming a case can therefore change what is expected of it.
            EXPECT_EQ(answer.body["error_type"],
                      c.name.find("SMTP password") != std::string::npos ? "smtp" : "imap");
            // The IMAP part leaves out the first letter so that either capitalisation matches. For
            // SMTP, 535 is the reply code for refused credentials.
            EXPECT_THAT(answer.body["error_message"].get<std::string>(), HasSubstr(c.message_part));
            std::string side = answer.body["error_type"] == "imap" ? "IMAP" : "SMTP";
            EXPECT_THAT(log.text(), HasSubstr(side + " connection exception traceback: "));
        }
        // Checked after each case and not once at the end, so a stray connection is reported under
        // the case that made it.
        EXPECT_FALSE(imap_wire.touched());
        EXPECT_FALSE(smtp_wire.touched());
        // Passwords stay out of the log, failed logins included.
        EXPECT_THAT(log.text(), Not(HasSubstr(Mailstack::alice_password)));
    }
}

// Valid JSON of the wrong shape comes back as status 500 with the name of the error type, while
// text that isn't JSON is a 400. Every record points at the same tripwire, so one check after the
// loop covers both sides of all cases.
TEST_F(AccountsApi, MalformedBodiesFailBeforeAnyConnection) {
    Tripwire wire;
    Json imap_tls = imap(wire.port(), true);
    // The value is false on purpose: the mere presence of the key in an IMAP record is refused,
    // whatever it holds.
    imap_tls["tls"] = false;
    Json port_text = imap(wire.port(), true);
    // The digits would convert to a valid port, but the route doesn't convert text.
    port_text["port"] = "993";
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string error_name;
    };
    std::vector<Case> cases = {
        {"tls in imap_connection",
         Json{{"imap_connection", imap_tls}, {"smtp_connection", smtp(wire.port(), true, false)}}
             .dump(),
         500, "TypeError"},
        {"port as text",
         Json{{"imap_connection", port_text}, {"smtp_connection", smtp(wire.port(), true, false)}}
             .dump(),
         500, "TypeError"},
        {"no smtp_connection", Json{{"imap_connection", imap(wire.port(), true)}}.dump(), 500,
         "KeyError"},
        {"not an object", "[1, 2]", 500, "TypeError"},
        {"not JSON", "{", 400, "Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer = call("POST", "/api/settings/account/test", c.body);
        EXPECT_EQ(answer.status, c.status) << answer.raw;
        EXPECT_EQ(answer.body["error_name"], c.error_name);
    }
    Answer no_password =
        post("/api/settings/account/new", Json{{"username", "alice@example.test"}});
    EXPECT_EQ(no_password.status, 500);
    EXPECT_EQ(no_password.body["error_name"], "KeyError");
    EXPECT_FALSE(wire.touched());
    // The path exists, but only for another method, hence 405 and not 404.
    EXPECT_EQ(call("GET", "/api/settings/account/test").status, 405);
    // The body lacks both connections, which would be a KeyError with a token. The 401 shows that
    // the token is checked before the route looks at the body.
    EXPECT_EQ(call("POST", "/api/settings/account/test", "{}", false).status, 401);
}

TEST_F(AccountsApi, PasswordMigratedFromAnOlderSettingsFileIsFound) {
    // Passwords used to be written into the settings file; reading it moves them into the
    // secret store, where the test route's connections look them up.
    Json old_account = {{"name", "Old"},
                        {"imap_connection", imap(stack_.imaps_port(), true)},
                        {"smtp_connection", smtp(stack_.smtps_port(), true, false)},
                        {"folders", Json::object()}};
    // A port as text is accepted from the settings file, although the test route itself refuses it
    // in a request.
    old_account["imap_connection"]["port"] =
        std::to_string(stack_.imaps_port());  // old files wrote text
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the settings are read on the next.
    std::ofstream(dir_ / "settings.json") << Json{{"accounts", Json::array({old_account})}}.dump();
    // The result is dropped because the call is made for its side effect, moving both passwords
    // out of the file.
    orvelle::settings::get_settings();

    Json imap_record = imap(stack_.imaps_port(), true);
    Json smtp_record = smtp(stack_.smtps_port(), true, false);
    // With the passwords removed from the request, the logins can succeed only with what the
    // migration stored.
    imap_record.erase("password");
    smtp_record.erase("password");
    Answer answer = test_route(imap_record, smtp_record);
    EXPECT_EQ(answer.raw, R"({"connected":true})");

    // Without any stored password both sides say so.
    keyring_->entries.clear();
    // Both passwords are gone now, but the reply names IMAP, the side that is tried first. The
    // message also differs from "Missing imap setting", because a password left out of the request
    // may still come from the store.
    answer = test_route(imap_record, smtp_record);
    EXPECT_EQ(
        answer.raw,
        R"({"connected":false,"error_type":"imap","error_message":"Missing IMAP password! Please re-enter your password in settings."})");
}

// Runs the whole setup with nothing typed but address and password: the ISPDB supplies hosts and
// ports, both logins use the same password, and the folders come from the real server.
TEST_F(AccountsApi, NewAccountFromAddressAndPassword) {
    Answer answer =
        post("/api/settings/account/new",
             Json{{"username", Mailstack::alice}, {"password", Mailstack::alice_password}});
    ASSERT_EQ(answer.status, 200) << answer.raw;
    // The reply is compared as text at the end, and `Json` keeps keys in insertion order. The keys
    // here must therefore be added in the order the route writes them: the port after the host,
    // and `tls` last for SMTP.
    Json connection = {{"username", Mailstack::alice},
                       {"password", Mailstack::alice_password},
                       {"ssl", true},
                       {"ssl_verify_hostname", true},
                       {"host", "127.0.0.1"}};
    Json imap_expected = connection, smtp_expected = connection;
    imap_expected["port"] = stack_.imaps_port();
    smtp_expected["port"] = stack_.smtps_port();
    smtp_expected["tls"] = false;
    Json expected = {{"connected", true},
                     {"settings",
                      {{"imap_connection", imap_expected},
                       {"smtp_connection", smtp_expected},
                       // Dovecot announces special use: found in the asked order, then the inbox.
                       {"folders",
                        {{"sent", "Sent"},
                         {"drafts", "Drafts"},
                         {"archive", "Archive"},
                         {"trash", "Trash"},
                         {"spam", "Junk"},
                         {"inbox", "INBOX"}}}}}};
    EXPECT_EQ(answer.raw, expected.dump());
}

// A failure still returns the settings gathered so far. With a wrong password the host is already
// known, so the record contains it; for an unknown domain only the values that need no look-up
// remain.
TEST_F(AccountsApi, NewAccountFailures) {
    struct Case {
        std::string name;
        std::string username;
        std::string password;
        int status;
        // Held as `Json` and not as a string because the value is null when the failure belongs to
        // neither side.
        Json error_name;
        std::string message_part;
        bool host_found;
    };
    // For nowhere.test the ISPDB handler answers 404 and the DNS server knows no name, so every
    // look-up ends without a host.
    std::vector<Case> cases = {
        {"wrong password", Mailstack::alice, "wrong", 400, "imap", "uthentication failed", true},
        {"domain nobody knows", "ann@nowhere.test", "pw", 400, nullptr, "Could not autoconfigure",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer = post("/api/settings/account/new",
                             Json{{"username", c.username}, {"password", c.password}});
        EXPECT_EQ(answer.status, c.status) << answer.raw;
        // Keys in the documented order, settings without folders.
        std::vector<std::string> keys;
        for (const auto& [k, v] : answer.body.items()) keys.push_back(k);
        EXPECT_THAT(keys,
                    ::testing::ElementsAre("connected", "settings", "error_name", "error_message"));
        EXPECT_EQ(answer.body["connected"], false);
        EXPECT_EQ(answer.body["error_name"], c.error_name);
        EXPECT_THAT(answer.body["error_message"].get<std::string>(), HasSubstr(c.message_part));
        EXPECT_FALSE(answer.body["settings"].contains("folders"));
        EXPECT_EQ(answer.body["settings"]["imap_connection"].contains("host"), c.host_found);
        if (!c.host_found) {
            // No host, port or `tls` key may appear, not even with an empty value, and the IMAP
            // and SMTP records must be identical.
            Json bare = {{"username", c.username},
                         {"password", c.password},
                         {"ssl", true},
                         {"ssl_verify_hostname", true}};
            EXPECT_EQ(answer.body["settings"]["imap_connection"].dump(), bare.dump());
            EXPECT_EQ(answer.body["settings"]["smtp_connection"].dump(), bare.dump());
        }
    }
    // A broken ISPDB reply is an unexpected error of the route.
    ispdb_->on_request([](const httplib::Request&, httplib::Response& res) {
        res.set_content("<oops", "text/xml");
    });
    // The password doesn't matter here: the request ends at the unreadable XML, before any login.
    Answer broken =
        post("/api/settings/account/new", Json{{"username", Mailstack::alice}, {"password", "x"}});
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body["error_name"], "ValueError");
}

// A server shaped like Gmail: no \Archive but an \All folder, the inbox listed as "Inbox".
class GmailLikeClient : public mail::FakeIMAPClient {
  public:
    using FakeIMAPClient::FakeIMAPClient;
    // An attribute missing from the table gives `nullopt`. `\Archive` is missing on purpose, so
    // discovery has to fall back to `\All` for the archive folder.
    std::optional<std::string> find_special_folder(const std::string& attribute) override {
        static const std::map<std::string, std::string> special = {{"\\Sent", "[Gmail]/Sent Mail"},
                                                                   {"\\Drafts", "[Gmail]/Drafts"},
                                                                   {"\\All", "[Gmail]/All Mail"},
                                                                   {"\\Trash", "[Gmail]/Bin"},
                                                                   {"\\Junk", "[Gmail]/Spam"}};
        auto it = special.find(attribute);
        if (it == special.end()) return std::nullopt;
        return it->second;
    }
    // "Inbox" and "inbox" both match the inbox name when case is ignored, and the test expects the
    // first one listed. "INBOX.old" merely begins with that name and must not be chosen.
    std::vector<orvelle::imap::ListEntry> list_folders() override {
        return {{{"\\HasNoChildren"}, "/", "Inbox"},
                {{"\\HasNoChildren"}, "/", "INBOX.old"},
                {{}, "/", "inbox"}};
    }
};

// Fake clients replace the network, so the host names from the ISPDB document can be real ones
// without being contacted. The base `TearDown` resets the factories set here.
TEST_F(AccountsApi, DiscoveryOnAGmailLikeServer) {
    mail::set_imap_client_factory([](const mail::AccountImapOptions& options) {
        return std::make_unique<GmailLikeClient>(options);
    });
    auto quiet_smtp = [](const mail::AccountSmtpOptions&) {
        return std::make_unique<mail::FakeSmtpClient>();
    };
    // Both SMTP factories get the same fake, so the test doesn't depend on which kind of
    // connection the settings select.
    mail::set_smtp_ssl_client_factory(quiet_smtp);
    mail::set_smtp_client_factory(quiet_smtp);

    struct Case {
        std::string imap_host;
        Json folders;
    };
    // The order matters because the dumps are compared. Here `archive` comes after `spam`, not
    // after `drafts` as on Dovecot: the direct look-up finds nothing and the fallback adds the
    // folder later.
    Json gmail_folders = {{"sent", "[Gmail]/Sent Mail"},   {"drafts", "[Gmail]/Drafts"},
                          {"trash", "[Gmail]/Bin"},        {"spam", "[Gmail]/Spam"},
                          {"archive", "[Gmail]/All Mail"}, {"inbox", "Inbox"}};
    Json with_copy = gmail_folders;
    with_copy["copy_on_move"] = true;
    // `copy_on_move` is set only when the host is exactly "imap.gmail.com". A longer name that
    // starts the same way and an upper-case spelling both go without it, so a prefix match or a
    // comparison that ignores case would fail here.
    for (const auto& c : std::vector<Case>{{"imap.gmail.com", with_copy},
                                           {"imap.gmail.com.example.test", gmail_folders},
                                           {"IMAP.GMAIL.COM", gmail_folders}}) {
        SCOPED_TRACE(c.imap_host);
        std::string doc = ispdb_document(c.imap_host, 993, "SSL", "smtp.gmail.com", 465, "SSL");
        ispdb_->on_request([doc](const httplib::Request&, httplib::Response& res) {
            res.set_content(doc, "text/xml");
        });
        Answer answer = post("/api/settings/account/new",
                             Json{{"username", "ann@gmail.test"}, {"password", "pw"}});
        ASSERT_EQ(answer.status, 200) << answer.raw;
        EXPECT_EQ(answer.body["settings"]["folders"].dump(), c.folders.dump());
    }
}

// The same fake connections pass the plain connection test but fail once folders have to be
// discovered, and that failure is reported as an IMAP one.
TEST_F(AccountsApi, FakeModeTestsPassButDiscoveryFailsAsImap) {
    mail::bootstrap_fake_connections();
    Answer typed = test_route(imap(993, true), smtp(465, true, false));
    EXPECT_EQ(typed.raw, R"({"connected":true})");

    // The ISPDB must know this domain. Otherwise the reply would also be a 400, but with a null
    // `error_name`, from autoconfiguration and not from discovery.
    std::string doc = ispdb_document("imap.fake.test", 993, "SSL", "smtp.fake.test", 465, "SSL");
    ispdb_->on_request([doc](const httplib::Request&, httplib::Response& res) {
        res.set_content(doc, "text/xml");
    });
    Answer fresh =
        post("/api/settings/account/new", Json{{"username", "ann@fake.test"}, {"password", "pw"}});
    EXPECT_EQ(fresh.status, 400);
    EXPECT_EQ(fresh.body["error_name"], "imap");
}

}  // namespace
