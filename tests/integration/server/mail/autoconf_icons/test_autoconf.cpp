// Autoconfiguration against a loopback HTTPS server playing the ISPDB and a loopback DNS
// server answering MX queries: which domains are asked in which order, what lands in the
// connection records, and how hostile or broken replies end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "integration/server/mail/autoconf_icons/services.hpp"
#include "orvelle/errors.hpp"
#include "orvelle/platform/dns/dns.hpp"
#include "orvelle/platform/https/https.hpp"
#include "orvelle/server/mail/autoconf.hpp"
#include "orvelle/settings/constants.hpp"

namespace mail = orvelle::mail;
using orvelle::Json;
using orvelle::testing::ispdb_document;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// Domains the ISPDB stand-in knows, by request path.
const std::map<std::string, std::string>& ispdb() {
    // Built on first use and then shared. A path that is missing here gets a 404 from the
    // fixture's handler, which is how a domain becomes unknown.
    static const std::map<std::string, std::string> documents = {
        {"/v1.1/known.test",
         ispdb_document("imap.known.test", 993, "SSL", "smtp.known.test", 587, "STARTTLS")},
        {"/v1.1/a-provider.test",
         ispdb_document("imap.a.test", 993, "SSL", "smtp.a.test", 465, "SSL")},
        {"/v1.1/b-provider.test",
         ispdb_document("imap.b.test", 993, "SSL", "smtp.b.test", 465, "SSL")},
        {"/v1.1/pop.test",
         ispdb_document("pop.pop.test", 995, "SSL", "smtp.pop.test", 25, "plain", "pop3")},
        {"/v1.1/starttls.test",
         ispdb_document("imap.st.test", 143, "STARTTLS", "smtp.st.test", 587, "STARTTLS")},
        {"/v1.1/self.test",
         ispdb_document("imap.self.test", 993, "SSL", "smtp.self.test", 465, "SSL")},
    };
    return documents;
}

Json zone() {
    // A list holds pairs of preference and host; a bare string asks the DNS server for a failure
    // instead. The entries are out of order and differ in trailing dots and letter case on
    // purpose, so the lookup has to sort and normalise them.
    return Json{
        {"two.test", Json::array({Json::array({20, "mx.b-provider.test."}),
                                  Json::array({10, "mx.a-provider.test."})})},
        {"same.test", Json::array({Json::array({5, "mx1.c-provider.test"}),
                                   Json::array({30, "mx2.c-provider.test"}),
                                   Json::array({20, "mx.d-provider.test"})})},
        {"nomx.test", Json::array()},
        {"self.test", Json::array({Json::array({10, "MX.Self.Test."})})},
        {"servfail.test", "servfail"},
        {"refused.test", "refused"},
        {"garbage.test", "garbage"},
        {"suffix.test", Json::array({Json::array({10, "com."})})},
        {"literal.test", Json::array({Json::array({10, "192.0.2.7"})})},
        {"nullmx.test", Json::array({Json::array({0, "."})})},
    };
}

// The two servers are started once for the suite, while their logs, the handler and the
// environment are set anew for each test.
class Autoconf : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Done before a lookup opens its first TLS connection, which would otherwise reject the
        // loopback server's certificate.
        orvelle::testing::trust_mailstack_ca();
        https_ = new orvelle::testing::LoopbackHttps();
        dns_ = new orvelle::testing::LoopbackDns(zone());
    }
    static void TearDownTestSuite() {
        // Deleting the servers stops the HTTPS thread and the DNS process.
        delete https_;
        delete dns_;
    }
    void SetUp() override {
        auto& env = orvelle::constants::mutable_env();
        // Saved before the two addresses are replaced, so TearDown() can give later tests the
        // original environment.
        saved_ = env;
        env.ISPDB_URL = https_->url();
        env.DNS_SERVER = dns_->address();
        https_->clear();
        dns_->clear_queries();
        // Installed again for each test, because several tests put in a handler of their own.
        https_->on_request([](const httplib::Request& req, httplib::Response& res) {
            auto it = ispdb().find(req.path);
            if (it == ispdb().end()) {
                res.status = 404;
                res.set_content("<html><body>Not found</body></html>", "text/html");
            } else {
                res.set_content(it->second, "application/xml");
            }
        });
    }
    void TearDown() override { orvelle::constants::mutable_env() = saved_; }

    // The fields that a connection record has even when nothing was found. A failed lookup must
    // return exactly these, for both IMAP and SMTP.
    static Json base(const std::string& user) {
        return Json{
            {"username", user}, {"password", "pw"}, {"ssl", true}, {"ssl_verify_hostname", true}};
    }

    static orvelle::testing::LoopbackHttps* https_;
    static orvelle::testing::LoopbackDns* dns_;
    orvelle::constants::Environment saved_;
};

