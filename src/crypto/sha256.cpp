// SHA-256 over OpenSSL's digest interface: with signature.cpp, the only files that include
// OpenSSL's headers.
#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace ombrelune {

struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;
};

namespace {

// A digest context that cannot be set up means libcrypto is unusable; nothing
// sensible can go on from there, so stop rather than hash garbage.
void check(int ok) {
    if (ok != 1)
        std::abort();
}

}  // namespace

Sha256::Sha256() : m_context(std::make_unique<Context>()) {
    m_context->ctx = EVP_MD_CTX_new();
    if (m_context->ctx == nullptr)
        std::abort();
    check(EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr));
}

Sha256::~Sha256() {
    if (m_context)
        EVP_MD_CTX_free(m_context->ctx);
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        if (m_context)
            EVP_MD_CTX_free(m_context->ctx);
        m_context = std::move(other.m_context);
    }
    return *this;
}

void Sha256::update(std::span<const std::byte> data) {
    if (!data.empty())
        check(EVP_DigestUpdate(m_context->ctx, data.data(), data.size()));
}

void Sha256::update(std::string_view data) {
    update(std::as_bytes(std::span(data)));
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(m_context->ctx, digest.data(), &length));
    if (length != digest.size())
        std::abort();
    check(EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr));
    return digest;
}

Sha256Digest sha256(std::string_view data) {
    Sha256 hasher;
    hasher.update(data);
    return hasher.finish();
}

}  // namespace ombrelune
