// The secret store against each back end: a real gnome-keyring daemon (this binary runs
// inside run-with-keyring.sh) and the encrypted file store.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <thread>

#include "counting_keyring.hpp"
#include "orvelle/secrets.hpp"
#include "unit/settings/support.hpp"

namespace orvelle::secrets {
namespace {

using orvelle::testing::CountingKeyring;
using orvelle::testing::LogCapture;
using Password = std::optional<std::string>;

enum class Backend { SECRET_SERVICE, FILE };

// GoogleTest finds this through the enum's namespace and uses it to print the parameter in failure
// messages.
void PrintTo(Backend backend, std::ostream* out) {
    *out << (backend == Backend::SECRET_SERVICE ? "SecretService" : "File");
}

class SecretStore : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        dir_ = orvelle::testing::make_temp_dir();
        std::unique_ptr<keyring::Keyring> backend;
        if (GetParam() == Backend::SECRET_SERVICE)
            backend = keyring::connect_secret_service();
        else
            backend = keyring::open_file_keyring(dir_ / "secrets", settings::write_file_atomically);
        // The wrapper goes around the real back end, so reads and writes through raw() are counted
        // together with those of the secret store.
        auto counting = std::make_unique<CountingKeyring>(std::move(backend));
        // Taken before the move, while counting still owns the object. use_store() then holds the
        // wrapper, and this pointer is good until TearDown() replaces the store.
        store_ = counting.get();
        use_store(std::move(counting));
    }
    void TearDown() override {
        use_store(nullptr);
        std::filesystem::remove_all(dir_);
    }

    // Direct access to the back end, bypassing the secret store's own naming.
    keyring::Keyring& raw() { return *store_; }

    std::filesystem::path dir_;
    CountingKeyring* store_ = nullptr;
};

// A missing entry (nullopt) and an entry holding an empty password ("") are different states here,
// and the table needs both.
struct GetCase {
    const char* name;
    Password current;  // under "Orvelle account: {host}"
    Password older;    // under the bare host
    Password result;
    Password current_after;
    Password older_after;
};

