// Self-update end to end against a loopback HTTPS channel: the checks and the swap through
// check_device_update / update_device on an installed bundle in a temporary directory, and
// every way a release can be bad, each leaving the installed bundle byte for byte as it was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "integration/update/channel.hpp"
#include "orvelle/platform/updater/errors.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/update.hpp"
#include "orvelle/version.hpp"
#include "support/log_capture.hpp"

namespace orvelle {
namespace {

using namespace testkit;
using updater::UpdateError;

// Each test gets its own server, signing key and installed 1.0.0 bundle. The settings are
// process-wide, so SetUp points them at these and TearDown puts back the saved copy.
class UpdateChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        // The server comes first because the update URL needs its port. Its certificate files go
        // to dir.path, outside install, so they do not show up in the listing of that directory.
        server = std::make_unique<ChannelServer>(dir.path);
        install = dir.path / "apps";
        bundle = install / "Orvelle";
        make_bundle(bundle, "1.0.0", "installed");
        auto& env = constants::mutable_env();
        // Copied before the first change, so TearDown can restore the whole environment, including
        // what a test body changes later.
        saved = env;
        env.FROZEN = true;
        env.CLIENT_ROOT = bundle.string();
        env.UPDATER_CONFIG.PUBLIC_KEY = key.public_key_text();
        env.UPDATER_CONFIG.UPDATE_URLS = {server->url()};
        reset_update_client_for_tests();
        // Shows that the version is read from the temporary bundle. A failure here is fatal and
        // keeps the test body from running.
        ASSERT_EQ(get_version(), "1.0.0");
        before = snapshot(bundle);
    }
    void TearDown() override {
        reset_update_client_for_tests();
        constants::mutable_env() = saved;
    }

    // The installed bundle is exactly as it was and nothing of the update is left beside it.
    void expect_untouched() {
        EXPECT_EQ(snapshot(bundle), before);
        // The parent directory must hold the bundle alone: a staging directory or a backup beside
        // it would fail here even when the bundle itself matches.
        EXPECT_EQ(listing(install), std::vector<std::string>{"Orvelle"});
    }

    // The default must equal Release::archive_name. With any other name the request counts would
    // be read for a path nobody asks for, and the checks for 0 would pass without meaning.
    std::string archive_path(const std::string& name = "Orvelle-1.1.0.tar.zst") {
        return channel_dir() + name;
    }

    // Declared first so that it is destroyed last, after the server that was started with the
    // certificate files in it.
    TempDir dir;
    SigningKey key;
    std::unique_ptr<ChannelServer> server;
    fs::path install, bundle;
    std::map<std::string, std::string> before;
    constants::Environment saved;
};

TEST_F(UpdateChannel, SameOrLowerVersionIsNoUpdateAndNothingIsFetched) {
    // Versions are ordered by their parts and not as text: "1.0" equals 1.0.0, the release
    // candidate 1.0.0rc2 comes before 1.0.0, and 0.10.0 is lower despite its larger middle number.
    for (const char* version : {"1.0.0", "1.0", "0.9.9", "1.0.0rc2", "0.10.0"}) {
        SCOPED_TRACE(version);
        Release r;
        r.version = version;
        publish(*server, key, dir.path, r);
        LogCapture log(log::Level::DEBUG);
        EXPECT_EQ(check_device_update(), nullptr);
        update_device();
        // Counts are not reset between rounds, so this zero covers the versions tried so far too.
        EXPECT_EQ(server->requests(archive_path()), 0);
        // Four messages, because update_device() without an argument runs its own check after the
        // one made directly. The capture is created anew each round, so earlier rounds add
        // nothing.
        EXPECT_EQ(
            log.messages("INFO"),
            (std::vector<std::string>{
                "Checking for updates (channel=alpha, currentVersion=1.0.0)...", "No update found",
                "Checking for updates (channel=alpha, currentVersion=1.0.0)...",
                "No update found"}));
        expect_untouched();
    }
}

