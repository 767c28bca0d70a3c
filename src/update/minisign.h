#pragma once

// Minisign public keys and signatures: reading their text forms and checking a signature.
//
// Public key file (two lines):      Signature file (four lines):
//   untrusted comment: <text>         untrusted comment: <text>
//   base64("Ed" key_id[8] key[32])    base64(algorithm[2] key_id[8] signature[64])
//                                     trusted comment: <text>
//                                     base64(global_signature[64])
//
// The algorithm "Ed" signs the data itself with Ed25519 (legacy); "ED" signs its BLAKE2b-512
// digest (prehashed, what minisign writes by default). The global signature signs the
// signature bytes followed by the trusted comment, so the comment cannot be changed either.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrelune::update {

// Failure texts, passed on to pages unchanged.
inline constexpr std::string_view kMinisignInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kMinisignVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kMinisignWrongKey =
    "The signature was created with a different key than the one provided";

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm {
    Legacy,     // "Ed": Ed25519 over the data
    Prehashed,  // "ED": Ed25519 over BLAKE2b-512 of the data
};

struct MinisignSignature {
    MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string untrusted_comment;  // without "untrusted comment: "
    std::string trusted_comment;    // without "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Signature and key files are a few hundred bytes; longer texts are refused unread.
inline constexpr std::size_t kMaxMinisignTextSize = 4096;

// Strict base64 (base/base64.h) of at most a key or signature file's size. Fails with
// kMinisignInvalidEncoding. Any thread.
Result<std::string> decode_minisign_base64(std::string_view text);

// Reads the two-line public key file; lines end in "\n" or "\r\n", the last one optionally.
// Fails with kMinisignInvalidEncoding on any deviation. Any thread.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Reads the four-line signature file, with the same line rules. Fails with
// kMinisignInvalidEncoding on any deviation, including an unknown algorithm. Any thread.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks `signature` over `data` with `key`: the key identifiers must match
// (kMinisignWrongKey), then the signature over the data and the global signature over the
// trusted comment must both hold (kMinisignVerificationFailed). Any thread.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::string_view data);

}  // namespace ombrelune::update