TEST_P(SecretStore, GetPasswordMovesAnOlderEntryOnce) {
    // In empty_current the new name holds "" and the old one "pw-old": the old password is
    // returned, overwrites the empty one and its old entry goes. In both_present the new entry
    // wins and the old one stays. In both_empty the answer is no password and neither entry
    // changes.
    const GetCase cases[] = {
        {"older_only", std::nullopt, "pw-old", "pw-old", "pw-old", std::nullopt},
        {"both_present", "pw-new", "pw-old", "pw-new", "pw-new", "pw-old"},
        {"empty_current", "", "pw-old", "pw-old", "pw-old", std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"both_empty", "", "", std::nullopt, "", ""},
        {"current_only", "pw-new", std::nullopt, "pw-new", "pw-new", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A host per case keeps entries left by one case out of the next, as the back end is
        // shared by the loop.
        std::string host = std::string("imap.") + c.name + ".example";
        std::string current = service_name("account", host);
        if (c.current) raw().set_password(current, "ann", *c.current);
        if (c.older) raw().set_password(host, "ann", *c.older);
        // Read after the seeding, because raw() writes go through the same counter.
        int sets_before = store_->sets;

        EXPECT_EQ(get_password("account", host, "ann"), c.result);
        EXPECT_EQ(raw().get_password(current, "ann"), c.current_after);
        EXPECT_EQ(raw().get_password(host, "ann"), c.older_after);
        // An entry moves when the old one has text and the current one is missing or empty. For
        // both_empty the first half is false, so no write is expected.
        bool moved = c.older && !c.older->empty() && !(c.current && !c.current->empty());
        EXPECT_EQ(store_->sets - sets_before, moved ? 1 : 0)
            << "nothing is written unless an entry moves";
    }
}

TEST_P(SecretStore, EntriesAreFiledUnderHostAndUserName) {
    set_password("account", "imap.example.com", "ann", "first");
    // The same host and user again: the entry has to be replaced, not added beside the first.
    set_password("account", "imap.example.com", "ann", "replaced");
    set_password("account", "smtp.example.com", "ann", "smtp");
    set_password("account", "imap.example.com", "bob", "bob's");
    EXPECT_EQ(get_password("account", "imap.example.com", "ann"), "replaced");
    EXPECT_EQ(get_password("account", "smtp.example.com", "ann"), "smtp");
    EXPECT_EQ(get_password("account", "imap.example.com", "bob"), "bob's");
    EXPECT_EQ(get_password("account", "imap.example.com", "carol"), std::nullopt);
    // Spelled out instead of built with service_name(), so that a change of the naming, which
    // would strand entries already stored, fails here.
    EXPECT_EQ(raw().get_password("Orvelle account: imap.example.com", "ann"), "replaced");
    // Passwords are text of any kind: spaces, quotes, non-ASCII.
    const std::string odd = "p\xC3\xA4ss \"w\xE2\x82\xAC\" ;\\";
    set_password("account", "h", "u", odd);
    EXPECT_EQ(get_password("account", "h", "u"), odd);
}

TEST_P(SecretStore, ConcurrentReadersMoveAnOlderEntryExactlyOnce) {
    raw().set_password("imap.race.example", "ann", "pw-old");
    // Taken after the seeding write, so the difference below counts just the move.
    int sets_before = store_->sets;
    std::vector<std::thread> threads;
    // Sized in advance: each thread writes its own element and the vector never grows, so no lock
    // is needed. The index is captured by value, since the loop goes on changing it.
    std::vector<Password> results(12);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back(
            [&, i] { results[i] = get_password("account", "imap.race.example", "ann"); });
    for (auto& t : threads) t.join();
    // No reader may catch the move halfway. If the old entry were deleted before the new one was
    // written, a thread looking in between would find neither.
    for (const auto& r : results) EXPECT_EQ(r, "pw-old");
    // Without a lock around the look-up and the move, two threads could both see the old entry and
    // both write it.
    EXPECT_EQ(store_->sets - sets_before, 1);
    // Compared with 1 directly, because SetUp() makes a new wrapper with zero counters and nothing
    // earlier in this test deletes.
    EXPECT_EQ(store_->deletes, 1);
    EXPECT_EQ(raw().get_password("imap.race.example", "ann"), std::nullopt);
}

TEST_P(SecretStore, PasswordsNeverReachTheLog) {
    LogCapture log;
    // Seeding the old name makes the next call take the moving path; the set_password() after it
    // covers the ordinary write. Both have to keep the password out of the log.
    raw().set_password("imap.log.example", "ann", "pw-in-log?");
    EXPECT_EQ(get_password("account", "imap.log.example", "ann"), "pw-in-log?");
    set_password("account", "imap.log.example", "ann", "pw-in-log?");
    EXPECT_EQ(log.text().find("pw-in-log"), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Backends, SecretStore,
                         ::testing::Values(Backend::SECRET_SERVICE, Backend::FILE),
                         [](const auto& info) {
                             // These become part of the test names, where GoogleTest wants unique
                             // names free of spaces.
                             return info.param == Backend::SECRET_SERVICE ? "SecretService"
                                                                          : "File";
                         });

TEST(Prepare, ChoosesTheSecretServiceWhenOneAnswers) {
    auto dir = orvelle::testing::make_temp_dir();
    constants::mutable_env().APP_DIR = dir.string();
    constants::mutable_env().PLATFORM = "Linux";
    // With no store set, prepare() has to make its own choice instead of keeping one from an
    // earlier test.
    use_store(nullptr);
    LogCapture log;
    prepare();
    EXPECT_EQ(store_name(), "Secret Service");
    EXPECT_EQ(log.count("WARNING"), 0u) << log.text();
    // Choosing the service must leave no trace of the file store, not even its directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "secrets"));
    set_password("account", "prepared.example", "ann", "pw");
    EXPECT_EQ(get_password("account", "prepared.example", "ann"), "pw");
    use_store(nullptr);
    std::filesystem::remove_all(dir);
}

// A locked collection must be unlocked through the service's prompt or reported as an
// error; quietly answering "no password" would make the account ask for it again.
TEST(SecretService, ALockedCollectionIsNotAMissingPassword) {
    // Works on the back end directly. The entry is written while the collection is still open, so
    // the later failure can only be about the lock.
    auto store = keyring::connect_secret_service();
    store->set_password("Orvelle account: locked.example", "ann", "pw");

    GError* error = nullptr;
    // The collections have to be asked for here; without that flag
    // secret_service_get_collections() returns NULL.
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    GList* collections = secret_service_get_collections(service);
    GList* objects = nullptr;
    // Gathers the collections as borrowed pointers. Hence g_list_free() releases just the list,
    // while the references stay with collections until the end of the test.
    for (GList* c = collections; c; c = c->next) objects = g_list_append(objects, c->data);
    gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    // Had nothing been locked, the read below would succeed for the wrong reason, so the test
    // stops here.
    ASSERT_GT(locked, 0) << (error ? error->message : "nothing was locked");

    // run-with-keyring.sh leaves no display, so the service's prompt cannot be answered.
    try {
        auto password = store->get_password("Orvelle account: locked.example", "ann");
        ADD_FAILURE() << "a locked entry was answered with "
                      << (password ? "a password" : "no password");
    } catch (const keyring::KeyringError& e) {
        EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
    }
    // A write needs the unlocked collection as well and must not pretend to have stored the new
    // password.
    EXPECT_THROW(store->set_password("Orvelle account: locked.example", "ann", "new"),
                 keyring::KeyringError);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
}

}  // namespace
}  // namespace orvelle::secrets
