// Signatures over OpenSSL: with sha256.cpp, the only files that include OpenSSL's headers.
#include "crypto/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace ombrelune {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool check_signature(const std::array<std::uint8_t, 32>& key,
                     const std::array<std::uint8_t, 64>& signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    if (!pkey || !context)
        return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace

bool ed25519_verify(const std::array<std::uint8_t, 32>& key,
                    const std::array<std::uint8_t, 64>& signature, std::string_view message) {
    if (check_signature(key, signature, message))
        return true;
    // A failed check leaves entries in this thread's OpenSSL error queue; drop them so that
    // they are not mistaken for the cause of a later failure.
    ERR_clear_error();
    return false;
}

std::optional<std::string> blake2b_512(std::string_view data) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                   EVP_blake2b512(), nullptr) != 1 ||
        size != 64) {
        ERR_clear_error();
        return std::nullopt;
    }
    digest.resize(size);
    return digest;
}

}  // namespace ombrelune
