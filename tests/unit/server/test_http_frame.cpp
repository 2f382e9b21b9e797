/*
 * Checks how the HTTP layer turns handler results, thrown errors and raw requests into replies.
 * The first tests call the encoder, error_reply and the field readers directly, without an App.
 * The FrameTest cases build a fresh App with a handful of small routes and pass hand-made httplib
 * requests straight to App::handle, so no socket is involved. The environment's session token and
 * port are set before each App is built, and the requests must agree with them. Several expected
 * statuses also fix the order of the checks: token and origin are judged before the route or
 * method is found wanting.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/server/request_data.hpp"
#include "orvelle/settings/constants.hpp"

using namespace orvelle;
using namespace orvelle::server;

namespace {

// The OSError base supplies the message and AccountCarrier the account, which error_reply appends
// as "(account=...)". The overridden kind() is what the reply shows as error_name, and the table
// below expects status 503.
class AccountBoundError : public OSError, public AccountCarrier {
  public:
    explicit AccountBoundError(const std::string& m) : OSError(m) {}
    const char* kind() const noexcept override { return "ImapConnectionError"; }
    std::string account_text() const override { return "Account(Work)"; }
};

// The same pairing over ValueError. With this base and kind the reply is a 400 and carries no
// traceback, since the user can correct the settings.
class MissingPassword : public ValueError, public AccountCarrier {
  public:
    explicit MissingPassword(const std::string& m) : ValueError(m) {}
    const char* kind() const noexcept override { return "ConnectionSettingsError"; }
    std::string account_text() const override { return "Account(Work)"; }
};

Json parse(const Reply& r) {
    return Json::parse(r.body);
}

}  // namespace

// The bytes ff and fe cannot occur in UTF-8 and are dropped, while c3 a9 is a valid two-byte
// character and stays. Keys come out in insertion order: sorting would put "123" first.
TEST(JsonEncoder, KeepsOrderDropsInvalidUtf8) {
    Json value = Json::object();
    value["zeta"] = 1;
    value["alpha"] = std::string("ok\xff\xfe-text\xc3\xa9");
    value["123"] = "uid key";
    EXPECT_EQ(JsonEncoder::encode(value),
              "{\"zeta\":1,\"alpha\":\"ok-text\xc3\xa9\",\"123\":\"uid key\"}");
}

// An HTML parser ends a script element at the first closing tag, even inside a JSON string. The
// three characters must therefore be absent from the text, yet parsing it must give back the same
// value.
TEST(JsonEncoder, ScriptEmbeddingCannotCloseTheElement) {
    Json value = {{"name", "</script><script>alert(1)</script>"}, {"amp", "a&b"}};
    std::string text = json_for_script(value);
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_EQ(text.find('>'), std::string::npos);
    EXPECT_EQ(text.find('&'), std::string::npos);
    EXPECT_EQ(Json::parse(text), value);
}

TEST(ErrorBody, PrecedenceTable) {
    log::reset_for_tests(log::Level::CRITICAL, {});
    struct Row {
        std::string label;
        // A callable rather than a finished Reply, so that each reply is made inside the loop,
        // under the trace label of its own row.
        std::function<Reply()> make;
        int status;
        std::string name;
        std::string message;
        bool traceback;
    } rows[] = {
        {"400", [] { return error_reply(HttpError(400, "missing data: uid")); }, 400, "Bad Request",
         "missing data: uid", false},
        {"401", [] { return error_reply(HttpError(401, "Invalid session token provided!")); }, 401,
         "Unauthorized", "Invalid session token provided!", false},
        {"404", [] { return error_reply(HttpError(404, "This file does not exist!")); }, 404,
         "Not Found", "This file does not exist!", false},
        {"405", [] { return error_reply(HttpError(405, "nope")); }, 405, "Method Not Allowed",
         "nope", false},
        {"settings", [] { return error_reply(MissingPassword("Missing IMAP password!")); }, 400,
         "ConnectionSettingsError", "Missing IMAP password! (account=Account(Work))", false},
        {"imap", [] { return error_reply(AccountBoundError("timed out")); }, 503,
         "ImapConnectionError", "timed out (account=Account(Work))", false},
        {"http 500", [] { return error_reply(HttpError(500, "Could not open link!")); }, 500,
         "HttpError", "500 Internal Server Error: Could not open link!", true},
        {"other", [] { return error_reply(KeyError("name")); }, 500, "KeyError", "name", true},
        {"std", [] { return error_reply(std::runtime_error("raw")); }, 500, "runtime_error", "raw",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Reply reply = row.make();
        Json body = parse(reply);
        EXPECT_EQ(reply.status, row.status);
        // Collecting the keys into a vector checks their order as well as their presence. The
        // traceback comes last, and only in the three rows with an unexpected failure or an
        // explicit 500.
        std::vector<std::string> keys;
        for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
        std::vector<std::string> want{"status_code", "error_name", "error_message"};
        if (row.traceback) want.push_back("traceback");
        EXPECT_EQ(keys, want);
        EXPECT_EQ(body["status_code"], row.status);
        EXPECT_EQ(body["error_name"], row.name);
        EXPECT_EQ(body["error_message"], row.message);
        if (row.traceback) {
            // The traceback must mention the error's name and start with visible text: the second
            // check holds only if the first character that is neither blank nor newline is at
            // index 0.
            std::string tb = body["traceback"];
            EXPECT_NE(tb.find(row.name), std::string::npos) << tb;
            EXPECT_EQ(tb, tb.substr(tb.find_first_not_of(" \n")));
        }
    }
}

// A present but falsy value gets the same answer as an absent key, so 0, 0.0, false, empty
// containers and null all give 400. A field for which 0 or false is a legal value cannot be read
// this way.
TEST(RequestFields, GetOr400TreatsFalsyAsMissing) {
    Json data = {{"zero", 0},
                 {"false", false},
                 {"empty", ""},
                 {"null", nullptr},
                 {"list", Json::array()},
                 {"object", Json::object()},
                 {"float", 0.0},
                 {"ok", "x"},
                 {"one", 1},
                 {"t", true}};
    for (const char* key :
         {"zero", "false", "empty", "null", "list", "object", "float", "absent"}) {
        SCOPED_TRACE(key);
        try {
            get_or_400(data, key);
            // Reached only when get_or_400 returns. Without it a value wrongly accepted would pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.description(), std::string("missing data: ") + key);
        }
    }
    // An accepted value comes back as its own JSON type, not as text.
    EXPECT_EQ(get_or_400(data, "ok"), "x");
    EXPECT_EQ(get_or_400(data, "one"), 1);
    EXPECT_EQ(get_or_400(data, "t"), true);
}

// The converter returns no value for "x", and that entry is skipped instead of failing the
// request. From 3, x, 5 the result is {3, 5} in query order, and the 7 under the other key is left
// out.
TEST(RequestFields, GetListOr400KeepsConvertibleValues) {
    QueryArgs args{{"uid", "3"}, {"uid", "x"}, {"uid", "5"}, {"other", "7"}};
    std::function<std::optional<long long>(const std::string&)> conv = to_int;
    EXPECT_EQ(get_list_or_400<long long>(args, "uid", conv), (std::vector<long long>{3, 5}));
    // When nothing converts, the list would be empty, and that is treated like the missing key
    // checked at the end: 400 in both cases.
    QueryArgs bad{{"uid", "x"}};
    try {
        get_list_or_400<long long>(bad, "uid", conv);
        ADD_FAILURE();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 400);
    }
    EXPECT_THROW(get_list_or_400<long long>(QueryArgs{}, "uid", conv), HttpError);
}

// Gives each test its own App with routes that cover the cases below: text and integer parameters,
// a body echo, a route that ignores its body, and a page.
class FrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log::reset_for_tests(log::Level::CRITICAL, {});
        // The gates compare requests with these two values. They must match the token member and
        // the default Host in call(), or every gated request here would be refused.
        auto& env = constants::mutable_env();
        env.SESSION_TOKEN = "11111111-2222-4333-8444-555555555555";
        env.SERVER_PORT = 4420;
        app = std::make_unique<App>();
        app->route("GET", "/api/emails/<account>/<folder>", [](const Request& r) {
            return json_reply({{"account", r.param("account")}, {"folder", r.param("folder")}});
        });
        // The int form takes digits only. "/api/x/42" reaches the handler, while "/api/x/4a"
        // counts as an unknown path.
        app->route("GET", "/api/x/<int:uid>", [](const Request& r) {
            return json_reply({{"uid", r.int_param("uid")}});
        });
        app->route("POST", "/echo", [](const Request& r) { return json_reply(r.json()); });
        app->route("GET", "/ping", [](const Request&) { return json_reply({{"ping", "pong"}}); });
        // The handler does not look at the request, which the nesting test uses to show that the
        // body is checked before any handler runs.
        app->route("POST", "/quiet", [](const Request&) { return json_reply({{"read", false}}); });
        app->route("GET", "/open-link", [](const Request&) {
            return json_reply({{"opened", true}});
        });
        // The only route registered with RouteKind::page. That kind is what opens it to requests
        // from other sites and adds the headers against framing.
        app->route(
            "GET", "/page",
            [](const Request&) {
                Reply reply;
                reply.body = "<html></html>";
                reply.content_type = "text/html; charset=utf-8";
                return reply;
            },
            RouteKind::page);
    }

    // Builds the request a server would have parsed and hands it to the App. The path is left
    // percent-encoded, so decoding is the App's work, while the query text is split into params
    // here.
    Reply call(const std::string& method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string& body = "") {
        httplib::Request req;
        req.method = method;
        req.target = target;
        auto q = target.find('?');
        // Without a question mark q is npos, and substr(0, npos) is the whole target.
        req.path = target.substr(0, q);
        if (q != std::string::npos)
            httplib::detail::parse_query_text(target.substr(q + 1), req.params);
        bool has_host = false;
        for (auto& [k, v] : headers) {
            // The header container is a multimap, so repeated names are all kept. The rows with
            // two Host headers rely on that.
            req.headers.emplace(k, v);
            if (k == "Host") has_host = true;
        }
        // Added only when the row gives no Host of its own, since a second one would itself cause
        // a 400. The comparison above is case-sensitive, so rows must spell the name exactly
        // "Host".
        if (!has_host) req.headers.emplace("Host", "127.0.0.1:4420");
        req.body = body;
        return app->handle(req);
    }

    // Must equal the SESSION_TOKEN set in SetUp.
    const std::string token = "11111111-2222-4333-8444-555555555555";
    std::unique_ptr<App> app;
};

// Covers the session token and the Host check together. No route exists for "/apix", yet it gives
// 401 and not 404, so the gate runs before routing and matches the bare prefix "/api". A header
// token takes precedence over one in the query, even when the header is wrong. Repeated Host
// headers are refused even when they are equal.
TEST_F(FrameTest, TokenGate) {
    struct Row {
        std::string label, target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } rows[] = {
        {"no token", "/api/emails/a/b", {}, 401},
        {"header", "/api/emails/a/b", {{"Orvelle-Session-Token", token}}, 200},
        {"query", "/api/emails/a/b?Orvelle-Session-Token=" + token, {}, 200},
        {"wrong header beats right query",
         "/api/emails/a/b?Orvelle-Session-Token=" + token,
         {{"Orvelle-Session-Token", "wrong"}},
         401},
        {"apix is gated", "/apix", {}, 401},
        {"ping is open", "/ping", {}, 200},
        {"foreign host", "/ping", {{"Host", "evil.example:4420"}}, 403},
        {"localhost host", "/ping", {{"Host", "localhost:4420"}}, 200},
        {"wrong port", "/ping", {{"Host", "127.0.0.1:80"}}, 403},
        // One check could read the first and another the second.
        {"two Host headers",
         "/ping",
         {{"Host", "127.0.0.1:4420"}, {"Host", "evil.example:4420"}},
         400},
        {"two Host headers, foreign first",
         "/ping",
         {{"Host", "evil.example:4420"}, {"Host", "127.0.0.1:4420"}},
         400},
        {"two equal Host headers",
         "/ping",
         {{"Host", "127.0.0.1:4420"}, {"Host", "127.0.0.1:4420"}},
         400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Reply reply = call("GET", row.target, row.headers);
        EXPECT_EQ(reply.status, row.status) << reply.body;
    }
    // Compares the whole body, which fixes the key order and shows that a 401 has no traceback.
    EXPECT_EQ(
        call("GET", "/api/emails/a/b").body,
        R"({"status_code":401,"error_name":"Unauthorized","error_message":"Invalid session token provided!"})");
}

TEST_F(FrameTest, RoutingParamsAnd404And405) {
    std::vector<std::pair<std::string, std::string>> auth{{"Orvelle-Session-Token", token}};
    // The path must be split into segments before it is decoded. Decoding first would turn
    // "INBOX%2FSub" into two segments, and the route with one folder segment would no longer
    // match.
    EXPECT_EQ(parse(call("GET", "/api/emails/Work%20Mail/INBOX%2FSub", auth)),
              (Json{{"account", "Work Mail"}, {"folder", "INBOX/Sub"}}));
    EXPECT_EQ(parse(call("GET", "/api/x/42", auth))["uid"], 42);
    EXPECT_EQ(call("GET", "/api/x/4a", auth).status, 404);
    // Sent without a token: outside the "/api" prefix an unknown path is a plain 404.
    Reply missing = call("GET", "/nothing-here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(parse(missing)["error_name"], "Not Found");
    // The path is known but has only a GET handler, so the answer is 405 instead of 404.
    Reply wrong = call("DELETE", "/ping");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(parse(wrong)["error_name"], "Method Not Allowed");
}

TEST_F(FrameTest, JsonBodies) {
    Reply ok = call("POST", "/echo", {{"Content-Type", "application/json"}}, R"({"b":1,"a":2})");
    // The keys come back as b, a, so the request body is parsed without sorting.
    EXPECT_EQ(ok.body, R"({"b":1,"a":2})");
    // Bodies that are no JSON the parser can hold are the client's fault: 400, never 500.
    for (const char* body : {"{not json", R"({"message_uids": [1e400]})", "[-1e99999]", "\xff{}"}) {
        SCOPED_TRACE(body);
        // The bodies fail in different ways: broken syntax, numbers such as 1e400 beyond the range
        // of a double (about 1.8e308), and a byte that is not UTF-8. Each must end as a client
        // error.
        Reply bad = call("POST", "/echo", {{"Content-Type", "application/json"}}, body);
        EXPECT_EQ(bad.status, 400) << bad.body;
    }
    // Without the JSON content type the body counts as absent.
    EXPECT_EQ(call("POST", "/echo", {{"Content-Type", "text/plain"}}, R"({"a":1})").body, "null");
}

namespace {

// `depth` arrays nested inside each other, as in {"message":{"x":[[[...]]]}} when wrapped.
std::string nested_arrays(size_t depth) {
    // A depth of 3 gives "[[[]]]".
    return std::string(depth, '[') + std::string(depth, ']');
}

// A depth of 3 gives {"a":{"a":{}}}: two opening records, the innermost empty one, then two
// closing braces. The depth must be at least 1, because depth - 1 wraps around at 0.
std::string nested_objects(size_t depth) {
    std::string out;
    for (size_t i = 1; i < depth; ++i) out += R"({"a":)";
    out += "{}";
    return out + std::string(depth - 1, '}');
}

}  // namespace

// MAX_JSON_DEPTH is inclusive, and arrays and records count alike. The first row also keeps the
// limit from being lowered under 100, a depth that must stay readable.
TEST_F(FrameTest, JsonNestingIsBoundedForEveryRoute) {
    struct Row {
        std::string label, target, body;
        int status;
    } rows[] = {
        {"depth 100 is read", "/echo", nested_arrays(100), 200},
        {"the deepest allowed", "/echo", nested_arrays(MAX_JSON_DEPTH), 200},
        {"one level deeper", "/echo", nested_arrays(MAX_JSON_DEPTH + 1), 400},
        {"objects up to the limit", "/echo", nested_objects(MAX_JSON_DEPTH), 200},
        {"objects past it", "/echo", nested_objects(MAX_JSON_DEPTH + 1), 400},
        {"the hostile hand-off body", "/echo", R"({"message":{"x":)" + nested_arrays(100000) + "}}",
         400},
        // Judged by the frame, so a route that never reads its body is no way round it.
        {"a route that does not read it", "/quiet", nested_arrays(100000), 400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Reply reply = call("POST", row.target, {{"Content-Type", "application/json"}}, row.body);
        // Only the first 200 characters are printed, as an echoed body can be very long.
        EXPECT_EQ(reply.status, row.status) << reply.body.substr(0, 200);
        // Only "/echo" returns what it was sent, so only there can the reply be compared with the
        // request.
        if (row.status == 200 && row.target == "/echo") {
            EXPECT_EQ(parse(reply), Json::parse(row.body));
        }
        if (row.status == 400) {
            EXPECT_EQ(parse(reply)["error_name"], "Bad Request");
        }
    }
}

// Runs each of the 12 header combinations against each of the 5 targets. A foreign request may
// reach only a page, and everything else answers 403.
TEST_F(FrameTest, RequestsFromOtherSitesReachOnlyPages) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Combination {
        std::string label;
        Headers headers;
        // True as soon as one header points elsewhere. A same-origin claim does not outweigh a
        // foreign Origin, and an origin must match in scheme, host and port.
        bool foreign;
    } combinations[] = {
        {"neither header (the window, programs)", {}, false},
        {"same-origin fetch",
         {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:4420"}},
         false},
        {"typed address or bookmark", {{"Sec-Fetch-Site", "none"}}, false},
        {"own origin by name", {{"Origin", "http://localhost:4420"}}, false},
        {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"same-site (another port of this host)", {{"Sec-Fetch-Site", "same-site"}}, true},
        {"foreign origin", {{"Origin", "http://evil.example"}}, true},
        {"opaque origin of a sandboxed frame", {{"Origin", "null"}}, true},
        {"own host, other port", {{"Origin", "http://127.0.0.1:4421"}}, true},
        {"own host, other scheme", {{"Origin", "https://127.0.0.1:4420"}}, true},
        {"same-origin claim with a foreign origin",
         {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}},
         true},
        {"two Sec-Fetch-Site headers",
         {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
         true},
    };
    struct Target {
        std::string label, method, target;
        // Describes method and path together. POST to "/page" is not a page request, and its
        // foreign case must give 403 rather than 405, so the origin is judged before the method.
        bool page;
    } targets[] = {
        {"page", "GET", "/page", true},
        {"launching GET", "GET", "/open-link?url=https%3A%2F%2Fexample.org", false},
        {"form post", "POST", "/echo", false},
        {"post to a page path", "POST", "/page", false},
        {"api with the token", "GET", "/api/x/7", false},
    };
    for (const auto& target : targets) {
        for (const auto& c : combinations) {
            SCOPED_TRACE(target.label + " / " + c.label);
            Headers headers = c.headers;
            // Every request carries the right token. A refusal then comes from the origin check
            // and not from the token gate, and a valid token is shown to be no exemption.
            headers.emplace_back("Orvelle-Session-Token", token);
            Reply reply = call(target.method, target.target, headers);
            if (c.foreign && !target.page) {
                EXPECT_EQ(reply.status, 403) << reply.body;
                EXPECT_EQ(parse(reply)["error_name"], "Forbidden");
            } else {
                // Only 403 is ruled out, because some of these requests rightly fail for another
                // reason, such as the 405 for a POST to the page path.
                EXPECT_NE(reply.status, 403) << reply.body;
            }
        }
    }
}

// The headers against framing belong to pages alone, while nosniff goes on every kind of reply
// tried here. That includes the 404 for "/nothing" and the 401 for "/api/x/1", which is called
// without a token.
TEST_F(FrameTest, PagesCannotBeFramedAndNothingIsSniffed) {
    auto header = [](const Reply& reply, const std::string& name) -> std::optional<std::string> {
        for (const auto& [k, v] : reply.headers)
            if (k == name) return v;
        return std::nullopt;
    };
    Reply page = call("GET", "/page");
    EXPECT_EQ(header(page, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header(page, "Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(header(page, "X-Content-Type-Options"), "nosniff");
    for (const Reply& reply :
         {call("GET", "/ping"), call("GET", "/nothing"), call("GET", "/api/x/1")}) {
        EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff") << reply.body;
        EXPECT_EQ(header(reply, "X-Frame-Options"), std::nullopt) << reply.body;
    }
}