orvelle::testing::LoopbackHttps* Autoconf::https_ = nullptr;
orvelle::testing::LoopbackDns* Autoconf::dns_ = nullptr;

TEST_F(Autoconf, DomainsAskedAndRecordsBuilt) {
    // An empty dns_queries list is a check in itself: DNS must not be asked when the ISPDB already
    // knows the address's own domain.
    struct Case {
        std::string name;
        std::string username;
        bool found;
        std::vector<std::string> ispdb_requests;
        std::vector<std::string> dns_queries;
        Json imap;  // expected imap_connection, keys in order
        Json smtp;
    };
    auto with = [](Json record, const Json& extra) {
        for (const auto& [k, v] : extra.items()) record[k] = v;
        return record;
    };
    const std::string user = "ann@";
    // For same.test the zone gives c-provider.test the preferences 5 and 30, and d-provider.test
    // 20. The later 30 replaces the 5, so d (20) is asked before c (30). For two.test, a (10)
    // comes before b (20), and since a is known, b is not asked at all.
    std::vector<Case> cases = {
        {"known domain: one request, no DNS",
         "ann@known.test",
         true,
         {"/v1.1/known.test"},
         {},
         with(base("ann@known.test"), {{"host", "imap.known.test"}, {"port", 993}}),
         with(base("ann@known.test"),
              {{"host", "smtp.known.test"}, {"port", 587}, {"ssl", false}, {"tls", true}})},
        {"two MX domains: lower preference first",
         "ann@two.test",
         true,
         {"/v1.1/two.test", "/v1.1/a-provider.test"},
         {"two.test"},
         with(base("ann@two.test"), {{"host", "imap.a.test"}, {"port", 993}}),
         with(base("ann@two.test"), {{"host", "smtp.a.test"}, {"port", 465}, {"tls", false}})},
        {"same domain twice: the later preference (30) counts",
         "ann@same.test",
         false,
         {"/v1.1/same.test", "/v1.1/d-provider.test", "/v1.1/c-provider.test"},
         {"same.test"},
         base("ann@same.test"),
         base("ann@same.test")},
        {"no MX records",
         "ann@nomx.test",
         false,
         {"/v1.1/nomx.test"},
         {"nomx.test"},
         base("ann@nomx.test"),
         base("ann@nomx.test")},
        {"domain that does not exist",
         "ann@nowhere.test",
         false,
         {"/v1.1/nowhere.test"},
         {"nowhere.test"},
         base("ann@nowhere.test"),
         base("ann@nowhere.test")},
        {"null MX: no mail domain",
         "ann@nullmx.test",
         false,
         {"/v1.1/nullmx.test"},
         {"nullmx.test"},
         base("ann@nullmx.test"),
         base("ann@nullmx.test")},
        {"POP3 only: found, IMAP record without host and port",
         "ann@pop.test",
         true,
         {"/v1.1/pop.test"},
         {},
         base("ann@pop.test"),
         with(base("ann@pop.test"),
              {{"host", "smtp.pop.test"}, {"port", 25}, {"ssl", false}, {"tls", false}})},
        {"STARTTLS: IMAP without ssl, SMTP with tls",
         "ann@starttls.test",
         true,
         {"/v1.1/starttls.test"},
         {},
         with(base("ann@starttls.test"), {{"ssl", false}, {"host", "imap.st.test"}, {"port", 143}}),
         with(base("ann@starttls.test"),
              {{"ssl", false}, {"host", "smtp.st.test"}, {"port", 587}, {"tls", true}})},
        {"no @: the whole text is the domain",
         "known.test",
         true,
         {"/v1.1/known.test"},
         {},
         with(base("known.test"), {{"host", "imap.known.test"}, {"port", 993}}),
         with(base("known.test"),
              {{"host", "smtp.known.test"}, {"port", 587}, {"ssl", false}, {"tls", true}})},
        {"last @ counts",
         "a@b@known.test",
         true,
         {"/v1.1/known.test"},
         {},
         with(base("a@b@known.test"), {{"host", "imap.known.test"}, {"port", 993}}),
         with(base("a@b@known.test"),
              {{"host", "smtp.known.test"}, {"port", 587}, {"ssl", false}, {"tls", true}})},
    };
    // Every case runs the full lookup against both servers, so the logs show the requests that
    // were really sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both logs are emptied per case, since the lists below are compared in full and would
        // otherwise hold the previous case's entries.
        https_->clear();
        dns_->clear_queries();
        auto [found, settings] = mail::get_autoconf_settings(c.username, "pw");
        EXPECT_EQ(found, c.found);
        // Equality of the whole list checks the order of the domains and also that the search
        // stops at the first one the ISPDB knows.
        EXPECT_EQ(https_->requests(), c.ispdb_requests);
        EXPECT_EQ(dns_->queries(), c.dns_queries);
        // dump() compares key order too
        EXPECT_EQ(settings["imap_connection"].dump(), c.imap.dump());
        EXPECT_EQ(settings["smtp_connection"].dump(), c.smtp.dump());
        // Guards against further keys beside the two records, which the comparisons above would
        // not notice.
        EXPECT_EQ(settings.size(), 2u);
    }
}

