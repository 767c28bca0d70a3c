#pragma once

// Hexadecimal text, and the hash text used across the program: 64 lowercase hexadecimal digits,
// most significant digit of each byte first.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ombrelune {

// Lowercase hexadecimal text of any byte sequence.
std::string to_hex(std::span<const std::uint8_t> bytes);

// True for exactly 64 characters of 0-9 and a-f.
bool is_hash_text(std::string_view text);

}  // namespace ombrelune
