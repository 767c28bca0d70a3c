#pragma once

// The update's signature check: the compiled-in public key (152 characters of base64 wrapping
// the two-line minisign public key file), the feed's `signature` (base64 of the whole minisign
// signature file) and the version the signer wrote into the trusted comment.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrelune::update {

// The value after "version:" of the first tab-separated field of `trusted_comment` that
// starts with it, as in "timestamp:1700000000\tfile:setup.exe\tversion:1.2.0".
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

// The text for a signature whose trusted comment names another version than the feed.
std::string version_mismatch_text(std::string_view signed_version, std::string_view feed_version);

// Verifies `installer` against `signature_base64` with `public_key_base64` (surrounding white
// space ignored), then checks that a "version:" field of the now trusted comment, if there is
// one, equals `feed_version` (the offered version in standard form, without a leading "v").
// Fails with the minisign texts of minisign.h or with version_mismatch_text. Any thread.
Result<void> verify_update_signature(std::string_view public_key_base64,
                                     std::string_view signature_base64, std::string_view installer,
                                     std::string_view feed_version);

}  // namespace ombrelune::update
