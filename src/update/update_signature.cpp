#include "update/update_signature.h"

#include "update/minisign.h"

namespace ombrelune::update {

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    std::size_t start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos)
        return {};
    return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

}  // namespace

std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view kField = "version:";
    while (true) {
        std::size_t tab = trusted_comment.find('\t');
        std::string_view field = trusted_comment.substr(0, tab);
        if (field.starts_with(kField))
            return field.substr(kField.size());
        if (tab == std::string_view::npos)
            return std::nullopt;
        trusted_comment.remove_prefix(tab + 1);
    }
}

std::string version_mismatch_text(std::string_view signed_version, std::string_view feed_version) {
    return "The update was signed for version " + std::string(signed_version) +
           " but the update endpoint announced version " + std::string(feed_version) +
           ". The endpoint response may have been tampered with to force installing a different "
           "release.";
}

Result<void> verify_update_signature(std::string_view public_key_base64,
                                     std::string_view signature_base64, std::string_view installer,
                                     std::string_view feed_version) {
    TRY_ASSIGN(std::string key_text, decode_minisign_base64(trim(public_key_base64)));
    TRY_ASSIGN(MinisignPublicKey key, parse_minisign_public_key(key_text));
    TRY_ASSIGN(std::string signature_text, decode_minisign_base64(trim(signature_base64)));
    TRY_ASSIGN(MinisignSignature signature, parse_minisign_signature(signature_text));
    TRY(verify_minisign(key, signature, installer));
    // Only now is the trusted comment known to be the signer's.
    if (std::optional<std::string_view> version = signed_version(signature.trusted_comment)) {
        if (*version != feed_version)
            return fail(version_mismatch_text(*version, feed_version));
    }
    return {};
}

}  // namespace ombrelune::update
