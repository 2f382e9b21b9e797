// Contact icons against a loopback HTTPS server playing both the avatar and the site-icon
// service: request order, what is cached (and what never is), concurrent look-ups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "integration/server/mail/autoconf_icons/services.hpp"
#include "orvelle/errors.hpp"
#include "orvelle/server/mail/icon.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/store.hpp"

namespace fs = std::filesystem;
namespace mail = orvelle::mail;
using orvelle::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// MD5 of "ann@example.org".
const std::string ANN = "8b5a6a28fc840441be692d74a81ccd1a";

// All tests share one server, whose handler and request log outlive a single test, so SetUp resets
// both. Each test gets a cache directory and a settings file of its own, and the process-wide
// environment is copied before it is changed.
class Icons : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        orvelle::testing::trust_mailstack_ca();
        https_ = new orvelle::testing::LoopbackHttps();
    }
    static void TearDownTestSuite() { delete https_; }
    void SetUp() override {
        auto& env = orvelle::constants::mutable_env();
        saved_ = env;
        // Process id and test name together keep parallel runs apart, and a test starts with no
        // cached icon from another one.
        dir_ = fs::temp_directory_path() /
               ("orvelle-icons-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        env.ICON_CACHE_DIR = dir_.string();
        // Settings of the test's own (none: every switch at its default).
        env.SETTINGS_FILE = (dir_.parent_path() / (dir_.filename().string() + ".json")).string();
        // Reset only after SETTINGS_FILE has its new value, so settings read from here on belong
        // to this test. TearDown keeps the same order when it puts the former path back.
        orvelle::settings::reset_settings_for_tests();
        env.AVATAR_URL = https_->url() + "/gravatar";
        env.SITE_ICON_URL = https_->url() + "/ddg";
        https_->clear();
        serve({});
    }
    void TearDown() override {
        // This must come before the environment is restored: afterwards SETTINGS_FILE names the
        // file from before the test, and that one would be deleted. A test that wrote no settings
        // is fine, since removing an absent file is no error.
        fs::remove(orvelle::constants::env().SETTINGS_FILE);
        orvelle::constants::mutable_env() = saved_;
        orvelle::settings::reset_settings_for_tests();
        fs::remove_all(dir_);
    }

    // Paths that answer 200 with their (body, type); every other path 404.
    void serve(std::map<std::string, std::pair<std::string, std::string>> found) {
        // The map is captured by value because the handler runs long after serve() has returned.
        // Matching uses the path without its query, so an avatar is listed without the "?d=404"
        // that the request log shows.
        https_->on_request([found](const httplib::Request& req, httplib::Response& res) {
            auto it = found.find(req.path);
            if (it == found.end()) {
                res.status = 404;
                res.set_content("no", "text/plain");
            } else {
                res.set_content(it->second.first, it->second.second);
            }
        });
    }
    std::vector<std::string> cache_files() const {
        std::vector<std::string> names;
        // Directory iteration has no defined order; the sort is what lets tests compare the names
        // as an exact list.
        for (const auto& entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    Json cache_entry(const std::string& digest) const {
        std::ifstream in(dir_ / (digest + ".json"));
        return Json::parse(in);
    }

    // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite, and static because
    // those two run without a fixture object.
    static orvelle::testing::LoopbackHttps* https_;
    // A full copy, so a test may change any field, as the unreachable-service case does with
    // AVATAR_URL, without undoing it itself.
    orvelle::constants::Environment saved_;
    fs::path dir_;
};

orvelle::testing::LoopbackHttps* Icons::https_ = nullptr;

TEST_F(Icons, RequestsInOrderAvatarThenDomainsDownToTwoLabels) {
    struct Case {
        std::string email;
        std::vector<std::string> paths;
    };
    const std::string av = "/gravatar/avatar/";
    // After the avatar, the leftmost label is dropped until two remain. mail.example.co.uk has
    // four labels and gives three site-icon requests, example.org gives one, and localhost with
    // its single label gives none.
    std::vector<Case> cases = {
        {"ann@example.org", {av + ANN + "?d=404", "/ddg/ip3/example.org.ico"}},
        {"bob@mail.example.co.uk",
         {av + mail::email_digest("bob@mail.example.co.uk") + "?d=404",
          "/ddg/ip3/mail.example.co.uk.ico", "/ddg/ip3/example.co.uk.ico", "/ddg/ip3/co.uk.ico"}},
        {"root@localhost", {av + mail::email_digest("root@localhost") + "?d=404"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        // The log grows over the whole loop otherwise, and the exact comparison below would see
        // the requests of earlier cases.
        https_->clear();
        mail::Icon icon = mail::get_icon_for_email(c.email);
        EXPECT_EQ(https_->requests(), c.paths);
        // Nothing answered 200: the placeholder, never cached.
        EXPECT_EQ(icon, mail::default_icon());
        // Size, signature and type pin the placeholder itself; the comparison with default_icon()
        // alone would accept any bytes that function returns.
        EXPECT_EQ(icon.data.size(), 43u);
        EXPECT_EQ(icon.data.substr(0, 6), "GIF89a");
        EXPECT_EQ(icon.mime_type, "image/gif");
        EXPECT_THAT(cache_files(), IsEmpty());
    }
}

TEST_F(Icons, CaseAndBlanksFoldToOneKey) {
    EXPECT_EQ(mail::email_digest("ann@example.org"), ANN);
    EXPECT_EQ(mail::email_digest("  Ann@Example.ORG \t"), ANN);
    // Only the digest of the folded address is served. A look-up that hashed the address as typed
    // would get a 404 and end with the placeholder.
    serve({{"/gravatar/avatar/" + ANN, {"avatar-bytes", "image/jpeg"}}});
    EXPECT_EQ(mail::get_icon_for_email(" ANN@example.org ").data, "avatar-bytes");
    EXPECT_EQ(mail::get_icon_for_email("ann@example.org").data, "avatar-bytes");
    // The second spelling has to find the file written for the first, so the server sees a single
    // request for both.
    EXPECT_EQ(https_->requests().size(), 1u);
    EXPECT_THAT(cache_files(), ElementsAre(ANN + ".json"));
}

TEST_F(Icons, FirstSuccessWinsAndIsCachedWithItsType) {
    // The length is given because the ninth byte is NUL: built from the literal alone, the string
    // would end after 8 bytes. 8 signature bytes, NUL, 0xff and the 7 of " binary" make 17.
    std::string png("\x89PNG\r\n\x1a\n\0\xff binary", 17);
    serve({{"/ddg/ip3/example.co.uk.ico", {png, "image/x-icon"}},
           {"/ddg/ip3/co.uk.ico", {"later", "image/png"}}});
    mail::Icon icon = mail::get_icon_for_email("bob@mail.example.co.uk");
    EXPECT_EQ(icon.data, png);
    EXPECT_EQ(icon.mime_type, "image/x-icon");
    // co.uk is never asked.
    EXPECT_EQ(https_->requests().size(), 3u);
    std::string digest = mail::email_digest("bob@mail.example.co.uk");
    Json entry = cache_entry(digest);
    // ASSERT, since the element checks below make sense only on an array.
    ASSERT_TRUE(entry.is_array());
    EXPECT_EQ(entry.size(), 2u);
    EXPECT_EQ(entry[1], "image/x-icon");
    EXPECT_EQ(entry[0], "iVBORw0KGgoA/yBiaW5hcnk=");  // standard base64, padded, one line
}

TEST_F(Icons, RedirectsAreFollowed) {
    // The avatar path falls to the 404 branch, so the look-up reaches the site icon and is
    // redirected there. Body and type must both come from the redirect's target.
    https_->on_request([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/ddg/ip3/example.org.ico") {
            res.set_redirect("/elsewhere/icon.ico");
        } else if (req.path == "/elsewhere/icon.ico") {
            res.set_content("ico", "image/vnd.microsoft.icon");
        } else {
            res.status = 404;
        }
    });
    EXPECT_EQ(mail::get_icon_for_email("ann@example.org"),
              (mail::Icon{"ico", "image/vnd.microsoft.icon"}));
}

TEST_F(Icons, CachedFileFromAnEarlierRunIsUsedWithoutRequests) {
    struct Case {
        std::string name;
        Json entry;
        mail::Icon icon;
    };
    // Both entries go to the same file, one after the other. The second pass expects the new
    // content, so an icon remembered in memory from the first pass would fail it. A null type
    // comes back as an icon without a type.
    for (const auto& c : std::vector<Case>{
             {"with type", Json::array({"aGVsbG8=", "image/webp"}), {"hello", "image/webp"}},
             {"null type", Json::array({"aGk=", nullptr}), {"hi", std::nullopt}}}) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir_ / (ANN + ".json")) << c.entry.dump();
        EXPECT_EQ(mail::get_icon_for_email("ann@example.org"), c.icon);
    }
    EXPECT_THAT(https_->requests(), IsEmpty());
}

TEST_F(Icons, FailuresRaiseAndWriteNothing) {
    struct Case {
        std::string name;
        std::string email;
        std::string cache_text;  // a cache file written first, or ""
        bool service_down;
    };
    // The unreachable service stays last: its AVATAR_URL is put back only in TearDown, so any case
    // after it would run against the dead address too.
    std::vector<Case> cases = {
        {"no @", "not-an-address", "", false},
        {"cache file not JSON", "ann@example.org", "{{", false},
        {"cache file not a pair", "ann@example.org", "[\"aGk=\"]", false},
        {"service unreachable", "ann@example.org", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        https_->clear();
        // Every case but the first uses ann's address, so a file left by one case would decide the
        // result of the next.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (!c.cache_text.empty()) std::ofstream(dir_ / (ANN + ".json")) << c.cache_text;
        if (c.service_down) orvelle::constants::mutable_env().AVATAR_URL = "https://127.0.0.1:1";
        EXPECT_THROW(mail::get_icon_for_email(c.email), orvelle::Error);
        // The site-icon URL still points at the running server in the last case. An empty log
        // therefore shows that a failed avatar connection ends the look-up instead of moving on to
        // the domains.
        EXPECT_THAT(https_->requests(), IsEmpty());
        EXPECT_EQ(cache_files().size(), c.cache_text.empty() ? 0u : 1u);
        if (!c.cache_text.empty()) {
            std::ifstream in(dir_ / (ANN + ".json"));
            std::string kept((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            EXPECT_EQ(kept, c.cache_text);  // not repaired or replaced
        }
    }
}

TEST_F(Icons, HugeAvatarFailsTheLookup) {
    // The avatar is 3 MiB, and a usable site icon waits behind it. One request in the log means an
    // oversized answer counts as a failure, not as "no avatar", which would have led on to
    // example.org.
    serve({{"/gravatar/avatar/" + ANN, {std::string(3 * 1024 * 1024, 'x'), "image/png"}},
           {"/ddg/ip3/example.org.ico", {"ico", "image/x-icon"}}});
    EXPECT_THROW(mail::get_icon_for_email("ann@example.org"), orvelle::Error);
    EXPECT_EQ(https_->requests().size(), 1u);
    EXPECT_THAT(cache_files(), IsEmpty());
}

TEST_F(Icons, ConcurrentLookupsOfOneAddressShareOneSetOfRequests) {
    // Atomic because the handler runs on the server's threads while the test thread reads the
    // count.
    std::atomic<int> avatar_requests{0};
    https_->on_request([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/gravatar/avatar/" + ANN) {
            ++avatar_requests;
            // The delay holds the first answer back while the other threads arrive; without it
            // they could find the finished cache file and the test would not exercise concurrent
            // look-ups.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            res.set_content(std::string(200 * 1024, 'a'), "image/jpeg");
        } else {
            res.status = 404;
        }
    });
    std::vector<std::thread> threads;
    std::vector<mail::Icon> results(8);
    // The vector has its final size before the threads start and each writes only its own element,
    // so the results need no lock. Odd and even threads spell the address differently, so sharing
    // must go by the folded key.
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            results[i] = mail::get_icon_for_email(i % 2 ? "ANN@example.org" : "ann@example.org");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(avatar_requests.load(), 1);
    for (const auto& icon : results) EXPECT_EQ(icon.data.size(), 200u * 1024);
    // One complete file and no temporary left behind.
    EXPECT_THAT(cache_files(), ElementsAre(ANN + ".json"));
    EXPECT_EQ(cache_entry(ANN)[1], "image/jpeg");
}

TEST_F(Icons, SwitchedOffOnlyTheCacheAnswersUntilSwitchedOnAgain) {
    serve({{"/gravatar/avatar/" + ANN, {"avatar-bytes", "image/jpeg"}},
           {"/ddg/ip3/example.co.uk.ico", {"site-icon", "image/x-icon"}}});
    // An entry as an earlier run would have left it; the base64 text decodes to "kept".
    std::ofstream(dir_ / (mail::email_digest("kept@example.net") + ".json"))
        << R"(["a2VwdA==", "image/png"])";
    orvelle::settings::update_settings(Json{{"system", {{"remote_icons", false}}}});
    EXPECT_FALSE(mail::remote_icons_allowed());

    // An icon found earlier is still shown; every other address gets the placeholder, with
    // no request to either service and nothing written.
    EXPECT_EQ(mail::get_icon_for_email("kept@example.net"), (mail::Icon{"kept", "image/png"}));
    for (const char* email : {"ann@example.org", "bob@mail.example.co.uk", "root@localhost"}) {
        SCOPED_TRACE(email);
        EXPECT_EQ(mail::get_icon_for_email(email), mail::default_icon());
    }
    EXPECT_THAT(https_->requests(), IsEmpty());
    // The one file is the entry written by hand above.
    EXPECT_EQ(cache_files().size(), 1u);

    // Switched on again, without a restart: the look-ups go out as before.
    orvelle::settings::update_settings(Json{{"system", {{"remote_icons", true}}}});
    // Ann got the placeholder a moment ago. Had that been cached, it would be returned here
    // instead of the avatar.
    EXPECT_EQ(mail::get_icon_for_email("ann@example.org").data, "avatar-bytes");
    EXPECT_EQ(mail::get_icon_for_email("bob@mail.example.co.uk").data, "site-icon");
    EXPECT_EQ(https_->requests().size(), 4u);  // 1 for ann, 3 for bob
    // The hand-written entry plus one each for ann and bob.
    EXPECT_EQ(cache_files().size(), 3u);
}

}  // namespace
