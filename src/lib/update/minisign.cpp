// The only file of the update facility that includes OpenSSL headers: base64, BLAKE2b-512 and
// Ed25519 for minisign.
#include "lib/update/minisign.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace ombrelune::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

tl::unexpected<Error> invalid_encoding() {
    return fail(std::string(kMinisignInvalidEncoding));
}

tl::unexpected<Error> verification_failed() {
    // A failed check leaves entries in this thread's OpenSSL error queue; drop them so that
    // they are not mistaken for the cause of a later failure.
    ERR_clear_error();
    return fail(std::string(kMinisignVerificationFailed));
}

bool is_base64_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Splits a text of exactly `count` lines, each ending in "\n" or "\r\n" (the last one may
// end the text instead). Empty lines are not lines of the format and are refused.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t count) {
    if (text.size() > kMaxMinisignTextSize)
        return std::nullopt;
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // Without a "\n" `end` is npos: substr then takes the rest of the text and remove_prefix
        // empties it, which ends the loop.
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // A line beyond `count` is refused before it is stored, so the list does not grow past
        // `count`. A blank line at the end is refused too, as in "a\n\n".
        if (line.empty() || lines.size() == count)
            return std::nullopt;
        lines.push_back(line);
    }
    if (lines.size() != count)
        return std::nullopt;
    return lines;
}

// Copies the first N bytes and ignores the rest. `from` must hold at least N bytes, which is not
// checked here; the callers compare the decoded size first.
template <std::size_t N>
void copy_bytes(std::string_view from, std::array<std::uint8_t, N>& to) {
    std::transform(from.begin(), from.begin() + N, to.begin(),
                   [](char c) { return static_cast<std::uint8_t>(c); });
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// True when `signature` is a valid Ed25519 signature of `message` under `key`.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key,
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

std::optional<std::string> blake2b512(std::string_view data) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                   EVP_blake2b512(), nullptr) != 1 ||
        size != 64)
        return std::nullopt;
    digest.resize(size);
    return digest;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    // OpenSSL's block decoder skips white space and counts padding as zero bytes, so check
    // the canonical form first and trim the padding from its output.
    if (text.size() % 4 != 0 || text.size() > 4 * (kMaxMinisignTextSize / 3 + 1))
        return invalid_encoding();
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!is_base64_character(text[i]))
            return invalid_encoding();
    }
    // Unused bits of the last character must be zero, so that each byte sequence has exactly
    // one accepted text.
    if (padding > 0) {
        char last = text[text.size() - padding - 1];
        int value = last >= 'A' && last <= 'Z'   ? last - 'A'
                    : last >= 'a' && last <= 'z' ? last - 'a' + 26
                    : last >= '0' && last <= '9' ? last - '0' + 52
                    : last == '+'                ? 62
                                                 : 63;
        if ((value & (padding == 1 ? 0x03 : 0x0F)) != 0)
            return invalid_encoding();
    }
    std::string bytes(text.size() / 4 * 3, '\0');
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (written < 0 || static_cast<std::size_t>(written) != bytes.size()) {
        ERR_clear_error();
        return invalid_encoding();
    }
    bytes.resize(bytes.size() - padding);
    return bytes;
}

std::string encode_base64(std::string_view bytes) {
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    auto lines = split_lines(text, 2);
    if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix))
        return invalid_encoding();
    TRY_ASSIGN(std::string bytes, decode_base64((*lines)[1]));
    if (bytes.size() != 2 + 8 + 32 || !bytes.starts_with("Ed"))
        return invalid_encoding();
    MinisignPublicKey key;
    std::string_view view = bytes;
    copy_bytes(view.substr(2), key.key_id);
    copy_bytes(view.substr(10), key.key);
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    auto lines = split_lines(text, 4);
    if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix) ||
        !(*lines)[2].starts_with(kTrustedPrefix))
        return invalid_encoding();
    MinisignSignature signature;
    TRY_ASSIGN(std::string bytes, decode_base64((*lines)[1]));
    if (bytes.size() != 2 + 8 + 64)
        return invalid_encoding();
    if (bytes.starts_with("Ed"))
        signature.algorithm = MinisignAlgorithm::Legacy;
    else if (bytes.starts_with("ED"))
        signature.algorithm = MinisignAlgorithm::Prehashed;
    else
        return invalid_encoding();
    std::string_view view = bytes;
    copy_bytes(view.substr(2), signature.key_id);
    copy_bytes(view.substr(10), signature.signature);
    TRY_ASSIGN(std::string global, decode_base64((*lines)[3]));
    if (global.size() != 64)
        return invalid_encoding();
    copy_bytes(std::string_view(global), signature.global_signature);
    signature.untrusted_comment = (*lines)[0].substr(kUntrustedPrefix.size());
    signature.trusted_comment = (*lines)[2].substr(kTrustedPrefix.size());
    return signature;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::string_view data) {
    if (signature.key_id != key.key_id)
        return fail(std::string(kMinisignWrongKey));
    if (signature.algorithm == MinisignAlgorithm::Prehashed) {
        std::optional<std::string> digest = blake2b512(data);
        if (!digest || !ed25519_verify(key.key, signature.signature, *digest))
            return verification_failed();
    } else if (!ed25519_verify(key.key, signature.signature, data)) {
        return verification_failed();
    }
    std::string signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment += signature.trusted_comment;
    if (!ed25519_verify(key.key, signature.global_signature, signed_comment))
        return verification_failed();
    return {};
}

}  // namespace ombrelune::update
