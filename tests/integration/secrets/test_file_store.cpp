// The fallback where no Secret Service answers: this binary runs with a session bus
// address that leads nowhere, so prepare() must pick the encrypted file store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orvelle/errors.hpp"
#include "orvelle/secrets.hpp"
#include "unit/settings/support.hpp"

namespace orvelle::secrets {
namespace {

using orvelle::testing::LogCapture;
using orvelle::testing::read_file;
using orvelle::testing::write_file;

// Masks off the file type, so a regular file with st_mode 0100600 gives 0600. A path that cannot
// be examined gives 0, which fails the comparisons below.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class FileStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // A directory of its own for each test, set as APP_DIR before prepare() runs, keeps one
        // test's key and password files away from the next.
        dir_ = orvelle::testing::make_temp_dir();
        constants::mutable_env().APP_DIR = dir_.string();
        constants::mutable_env().PLATFORM = "Linux";
        // Clears the process-wide store, so that prepare() has to choose one again.
        use_store(nullptr);
    }
    void TearDown() override {
        use_store(nullptr);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path secrets_dir() const { return dir_ / "secrets"; }

    std::filesystem::path dir_;
};

TEST_F(FileStore, PrepareFallsBackWithOneWarning) {
    LogCapture log;
    prepare();
    // The second call must find the store already chosen. Choosing again would repeat the warning
    // and break the counts of one below.
    prepare();
    EXPECT_EQ(store_name(), "encrypted file " + (secrets_dir() / "passwords.enc").string());
    EXPECT_EQ(log.count("WARNING"), 1u) << log.text();
    EXPECT_EQ(log.count((secrets_dir() / "passwords.enc").string()), 1u) << log.text();
    EXPECT_EQ(log.count("gnome-keyring"), 1u) << log.text();

    set_password("account", "imap.example.com", "ann", "file-secret-1");
    EXPECT_EQ(get_password("account", "imap.example.com", "ann"), "file-secret-1");
    EXPECT_EQ(mode_of(secrets_dir()), 0700u);
    EXPECT_EQ(mode_of(secrets_dir() / "passwords.enc"), 0600u);
    EXPECT_EQ(mode_of(secrets_dir() / "passwords.key"), 0600u);
    // The host name is looked for as well as the password: the entry names have to be encrypted
    // too, not just their values.
    EXPECT_EQ(read_file(secrets_dir() / "passwords.enc").find("file-secret"), std::string::npos);
    EXPECT_EQ(read_file(secrets_dir() / "passwords.enc").find("imap.example.com"),
              std::string::npos);
    EXPECT_EQ(log.text().find("file-secret"), std::string::npos);
}

TEST_F(FileStore, PasswordsOutliveTheProcessState) {
    prepare();
    set_password("account", "h", "u", "kept");
    use_store(nullptr);  // as at the next start
    prepare();
    EXPECT_EQ(get_password("account", "h", "u"), "kept");
}

TEST_F(FileStore, DamageIsAnErrorNeverAnEmptyStore) {
    prepare();
    set_password("account", "h", "u", "kept");
    // Both files are copied while intact, so each case can damage one of them and be undone
    // afterwards.
    const std::string good = read_file(secrets_dir() / "passwords.enc");
    const std::string key = read_file(secrets_dir() / "passwords.key");

    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"flipped_byte",
         [&] {
             std::string bad = good;
             // A change of one bit in the last byte must be noticed, so the integrity check has to
             // reach the end of the file.
             bad[bad.size() - 1] ^= 0x01;
             write_file(secrets_dir() / "passwords.enc", bad);
         }},
        {"truncated", [&] { write_file(secrets_dir() / "passwords.enc", good.substr(0, 20)); }},
        {"other_key", [&] { write_file(secrets_dir() / "passwords.key", std::string(32, 'k')); }},
        {"short_key", [&] { write_file(secrets_dir() / "passwords.key", key.substr(0, 16)); }},
        {"key_missing", [&] { std::filesystem::remove(secrets_dir() / "passwords.key"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        // Taken after the damage, as the reference for the check that neither failing call below
        // touches the file.
        const std::string damaged = read_file(secrets_dir() / "passwords.enc");
        EXPECT_THROW(get_password("account", "h", "u"), keyring::KeyringError);
        // The write is for another host, h2. Starting a fresh store for it would look like success
        // and lose the entry for h.
        EXPECT_THROW(set_password("account", "h2", "u", "new"), keyring::KeyringError);
        EXPECT_EQ(read_file(secrets_dir() / "passwords.enc"), damaged)
            << "a damaged store is never rewritten";
        // Both files are put back whichever was damaged. The read that follows shows that the
        // failed calls left nothing bad behind in memory, and gives the next case a good start.
        write_file(secrets_dir() / "passwords.enc", good);
        write_file(secrets_dir() / "passwords.key", key);
        EXPECT_EQ(get_password("account", "h", "u"), "kept");
    }
}

TEST_F(FileStore, AFailedWriteKeepsThePreviousSecrets) {
    bool fail = false;
    // Captures the flag by reference, so the test can switch failure on and off after the keyring
    // has taken the writer.
    auto writer = [&](const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
        if (fail) throw OSError("Cannot write " + path.string() + ": No space left on device");
        settings::write_file_atomically(path, bytes, mode);
    };
    use_store(keyring::open_file_keyring(secrets_dir(), writer));
    set_password("account", "h", "u", "first");
    fail = true;
    // The writer throws before it touches the file, so the disk still holds "first". The later
    // read must agree, which it would not if "second" stayed in memory after the failed save.
    EXPECT_THROW(set_password("account", "h", "u", "second"), OSError);
    fail = false;
    EXPECT_EQ(get_password("account", "h", "u"), "first");
}

}  // namespace
}  // namespace orvelle::secrets