// Calls the steps one by one to look at the disk between extract() and swap(), a moment that
// update_device() does not expose.
TEST_F(UpdateChannel, UpdateIsVerifiedDownloadedAndSwappedInWhileTheOldBundleWaits) {
    publish(*server, key, dir.path, Release{});
    LogCapture log(log::Level::DEBUG);
    auto update = check_device_update();
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->version(), "1.1.0");
    EXPECT_EQ(log.messages("INFO").back(), "Update found: 1.1.0");

    update->download();
    // The staged bundle lies two levels below install, in a work directory next to the installed
    // bundle. That directory must be gone again after swap().
    std::string staged = update->extract();
    // Complete beside the bundle, and the installed bundle has not changed yet.
    EXPECT_EQ(fs::path(staged).parent_path().parent_path(), install);
    EXPECT_EQ(read_file(fs::path(staged) / "orvelle"), "binary new 1.1.0");
    EXPECT_EQ(snapshot(bundle), before);

    update->swap();
    EXPECT_EQ(read_file(bundle / "orvelle"), "binary new 1.1.0");
    // The executable bit has to survive both packing and extraction, or the new program could not
    // be started.
    EXPECT_EQ(fs::status(bundle / "orvelle").permissions(), fs::perms(0755));
    EXPECT_TRUE(fs::exists(bundle / "static" / "dist" / "1.1.0" / "main.js"));
    // A swap replaces the whole directory. Copying the new files over the old ones would leave
    // static/dist/1.0.0 in place and fail here.
    EXPECT_FALSE(fs::exists(bundle / "static" / "dist" / "1.0.0"))
        << "files of the old bundle remain";
    EXPECT_EQ(listing(install), std::vector<std::string>{"Orvelle"})
        << "old bundle or work files left";
    // The running process keeps its version record until the next start.
    EXPECT_EQ(get_version(), "1.0.0");
}

TEST_F(UpdateChannel, UpdateDeviceLogsItsStepsAndFindsTheUpdateItself) {
    publish(*server, key, dir.path, Release{});
    LogCapture log(log::Level::DEBUG);
    update_device();
    EXPECT_EQ(read_file(bundle / "templates" / "index.html"), "<p>new 1.1.0</p>");
    auto debug = log.messages("DEBUG");
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Downloading update: 1.1.0"), debug.end());
    EXPECT_EQ(debug.back(), "Download complete, extracting & overwriting");
    // Exactly one request: the archive is fetched once, with no retry and no second download for
    // the extraction.
    EXPECT_EQ(server->requests(archive_path()), 1);
}

TEST_F(UpdateChannel, NotFrozenDownloadsNothing) {
    constants::mutable_env().FROZEN = false;
    publish(*server, key, dir.path, Release{});
    LogCapture log(log::Level::DEBUG);
    // The check itself still runs and its result is passed in; only the fetching depends on
    // FROZEN.
    update_device(check_device_update());
    EXPECT_EQ(log.messages("WARNING"),
              std::vector<std::string>{"App not frozen, not fetching update"});
    EXPECT_EQ(server->requests(archive_path()), 0);
    expect_untouched();
}

TEST_F(UpdateChannel, DownloadThatFailsTwiceThenSucceeds) {
    publish(*server, key, dir.path, Release{});
    // Two queued faults and then the normal file: attempt 1 gets a 503, attempt 2 half the
    // archive, attempt 3 all of it. That makes three requests and two warnings, since the
    // successful attempt logs none.
    server->fault(archive_path(), {Fault::Unavailable, Fault::Truncated});
    LogCapture log(log::Level::DEBUG);
    update_device();
    EXPECT_EQ(server->requests(archive_path()), 3);
    auto warnings = log.messages("WARNING");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Update download attempt 1 failed (the server answered 503), retrying");
    // Only the beginning of the second warning is checked; the reason for the cut-off transfer is
    // printed if the check fails.
    EXPECT_NE(warnings[1].find("Update download attempt 2 failed"), std::string::npos)
        << warnings[1];
    EXPECT_EQ(read_file(bundle / "orvelle"), "binary new 1.1.0");
    EXPECT_EQ(listing(install), std::vector<std::string>{"Orvelle"});
}

