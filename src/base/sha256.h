#pragma once

// SHA-256 with incremental update, and the hash text used across the program:
// 64 lowercase hexadecimal digits, most significant digit of each byte first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ombrelune {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::byte> data);
    void update(std::string_view data);
    // Ends the computation; the object starts over afterwards.
    Sha256Digest finish();

  private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

Sha256Digest sha256(std::string_view data);

// Lowercase hexadecimal text of any byte sequence.
std::string to_hex(std::span<const std::uint8_t> bytes);
inline std::string to_hex(const Sha256Digest& digest) {
    return to_hex(std::span<const std::uint8_t>(digest));
}

// True for exactly 64 characters of 0-9 and a-f.
bool is_hash_text(std::string_view text);

}  // namespace ombrelune
