// Encrypted file store for systems without a Secret Service. The key lives in its own
// file so that the secrets file alone (a backup, a synced folder) reveals nothing.
//
// Secrets file: MAGIC, a 12-byte nonce, the 16-byte GCM tag, then the ciphertext of a
// JSON array of {"service", "username", "password"} objects. MAGIC is authenticated as
// additional data; every write draws a fresh nonce.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "orvelle/platform/keyring/keyring.hpp"

namespace orvelle::keyring {

namespace {

namespace fs = std::filesystem;

// These sizes are the file layout itself: MAGIC is 16 bytes, so the ciphertext starts at 16 + 12 +
// 16 = 44. Changing one stops load from reading files already written.
constexpr std::string_view MAGIC = "ORVELLE-SECRETS1";
constexpr size_t KEY_SIZE = 32;
constexpr size_t NONCE_SIZE = 12;
constexpr size_t TAG_SIZE = 16;

// Wipes its bytes on destruction: plaintext and keys never linger in freed memory.
struct SecureBytes {
    std::string bytes;
    SecureBytes() = default;
    explicit SecureBytes(std::string b) : bytes(std::move(b)) {}
    ~SecureBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;
};

// Frees the context on every way out, including a throw. A failed allocation leaves ctx null,
// which both cipher chains test first and EVP_CIPHER_CTX_free accepts.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Tells a missing file from an unreadable one: nullopt means nothing is there, while a failed
// look-up, open or read throws. load takes nullopt for an empty store, so folding an error into it
// would let the next save overwrite real entries.
std::optional<std::string> read_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        if (ec) throw KeyringError("Cannot look for " + path.string() + ": " + ec.message());
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KeyringError("Cannot open " + path.string() + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw KeyringError("Cannot read " + path.string());
    return bytes;
}

// Works on the whole store each time: load decrypts all entries for a look-up or a change, and
// save encrypts them all again. No field caches them, so a call sees what the files hold at that
// moment.
class FileKeyring final : public Keyring {
  public:
    FileKeyring(fs::path dir, FileWriter write_file)
        : dir_(std::move(dir)),
          key_file_(dir_ / "passwords.key"),
          secrets_file_(dir_ / "passwords.enc"),
          write_file_(std::move(write_file)) {
        std::error_code ec;
        if (!fs::exists(dir_, ec)) {
            fs::create_directories(dir_, ec);
            if (ec) throw KeyringError("Cannot create " + dir_.string() + ": " + ec.message());
            // create_directories applies the process umask, so the mode is set afterwards. A
            // directory that already existed keeps the mode it had.
            if (::chmod(dir_.c_str(), 0700) != 0)
                throw KeyringError("Cannot set the mode of " + dir_.string() + ": " +
                                   std::strerror(errno));
        }
    }

    std::string name() const override { return "encrypted file " + secrets_file_.string(); }

    std::optional<std::string> get_password(const std::string& service,
                                            const std::string& username) override {
        auto entries = load();
        for (const auto& entry : entries) {
            if (entry.at("service") == service && entry.at("username") == username)
                return entry.at("password").get<std::string>();
        }
        return std::nullopt;
    }

    void set_password(const std::string& service, const std::string& username,
                      const std::string& password) override {
        auto entries = load();
        bool replaced = false;
        for (auto& entry : entries) {
            if (entry.at("service") == service && entry.at("username") == username) {
                entry["password"] = password;
                replaced = true;
            }
        }
        if (!replaced)
            entries.push_back(
                {{"service", service}, {"username", username}, {"password", password}});
        save(entries);
    }

    bool delete_password(const std::string& service, const std::string& username) override {
        auto entries = load();
        auto before = entries.size();
        // Entries that stay are moved to a new array, so the old count is taken first: with 3
        // entries and one match, kept has 2 and is saved. With no match the sizes agree and the
        // call returns before save, leaving the files untouched.
        nlohmann::json kept = nlohmann::json::array();
        for (auto& entry : entries) {
            if (!(entry.at("service") == service && entry.at("username") == username))
                kept.push_back(std::move(entry));
        }
        if (kept.size() == before) return false;
        save(kept);
        return true;
    }