TEST_F(UpdateChannel, BadReleasesChangeNothingOnDisk) {
    SigningKey stranger;
    const std::string hostile = pack_with_raw_entry(dir.path, "1.1.0", "../evil");
    // spoil edits the release before it is published and after_publish changes the server
    // afterwards; either may be null. message is a part of the expected error text.
    // archive_requests tells how far the client got: 0 means it stopped at the manifest or
    // signature, 1 that it asked for the archive once, 3 that it used up its retries.
    struct Case {
        const char* name;
        std::function<void(Release&)> spoil;
        std::function<void()> after_publish;
        const char* message;
        int archive_requests;
    };
    // The lambdas capture by reference, so stranger and hostile must outlive this table. Each case
    // spoils one thing and leaves the rest valid, so the error can be traced to it; the checksum
    // of 64 zeros, for instance, has the right form and only the wrong value.
    const std::vector<Case> cases = {
        {"signed by another key", [&](Release& r) { r.signer = &stranger; }, nullptr,
         "signature does not match", 0},
        {"manifest changed after signing", [](Release& r) { r.appended_after_signing = " "; },
         nullptr, "signature does not match", 0},
        {"signature missing", nullptr, [&] { server->remove(channel_dir() + "manifest.json.sig"); },
         "answered 404", 0},
        {"another application", [](Release& r) { r.app_name = "Othermail"; }, nullptr,
         "for the application 'Othermail', not 'Orvelle'", 0},
        {"another channel", [](Release& r) { r.channel = "stable"; }, nullptr,
         "for the channel 'stable', not 'alpha'", 0},
        {"another platform", [](Release& r) { r.platform = "windows-x86_64"; }, nullptr,
         "for the platform 'windows-x86_64'", 0},
        {"malformed version", [](Release& r) { r.version = "1.1.0-final"; }, nullptr,
         "Malformed version: '1.1.0-final'", 0},
        {"wrong checksum", [](Release& r) { r.sha256 = std::string(64, '0'); }, nullptr,
         "does not match the manifest's 0000", 1},
        {"truncated every time", nullptr,
         [&] {
             // One fault for each of the three attempts; with only two, the third attempt would
             // get the whole file and the update would succeed.
             server->fault(archive_path(), {Fault::Truncated, Fault::Truncated, Fault::Truncated});
         },
         "failed after 3 attempts", 3},
        {"larger than announced", nullptr,
         [&] { server->fault(archive_path(), {Fault::Oversized}); }, "larger than the manifest's",
         1},
        {"larger than announced, chunked", nullptr,
         [&] { server->fault(archive_path(), {Fault::OversizedChunked}); },
         "larger than the manifest's", 1},
        {"announced size too small", [](Release& r) { r.size = 100; }, nullptr,
         "larger than the manifest's", 1},
        {"archive missing", nullptr, [&] { server->remove(archive_path()); },
         "the server answered 404", 1},
        {"hostile path in the archive", [&](Release& r) { r.archive_bytes = hostile; }, nullptr,
         "Refusing update archive entry '../evil'", 1},
        {"archive without the bundle marker",
         [&](Release& r) { r.archive_bytes = pack_bundle(dir.path, "1.1.0", false); }, nullptr,
         "orvelle.bundle is missing", 1},
        {"archive that is not an archive", [](Release& r) { r.archive_bytes = "garbage"; }, nullptr,
         "update archive", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the counts and any unused faults, so each case counts its requests from 0 and
        // does not depend on its position in the table.
        server->reset();
        reset_update_client_for_tests();
        Release r;
        if (c.spoil) c.spoil(r);
        publish(*server, key, dir.path, r);
        if (c.after_publish) c.after_publish();
        try {
            update_device();
            // Records a failure and carries on, so the checks below and the remaining cases still
            // run. An exception of another type is not caught here and ends the test.
            ADD_FAILURE() << "no error";
        } catch (const UpdateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(server->requests(archive_path()), c.archive_requests);
        expect_untouched();
    }
}

TEST_F(UpdateChannel, ManifestSignedByTheReleaseScriptIsAccepted) {
    publish(*server, key, dir.path, Release{});
    // The release key lives outside the source tree, as the script demands.
    fs::path pem = dir.path / "release-key.pem";
    key.write_pem(pem);
    fs::path manifest = dir.path / "manifest.json";
    // Takes the bytes exactly as served, since the signature covers bytes and a manifest written
    // out again could differ in spacing.
    write_file(manifest, server->get(channel_dir() + "manifest.json"));
    std::string script = std::string(ORVELLE_SOURCE_DIR) + "/scripts/sign-release";
    std::string command =
        "'" + script + "' --key '" + pem.string() + "' '" + manifest.string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The script puts the signature beside the manifest, under the same name with .sig added.
    std::string signature = read_file(dir.path / "manifest.json.sig");
    ASSERT_EQ(signature.size(), 64u);
    // Replaces the signature made by publish(), so the update below is accepted on the strength of
    // the one from the script.
    server->put(channel_dir() + "manifest.json.sig", signature);

    std::string printed;
    // pclose is the deleter, so the stream is closed and the child process waited for on every way
    // out of the test.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(
        ::popen(("'" + script + "' --key '" + pem.string() + "' --public-key").c_str(), "r"),
        pclose);
    char line[128] = "";
    // fgets keeps the newline, which is why the comparison adds one. If the script prints nothing,
    // printed stays empty and the check fails.
    if (std::fgets(line, sizeof line, pipe.get())) printed = line;
    EXPECT_EQ(printed, key.public_key_text() + "\n") << "the key text the build setting needs";

    update_device();
    EXPECT_EQ(read_file(bundle / "orvelle"), "binary new 1.1.0");
}

TEST_F(UpdateChannel, UnreachableOrPlainHttpServerIsAnError) {
    struct Case {
        const char* name;
        std::string url;
        const char* message;
    };
    // A port that was free a moment ago: nothing listens there.
    int closed_port = [] {
        // The zeroed address asks for port 0, so bind picks a free port and getsockname reports
        // which one. Closing the socket frees it again, with nobody listening.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        ::close(fd);
        return static_cast<int>(ntohs(addr.sin_port));
    }();
    // The second and third cases do reach the running server: one speaks plain HTTP to its TLS
    // port, the other uses the correct URL but without trust in the certificate.
    const std::vector<Case> cases = {
        {"nothing listening", "https://127.0.0.1:" + std::to_string(closed_port),
         "Cannot reach the update server"},
        {"plain http", "http://127.0.0.1:" + std::to_string(server->port),
         "Cannot reach the update server"},
        {"certificate not trusted", server->url(), "Cannot reach the update server"},
    };
    // The release is valid and published once for all cases, so an error can only come from the
    // connection.
    publish(*server, key, dir.path, Release{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constants::mutable_env().UPDATER_CONFIG.UPDATE_URLS = {c.url};
        reset_update_client_for_tests();
        // The file list of trusted certificates becomes empty. Nothing in the loop sets the
        // variable back, so this case has to stay the last one; the server's destructor clears it.
        if (std::string(c.name) == "certificate not trusted")
            ::setenv("SSL_CERT_FILE", "/dev/null", 1);
        try {
            check_device_update();
            ADD_FAILURE() << "no error";
        } catch (const UpdateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        expect_untouched();
    }
}

}  // namespace
}  // namespace orvelle
