// The contacts routes through the HTTP frame with a real contacts.db, and the icon route
// against a loopback HTTPS server playing both icon services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "integration/server/mail/autoconf_icons/services.hpp"
#include "integration/server/views/accounts_api/api_support.hpp"
#include "orvelle/server/mail/contacts.hpp"
#include "orvelle/server/mail/icon.hpp"
#include "orvelle/server/views/contacts_api.hpp"

namespace mail = orvelle::mail;
using orvelle::Json;
using orvelle::testing::Answer;

namespace {

// Drives the contact routes against a database file of the test's own and checks both the reply
// and the stored rows. Requests go through `call` or `add` into the app, while `rows` reads the
// table directly, so a reply that claims a change is compared with what was really written. The
// table is created only after the base `SetUp` has redirected the database path. The contact sets
// are shared by the process and are cleared before and after each test, so that one test's
// contacts don't reach the next.
class ContactsApi : public orvelle::testing::ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        mail::clear_contact_sets();
        mail::create_contacts_table();
        orvelle::views::register_contacts_routes(*app_);
    }
    void TearDown() override {
        mail::clear_contact_sets();
        ApiTest::TearDown();
    }
    // (name, email) of every row, by id.
    std::map<std::int64_t, std::pair<std::string, std::string>> rows() {
        std::map<std::int64_t, std::pair<std::string, std::string>> out;
        // A null name or email shows as "?", so it can't be mistaken for an empty string in a
        // comparison.
        for (const auto& [id, name, email] : *mail::get_contacts(mail::with_id))
            out[id] = {name.value_or("?"), email.value_or("?")};
        return out;
    }
    // Works only for a pair that isn't stored yet. After a refused add the reply has no id, and
    // reading it as a number throws, which ends the test.
    std::int64_t add(const std::string& name, const std::string& email) {
        Answer answer = post("/api/contacts", Json{{"name", name}, {"email", email}});
        EXPECT_EQ(answer.status, 200) << answer.raw;
        return answer.body["id"].get<std::int64_t>();
    }
};

// The table holds requests that must leave both contacts as they are, mostly refusals plus one
// edit that changes nothing. Requests that really change rows follow after the loop.
TEST_F(ContactsApi, AddEditDeleteAsATable) {
    std::int64_t ann = add("Ann", "ann@example.test");
    std::int64_t bob = add("Bob", "bob@example.test");
    EXPECT_NE(ann, bob);
    const std::string ann_path = "/api/contacts/" + std::to_string(ann);
    struct Case {
        std::string name;
        std::string method;
        std::string path;
        std::string body;
        bool token;
        int status;
        std::string reply;  // the whole JSON reply
    };
    // The order of checks shows in the rows that are wrong in two ways: the name is reported
    // before the email, and an unknown id gives 404 even though the body "{" can't be parsed.
    // Editing a contact with its own pair succeeds, so the duplicate check must not count the row
    // being edited.
    std::vector<Case> cases = {
        {"same pair again", "POST", "/api/contacts", R"({"name":"Ann","email":"ann@example.test"})",
         true, 400,
         R"({"status_code":400,"error_name":"Bad Request","error_message":"This contact already exists"})"},
        {"empty name, email missing: name first", "POST", "/api/contacts", R"({"name":""})", true,
         400,
         R"({"status_code":400,"error_name":"Bad Request","error_message":"missing data: name"})"},
        {"email missing", "POST", "/api/contacts", R"({"name":"Cy"})", true, 400,
         R"({"status_code":400,"error_name":"Bad Request","error_message":"missing data: email"})"},
        {"edit onto another contact's pair", "PUT", ann_path,
         R"({"name":"Bob","email":"bob@example.test"})", true, 400,
         R"({"status_code":400,"error_name":"Bad Request","error_message":"This contact already exists"})"},
        {"edit with its own pair", "PUT", ann_path, R"({"name":"Ann","email":"ann@example.test"})",
         true, 200, R"({"updated":true})"},
        {"edit of an unknown id, bad body", "PUT", "/api/contacts/999999", "{", true, 404, ""},
        {"delete of an unknown id", "DELETE", "/api/contacts/999999", "", true, 404, ""},
        {"id that is not a number", "DELETE", "/api/contacts/abc", "", true, 404, ""},
        {"listing is not a route", "GET", "/api/contacts", "", true, 405, ""},
        {"add without token", "POST", "/api/contacts",
         R"({"name":"Eve","email":"eve@example.test"})", false, 401,
         R"({"status_code":401,"error_name":"Unauthorized","error_message":"Invalid session token provided!"})"},
        {"edit without token", "PUT", ann_path, R"({"name":"Eve","email":"eve@example.test"})",
         false, 401, ""},
        {"delete without token", "DELETE", ann_path, "", false, 401, ""},
    };
    // The edit and delete without a token name an existing contact and would otherwise succeed, so
    // the row checks below prove that the refusal comes before any change.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer = call(c.method, c.path, c.body, c.token);
        EXPECT_EQ(answer.status, c.status) << answer.raw;
        if (!c.reply.empty()) {
            EXPECT_EQ(answer.raw, c.reply);
        }
        // Nothing above changes the two contacts.
        EXPECT_EQ(rows().size(), 2u);
        // If the contact were gone, `[]` would yield a pair of empty strings, so the comparison
        // fails with a readable message instead of a crash.
        EXPECT_EQ(rows()[ann], std::make_pair(std::string("Ann"), std::string("ann@example.test")));
        EXPECT_EQ(rows()[bob], std::make_pair(std::string("Bob"), std::string("bob@example.test")));
    }

    // Case matters: another contact. Then an edit that changes, and a delete.
    std::int64_t upper = add("Ann", "ANN@example.test");
    EXPECT_EQ(call("PUT", ann_path, R"({"name":"Ann Smith","email":"ann@example.test"})").raw,
              R"({"updated":true})");
    EXPECT_EQ(rows()[ann].first, "Ann Smith");
    EXPECT_EQ(call("DELETE", ann_path).raw, R"({"deleted":true})");
    EXPECT_EQ(rows().count(ann), 0u);
    EXPECT_EQ(rows().count(upper), 1u);
    EXPECT_EQ(call("DELETE", ann_path).status, 404);
}

