#pragma once

// Base64 with the standard alphabet and padding (RFC 4648 section 4).

#include <optional>
#include <string>
#include <string_view>

namespace ombrelune {

std::string encode_base64(std::string_view bytes);

// Strict: padding required, no white space, no other alphabet, and the unused bits of the last
// character zero, so that each byte sequence has exactly one accepted text. Nothing on any
// deviation. Any thread.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace ombrelune