  private:
    // The key, created on first use. A secrets file without its key is never replaced
    // by an empty store: that would silently drop every password.
    SecureBytes key(bool create) {
        // An existing key file is used whatever `create` says. A length other than 32 bytes is
        // refused rather than padded or cut.
        auto bytes = read_file(key_file_);
        if (bytes) {
            SecureBytes key(std::move(*bytes));
            if (key.bytes.size() != KEY_SIZE)
                throw KeyringError("The key file " + key_file_.string() + " is damaged");
            // With copying deleted SecureBytes has no move either, so a named one cannot be
            // returned; its bytes go into a temporary built directly for the caller, and the local
            // wipes its own.
            return SecureBytes(std::string(key.bytes));
        }
        if (fs::exists(secrets_file_))
            throw KeyringError("The key file " + key_file_.string() + " is missing; cannot read " +
                               secrets_file_.string());
        // Reached with neither file present. The empty result is no usable key: load avoids it by
        // finding a secrets file first, save by passing true.
        if (!create) return SecureBytes();
        SecureBytes fresh(std::string(KEY_SIZE, '\0'));
        if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.bytes.data()), KEY_SIZE) != 1)
            throw KeyringError("Cannot draw a random key");
        // The key reaches the disk before save encrypts anything with it. If the run stops in
        // between, a key without a secrets file remains, which load reads as an empty store and
        // the next save picks up.
        write_file_(key_file_, fresh.bytes, 0600);
        return SecureBytes(std::string(fresh.bytes));
    }

    nlohmann::json load() {
        auto data = read_file(secrets_file_);
        if (!data) return nlohmann::json::array();
        SecureBytes k = key(false);
        const std::string& blob = *data;
        size_t header = MAGIC.size() + NONCE_SIZE + TAG_SIZE;
        if (blob.size() < header || blob.compare(0, MAGIC.size(), MAGIC) != 0)
            throw KeyringError("The secrets file " + secrets_file_.string() + " is damaged");
        auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + MAGIC.size());
        auto* tag = nonce + NONCE_SIZE;
        auto* cipher = tag + TAG_SIZE;
        // GCM output is as long as its input, so what follows the header gives the plaintext size:
        // an empty store, written as [], makes a 46-byte file with 2 bytes of ciphertext.
        int cipher_len = static_cast<int>(blob.size() - header);

        CipherContext c;
        SecureBytes plain(std::string(static_cast<size_t>(cipher_len), '\0'));
        int len = 0, tail = 0;
        // The order matters to OpenSSL: cipher, nonce length, key and nonce, MAGIC as additional
        // data (null output), then the ciphertext. The tag has to be set before the final call,
        // which compares it; the bytes in `plain` count for nothing until that returns 1.
        bool ok =
            c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr,
                               reinterpret_cast<const unsigned char*>(k.bytes.data()),
                               nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len,
                              reinterpret_cast<const unsigned char*>(MAGIC.data()),
                              static_cast<int>(MAGIC.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.bytes.data()), &len,
                              cipher, cipher_len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_SIZE,
                                const_cast<unsigned char*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.bytes.data()) + len,
                                &tail) == 1;
        if (!ok)
            throw KeyringError("Cannot decrypt " + secrets_file_.string() +
                               ": the file is damaged or does not match its key");
        // With exceptions off, parse returns a discarded value for bad JSON, and is_array turns
        // that down along with other non-arrays.
        auto entries = nlohmann::json::parse(plain.bytes, nullptr, false);
        if (!entries.is_array())
            throw KeyringError("The secrets file " + secrets_file_.string() + " is damaged");
        // Checked here once, so that the other methods can use at() and get<std::string>() on
        // entries without handling bad shapes.
        for (const auto& e : entries) {
            if (!e.is_object() || !e.contains("service") || !e.contains("username") ||
                !e.contains("password") || !e["service"].is_string() ||
                !e["username"].is_string() || !e["password"].is_string())
                throw KeyringError("The secrets file " + secrets_file_.string() + " is damaged");
        }
        return entries;
    }

    void save(const nlohmann::json& entries) {
        SecureBytes k = key(true);
        SecureBytes plain(entries.dump());
        std::string blob(MAGIC);
        blob.resize(MAGIC.size() + NONCE_SIZE + TAG_SIZE + plain.bytes.size());
        auto* nonce = reinterpret_cast<unsigned char*>(blob.data() + MAGIC.size());
        auto* tag = nonce + NONCE_SIZE;
        auto* cipher = tag + TAG_SIZE;
        if (RAND_bytes(nonce, NONCE_SIZE) != 1) throw KeyringError("Cannot draw a random nonce");

        CipherContext c;
        int len = 0, tail = 0;
        // The same steps as in load, encrypting. The tag exists only after the final call, so it
        // is fetched last, into the gap left for it before the ciphertext.
        bool ok = c.ctx &&
                  EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
                  EVP_EncryptInit_ex(c.ctx, nullptr, nullptr,
                                     reinterpret_cast<const unsigned char*>(k.bytes.data()),
                                     nonce) == 1 &&
                  EVP_EncryptUpdate(c.ctx, nullptr, &len,
                                    reinterpret_cast<const unsigned char*>(MAGIC.data()),
                                    static_cast<int>(MAGIC.size())) == 1 &&
                  EVP_EncryptUpdate(c.ctx, cipher, &len,
                                    reinterpret_cast<const unsigned char*>(plain.bytes.data()),
                                    static_cast<int>(plain.bytes.size())) == 1 &&
                  EVP_EncryptFinal_ex(c.ctx, cipher + len, &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) == 1;
        if (!ok) throw KeyringError("Cannot encrypt " + secrets_file_.string());
        write_file_(secrets_file_, blob, 0600);
    }

    // dir_ has to stay first: members are initialised in declaration order, and the two file paths
    // are built from it.
    fs::path dir_;
    fs::path key_file_;
    fs::path secrets_file_;
    FileWriter write_file_;
};

}  // namespace

std::unique_ptr<Keyring> open_file_keyring(const std::filesystem::path& dir,
                                           FileWriter write_file) {
    return std::make_unique<FileKeyring>(dir, std::move(write_file));
}

}  // namespace orvelle::keyring