TEST_F(Autoconf, MxDomainEqualToTheAddressDomainIsAskedAgain) {
    https_->on_request([](const httplib::Request& req, httplib::Response& res) {
        // Unknown the first time, known the second.
        static int calls = 0;
        // The path is tested first, so the counter moves only for this domain. Request 1 gets a
        // 404, the MX record MX.Self.Test. leads back to self.test, and request 2 gets the
        // document.
        if (req.path == "/v1.1/self.test" && ++calls == 2) {
            res.set_content(ispdb().at("/v1.1/self.test"), "application/xml");
        } else {
            res.status = 404;
        }
    });
    auto [found, settings] = mail::get_autoconf_settings("ann@self.test", "pw");
    EXPECT_TRUE(found);
    // Two equal requests are expected: an MX domain is asked even if it was already tried as the
    // address's own domain.
    EXPECT_THAT(https_->requests(), ElementsAre("/v1.1/self.test", "/v1.1/self.test"));
    EXPECT_EQ(settings["imap_connection"]["host"], "imap.self.test");
}

TEST_F(Autoconf, MxDomainsAreRegistrableLowerCaseWithoutDot) {
    // The zone lists mx.b-provider.test. (20) first, yet a-provider.test (10) has to come out
    // first, with the host label and the final dot gone.
    EXPECT_THAT(mail::get_mx_record_domain("two.test"),
                ElementsAre("a-provider.test", "b-provider.test"));
    // The record reads MX.Self.Test., so this also covers the change to lower case.
    EXPECT_THAT(mail::get_mx_record_domain("self.test"), ElementsAre("self.test"));
    // A domain without MX records gives an empty list and no error, unlike the DNS failures tested
    // further down.
    EXPECT_THAT(mail::get_mx_record_domain("nomx.test"), ElementsAre());
}

