#pragma once

// Ed25519 signatures and BLAKE2b-512 digests, as release signatures use them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrelune {

// True when `signature` is a valid Ed25519 signature of `message` under the public `key`.
// Any thread.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key,
                    const std::array<std::uint8_t, 64>& signature, std::string_view message);

// The 64-byte BLAKE2b-512 digest of `data`; nothing when the digest cannot be computed.
// Any thread.
std::optional<std::string> blake2b_512(std::string_view data);

}  // namespace ombrelune