// Six threads post the same pair at once. Exactly one may get 200, and the other five must get the
// ordinary 400, not a 500 from a database conflict.
TEST_F(ContactsApi, SimultaneousAddsOfOnePairMakeOneContact) {
    // Sized before the threads start: each thread writes only its own element and the vector
    // doesn't grow, so no lock is needed.
    std::vector<int> statuses(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < statuses.size(); ++i)
        threads.emplace_back([&, i] {
            statuses[i] =
                call("POST", "/api/contacts", R"({"name":"Dee","email":"dee@example.test"})")
                    .status;
            // Connections belong to the thread that opened them, so each thread has to close its
            // own before it ends; the call in `TearDown` runs on the main thread.
            mail::close_thread_connections();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 5);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ContactsApi, IconRouteNeedsNoTokenAndAlwaysAnswersAnImage) {
    orvelle::testing::trust_mailstack_ca();
    orvelle::testing::LoopbackHttps services;
    auto& env = orvelle::constants::mutable_env();
    env.AVATAR_URL = services.url();
    env.SITE_ICON_URL = services.url();
    services.on_request([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/ip3/known.test.ico") {
            res.set_content("<script>alert(1)</script>", "text/html");
        } else {
            res.status = 404;
        }
    });

    // `call` doesn't decode the path, so "%40" must be turned into "@" on the way through the app.
    // Left as it is, the address would have no "@" and would end in the error checked last.
    Answer none = call("GET", "/contact-icon/nobody%40unknown.test", "", false);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.content_type, "image/gif");
    EXPECT_EQ(none.raw, mail::default_icon().data);
    EXPECT_EQ(none.raw.size(), 43u);

    // Whatever type a service claims, the reply never acts as a page of ours.
    Answer found = call("GET", "/contact-icon/ann@known.test", "", false);
    EXPECT_EQ(found.status, 200);
    // The claimed type is passed on unchanged; what keeps a browser from running the content is
    // the pair of headers checked below.
    EXPECT_EQ(found.content_type, "text/html");
    EXPECT_THAT(found.headers,
                ::testing::Contains(std::make_pair(std::string("Content-Security-Policy"),
                                                   std::string("default-src 'none'; sandbox"))));
    EXPECT_THAT(found.headers, ::testing::Contains(std::make_pair(
                                   std::string("X-Content-Type-Options"), std::string("nosniff"))));

    // A broken look-up is the frame's unexpected-error body.
    Answer broken = call("GET", "/contact-icon/no-at-sign", "", false);
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body["error_name"], "ValueError");
}

}  // namespace
