#pragma once

// SHA-256 with incremental update. Digests are written as hash text (base/hex.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/hex.h"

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

inline std::string to_hex(const Sha256Digest& digest) {
    return to_hex(std::span<const std::uint8_t>(digest));
}

}  // namespace ombrelune