TEST_F(Autoconf, FailuresEndTheWholeLookup) {
    // An empty body makes the ISPDB answer 404, which sends the lookup on to DNS. The DNS and
    // public suffix cases rely on that.
    struct Case {
        std::string name;
        std::string username;
        std::string body;     // ISPDB reply for every request (status 200), "" for 404
        std::string kind;     // error kind expected
        std::string message;  // part of its text
    };
    // A complete, valid document. The damaged variants change one place in it, so the error can be
    // put down to that place.
    const std::string doc = ispdb_document("imap.x.test", 993, "SSL", "smtp.x.test", 465, "SSL");
    // Changes the first match only. The incoming server comes first, so removing the SSL
    // socketType hits the IMAP entry. If the text is not found, replace() throws, so a case cannot
    // run on an undamaged document by mistake.
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    // The entity case cuts the document at its root element, so that the DOCTYPE stands between
    // the XML declaration and the root as the syntax demands. The hostname is removed from the
    // SMTP server and the port from the IMAP one, so both kinds of entry are checked. 99999999999
    // consists of digits alone but does not fit 32 bits.
    std::vector<Case> cases = {
        {"not XML", "a@x.test", "this is not XML at all", "ValueError", "not well-formed XML"},
        {"an HTML page", "a@x.test",
         "<!DOCTYPE html><html><head><meta charset=utf-8><title>x</title></head></html>",
         "ValueError", "ISPDB reply for x.test"},
        {"well-formed HTML without emailProvider", "a@x.test",
         "<html><body><p>moved</p></body></html>", "ValueError", "no emailProvider"},
        {"entity declarations", "a@x.test",
         "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
             doc.substr(doc.find("<clientConfig")),
         "ValueError", "document type"},
        {"missing port", "a@x.test", replace(doc, "<port>993</port>", ""), "ValueError",
         "without port"},
        {"port not a number", "a@x.test", replace(doc, "<port>993</port>", "<port>99x</port>"),
         "ValueError", "Invalid port"},
        {"port out of range", "a@x.test",
         replace(doc, "<port>993</port>", "<port>99999999999</port>"), "ValueError",
         "Invalid port"},
        {"missing socketType", "a@x.test", replace(doc, "<socketType>SSL</socketType>", ""),
         "ValueError", "without socketType"},
        {"missing hostname", "a@x.test", replace(doc, "<hostname>smtp.x.test</hostname>", ""),
         "ValueError", "without hostname"},
        {"DNS server failure", "a@servfail.test", "", "DnsError", "servfail.test"},
        {"DNS refusal", "a@refused.test", "", "DnsError", "refused.test"},
        {"DNS answer that does not parse", "a@garbage.test", "", "DnsError", "garbage.test"},
        {"MX host that is a public suffix", "a@suffix.test", "", "PublicSuffixError", "com"},
        {"MX host that is an IP literal", "a@literal.test", "", "PublicSuffixError", "192.0.2.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler takes its own copy, because the server keeps it after this iteration, and
        // even after the test, until another is set.
        std::string body = c.body;
        https_->on_request([body](const httplib::Request&, httplib::Response& res) {
            if (body.empty()) {
                res.status = 404;
            } else {
                res.set_content(body, "application/xml");
            }
        });
        // The common base class is caught and the kind compared as text, so one table can cover
        // several error types. An exception from outside that hierarchy is not caught and fails
        // the test.
        try {
            mail::get_autoconf_settings(c.username, "pw");
            ADD_FAILURE() << "no error";
        } catch (const orvelle::Error& error) {
            EXPECT_EQ(std::string(error.kind()), c.kind) << error.what();
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
}

TEST_F(Autoconf, LaterServersOfOtherTypesAreIgnored) {
    // The POP3 server comes first and has to be passed over. The second IMAP entry has neither
    // port nor socketType, and the one in the second emailProvider is empty: reading either would
    // raise an error, so success shows that they were left alone.
    std::string xml =
        "<clientConfig><emailProvider>"
        "<incomingServer "
        "type=\"pop3\"><hostname>pop</hostname><port>995</port><socketType>SSL</socketType></"
        "incomingServer>"
        "<incomingServer type=\"imap\"><hostname> imap.first </hostname><port> 993 "
        "</port><socketType>SSL</socketType></incomingServer>"
        "<incomingServer type=\"imap\"><hostname>imap.second</hostname></incomingServer>"
        "<outgoingServer "
        "type=\"smtp\"><hostname>smtp</hostname><port>25</port><socketType>plain</socketType></"
        "outgoingServer>"
        "</emailProvider><emailProvider><incomingServer "
        "type=\"imap\"/></emailProvider></clientConfig>";
    // Parses the text directly; neither loopback server is involved.
    auto parts = mail::parse_ispdb_document(xml, "x.test");
    // Spaces around the port are accepted and give the number 993, whereas those around the host
    // name are kept as they stand.
    EXPECT_EQ(parts.imap.dump(), R"({"host":" imap.first ","port":993,"ssl":true})");
    EXPECT_EQ(parts.smtp.dump(), R"({"host":"smtp","port":25,"ssl":false,"tls":false})");
}

TEST_F(Autoconf, IspdbRequestsStayOnTheServiceAndItsPath) {
    // A domain taken from what the user typed cannot add path segments, a query or a host.
    try {
        // The outcome does not matter here, only the request that went out, hence the catch-all
        // around the call.
        mail::get_ispdb_confg("../x?y#z");
    } catch (...) {
    }
    // The log holds the target as sent. The slash, question mark and hash arrive as %2F, %3F and
    // %23, so the text stays one path segment. Unescaped, "?y" would have become a query and "#z"
    // would not have been sent at all.
    EXPECT_THAT(https_->requests(), ElementsAre("/v1.1/..%2Fx%3Fy%23z"));
}

// ---- the platform pieces under them --------------------------------------------------

TEST_F(Autoconf, HttpsRefusesRedirectsOffHttpsHugeBodiesAndStalls) {
    namespace https = orvelle::https;
    // Each path plays one behaviour of a server; other paths answer 500.
    https_->on_request([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/to-http") {
            // The redirect leaves HTTPS for plain HTTP, which the client has to refuse, while the
            // one below stays on the same HTTPS server and is followed.
            res.set_redirect("http://127.0.0.1:1/x");
        } else if (req.path == "/to-https") {
            res.set_redirect("/final");
        } else if (req.path == "/final") {
            res.set_content("done", "text/plain; charset=x");
        } else if (req.path == "/huge") {
            // 2,097,152 bytes, more than the client accepts by default; the table expects the
            // error text to say so.
            res.set_content(std::string(2 * 1024 * 1024, 'x'), "image/png");
        } else if (req.path == "/stall") {
            // Three times the 500 ms that the failing requests allow, so the client gives up well
            // before the reply.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.set_content("late", "text/plain");
        } else if (req.path == "/loop") {
            // Redirects to itself without end, so the client needs a limit on the number of
            // redirects it follows.
            res.set_redirect("/loop");
        } else {
            res.status = 500;
        }
    });
    // The body and type must be those of /final, the end of the redirect. The content type is
    // passed on whole, with its charset parameter.
    auto ok = https::get(https_->url() + "/to-https");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "done");
    EXPECT_EQ(ok.content_type, "text/plain; charset=x");
    // A reply with an error status is still a reply: the caller gets the 500 back, and HttpsError
    // is left for requests that did not complete.
    EXPECT_EQ(https::get(https_->url() + "/other").status, 500);

    https::Options quick;
    // Shortens the stall case and bounds the others.
    quick.timeout = std::chrono::milliseconds(500);
    struct Case {
        std::string url;
        std::string message;
    };
    // The last two addresses go beyond the handler: a plain http URL has to be refused when it is
    // given directly, not just as the target of a redirect, and a port where no server is expected
    // has to end as the same HttpsError.
    for (const auto& c : std::vector<Case>{
             {https_->url() + "/to-http", "failed"},
             {https_->url() + "/huge", "larger than"},
             {https_->url() + "/stall", "failed"},
             {https_->url() + "/loop", "failed"},
             {"http://127.0.0.1:" + std::to_string(https_->port()) + "/final", "failed"},
             {"https://127.0.0.1:1/", "failed"}}) {
        SCOPED_TRACE(c.url);
        try {
            https::get(c.url, quick);
            ADD_FAILURE() << "no error";
        } catch (const https::HttpsError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
}

TEST_F(Autoconf, DnsTimeOutIsAnError) {
    // Replaces the zone of the running server, so for this test slow.test is its only name.
    dns_->set_zone(Json{{"slow.test", "timeout"}});
    orvelle::dns::ResolverOptions options;
    options.server = dns_->address();
    // One attempt of one second keeps the wait short, as the query is meant to run out of time.
    options.timeout = std::chrono::seconds(1);
    options.attempts = 1;
    EXPECT_THROW(orvelle::dns::query_mx("slow.test", options), orvelle::dns::DnsError);
    // The DNS server is shared by the suite, so the usual zone has to be back before another test
    // asks it.
    dns_->set_zone(zone());
}

TEST(RegistrableDomain, FromThePublicSuffixList) {
    struct Case {
        std::string host;
        std::string domain;  // "" for PublicSuffixError
    };
    // For mx.example.co.uk the public suffix is co.uk, and one label more gives example.co.uk. The
    // bare suffix co.uk has no such label left and is an error, as are a single-label name, the
    // IPv4 and IPv6 literals and the empty string. The mixed-case entry with its final dot must
    // come out in lower case and without the dot.
    for (const auto& c : std::vector<Case>{{"mx.example.co.uk", "example.co.uk"},
                                           {"ASPMX.L.Example.COM.", "example.com"},
                                           {"example.org", "example.org"},
                                           {"co.uk", ""},
                                           {"localhost", ""},
                                           {"127.0.0.1", ""},
                                           {"::1", ""},
                                           {"", ""}}) {
        SCOPED_TRACE(c.host);
        // An empty expected domain stands for the exception, so the two outcomes share one table.
        if (c.domain.empty()) {
            EXPECT_THROW(orvelle::dns::registrable_domain(c.host), orvelle::dns::PublicSuffixError);
        } else {
            EXPECT_EQ(orvelle::dns::registrable_domain(c.host), c.domain);
        }
    }
}

}  // namespace
