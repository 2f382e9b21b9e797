/*
 * Decodes a base64 public key into its raw bytes and checks a detached Ed25519 signature over a
 * message through OpenSSL's EVP interface. Decoding reports bad text by throwing, while
 * verification answers false for a wrong size, an OpenSSL error and a mismatch alike, so its
 * caller cannot tell them apart.
 */
#include "orvelle/platform/updater/signature.hpp"

#include <openssl/evp.h>

#include <memory>

#include "orvelle/platform/updater/errors.hpp"

namespace orvelle::updater {

namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string decode_public_key(const std::string& base64) {
    std::string text = base64;
    if (text.size() == 44 && text.back() == '=') text.pop_back();
    if (text.size() != 43) {
        throw UpdateError("The update public key must be 43 characters of unpadded base64");
    }
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        int v = base64_value(c);
        if (v < 0) throw UpdateError("The update public key is not base64");
        // Only the low `count` bits are still pending, never more than 12, so bits shifted out at
        // the top are already written. The count runs 6, 12 (write, 4 left), 10 (write, 2 left), 8
        // (write, 0 left), then repeats.
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    // 43 characters carry 258 bits: the two left over must be zero in canonical base64.
    if ((bits & ((1u << count) - 1)) != 0)
        throw UpdateError("The update public key is not canonical base64");
    return out;
}

bool verify_ed25519(const std::string& public_key, const std::string& message,
                    const std::string& signature) {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(public_key.data()),
                                    public_key.size()),
        EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest is named here and the message goes in whole with
    // one call instead of in updates.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace orvelle::updater
