#include "update/minisign.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "crypto/signature.h"

namespace ombrelune::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

tl::unexpected<Error> invalid_encoding() {
    return fail(std::string(kMinisignInvalidEncoding));
}

tl::unexpected<Error> verification_failed() {
    return fail(std::string(kMinisignVerificationFailed));
}

// Splits a text of exactly `count` lines, each ending in "\n" or "\r\n" (the last one may
// end the text instead). Empty lines are not lines of the format and are refused.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t count) {
    if (text.size() > kMaxMinisignTextSize)
        return std::nullopt;
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || lines.size() == count)
            return std::nullopt;
        lines.push_back(line);
    }
    if (lines.size() != count)
        return std::nullopt;
    return lines;
}

template <std::size_t N>
void copy_bytes(std::string_view from, std::array<std::uint8_t, N>& to) {
    std::transform(from.begin(), from.begin() + N, to.begin(),
                   [](char c) { return static_cast<std::uint8_t>(c); });
}

}  // namespace

Result<std::string> decode_minisign_base64(std::string_view text) {
    if (text.size() > 4 * (kMaxMinisignTextSize / 3 + 1))
        return invalid_encoding();
    std::optional<std::string> bytes = decode_base64(text);
    if (!bytes)
        return invalid_encoding();
    return std::move(*bytes);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    auto lines = split_lines(text, 2);
    if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix))
        return invalid_encoding();
    TRY_ASSIGN(std::string bytes, decode_minisign_base64((*lines)[1]));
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
    TRY_ASSIGN(std::string bytes, decode_minisign_base64((*lines)[1]));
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
    TRY_ASSIGN(std::string global, decode_minisign_base64((*lines)[3]));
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
        std::optional<std::string> digest = blake2b_512(data);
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
