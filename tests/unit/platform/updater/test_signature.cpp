// Ed25519 verification of the manifest bytes and the public-key text of the build setting.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "orvelle/platform/updater/errors.hpp"
#include "orvelle/platform/updater/signature.hpp"

namespace orvelle::updater {
namespace {

// Generates Ed25519 key pairs with OpenSSL and signs messages with them, so that verify_ed25519 is
// checked against signatures made by an independent implementation. One accepted triple of key,
// message and signature is set up first, and the refusals are built by changing one member of it.
// A second test feeds key text to decode_public_key and compares the result with known raw bytes.
struct KeyPair {
    std::shared_ptr<EVP_PKEY> key;
    std::string raw_public;

    static KeyPair make() {
        EVP_PKEY* pkey = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &pkey);
        // The shared_ptr takes over pkey, so a copied KeyPair shares one key that is freed once;
        // the raw pointer used below stays valid because pair holds it.
        KeyPair pair{std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free), std::string(32, '\0')};
        // Goes in as the buffer's capacity and comes out as the number of bytes written.
        size_t length = 32;
        EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pair.raw_public.data()),
                                    &length);
        return pair;
    }
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        // The digest argument must be null: Ed25519 hashes internally, and OpenSSL refuses a
        // separate digest for it.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        std::string sig(64, '\0');
        size_t length = sig.size();
        // Ed25519 signs in one call over the whole message; the update and final steps of other
        // algorithms do not work with it.
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return sig;
    }
};

TEST(Signature, OnlyTheExactBytesUnderTheRightKeyVerify) {
    KeyPair signer = KeyPair::make();
    KeyPair other = KeyPair::make();
    const std::string manifest = "{\"app_name\":\"Orvelle\",\"version\":\"1.0\"}\n";
    const std::string sig = signer.sign(manifest);
    // Asserted first, because the refusals below would prove nothing if the unchanged triple did
    // not verify.
    ASSERT_TRUE(verify_ed25519(signer.raw_public, manifest, sig));

    std::string flipped = sig;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    struct Case {
        const char* name;
        std::string key, message, signature;
    };
    // Each row differs from the accepted triple in just one of key, message and signature, so a
    // wrong acceptance points to one check.
    const std::vector<Case> refused = {
        {"another key", other.raw_public, manifest, sig},
        {"signed by another key", signer.raw_public, manifest, other.sign(manifest)},
        {"one byte added", signer.raw_public, manifest + " ", sig},
        {"trailing newline dropped", signer.raw_public, manifest.substr(0, manifest.size() - 1),
         sig},
        {"flipped signature bit", signer.raw_public, manifest, flipped},
        {"truncated signature", signer.raw_public, manifest, sig.substr(0, 63)},
        {"signature with a byte more", signer.raw_public, manifest, sig + "x"},
        {"empty signature", signer.raw_public, manifest, ""},
        {"short key", signer.raw_public.substr(0, 31), manifest, sig},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(verify_ed25519(c.key, c.message, c.signature)) << c.name;
}

TEST(Signature, PublicKeyTextIsUnpaddedBase64Of32Bytes) {
    // RFC 8032 test vector 1's public key.
    const std::string raw = std::string(
        "\xd7\x5a\x98\x01\x82\xb1\x0a\xb7\xd5\x4b\xfe\xd3\xc9\x64\x07\x3a"
        "\x0e\xe1\x72\xf3\xda\xa6\x23\x25\xaf\x02\x1a\x68\xf7\x07\x51\x1a",
        32);
    EXPECT_EQ(decode_public_key("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo"), raw);
    EXPECT_EQ(decode_public_key("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="), raw);
    // The 43 characters carry 258 bits, two more than 32 bytes need, and those two must be zero:
    // the final 'o' is 40 (101000), while 'p' is 41 (101001) and is refused. The other rows are
    // empty text, 42 characters (31 bytes), 44 characters (33 bytes), a '-' from the URL alphabet
    // and a space inside.
    for (const char* bad : {"", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR",
                            "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA",
                            "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHU-o",
                            "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp",
                            "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcH Ro"}) {
        EXPECT_THROW(decode_public_key(bad), UpdateError) << bad;
    }
}

}  // namespace
}  // namespace orvelle::updater
