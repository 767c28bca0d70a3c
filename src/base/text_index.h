#pragma once

// TextIndex: finds texts kept elsewhere by their number. The owner stores its texts once (one
// buffer, an arena) and the index holds only one 64-bit slot per text: 32 bits of the text's
// hash beside its number + 1, in an open-addressing table at most half full. Large sets of
// paths are built in one pass without an allocation per text, and a lookup touches one or two
// slots and compares one text.
//
// Header only, no dependency beyond the C++ library and large_pages.h. Not synchronised: build it,
// then share it read-only.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/large_pages.h"

namespace ombrelune {

// The hash of a text: sixteen bytes a step, in two lanes whose multiplications overlap. A text
// of 16 bytes or more is fed as its whole chunks from the start, then, unless its size is a
// multiple of 16, as its last 16 bytes (which overlap the chunk before); a shorter one as two
// words holding its bytes. A reader that goes over texts sixteen bytes at a time anyway (the
// manifest reader) feeds the same steps while it checks them and gets the hash without a
// second pass.
class TextHasher {
  public:
    explicit TextHasher(std::size_t size) : m_a(size * kMultiplier), m_b(~m_a) {}

    void add_chunk(const char* chunk) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, chunk, 8);
        std::memcpy(&b, chunk + 8, 8);
        mix(a, b);
    }
    // Byte i of a short text goes to bits 8 * (i % 8) of word i / 8.
    void add_short_words(std::uint64_t a, std::uint64_t b) { mix(a, b); }

    std::uint64_t finish() const {
        const std::uint64_t hash = m_a ^ std::rotl(m_b, 31);
        return hash ^ (hash >> 29);
    }

    static std::uint64_t of(std::string_view text) {
        TextHasher hasher(text.size());
        const char* data = text.data();
        if (text.size() >= 16) {
            std::size_t i = 0;
            for (; i + 16 <= text.size(); i += 16)
                hasher.add_chunk(data + i);
            if (i < text.size())
                hasher.add_chunk(data + text.size() - 16);
        } else {
            std::uint64_t words[2] = {0, 0};
            for (std::size_t i = 0; i < text.size(); ++i)
                words[i / 8] |= std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * (i % 8));
            hasher.add_short_words(words[0], words[1]);
        }
        return hasher.finish();
    }

  private:
    static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15;

    void mix(std::uint64_t a, std::uint64_t b) {
        m_a = (std::rotl(m_a, 23) ^ a) * kMultiplier;
        m_b = (std::rotl(m_b, 23) ^ b) * kMultiplier;
    }

    std::uint64_t m_a;
    std::uint64_t m_b;
};

class TextIndex {
  public:
    // The index's hash of a text, from the 64 bits TextHasher gives.
    static std::uint32_t hash_from(std::uint64_t full) {
        return static_cast<std::uint32_t>(full ^ (full >> 32));
    }
    static std::uint32_t hash(std::string_view text) { return hash_from(TextHasher::of(text)); }

    std::size_t size() const { return m_count; }

    // Makes room for `count` texts in all, so that inserting them rehashes nothing.
    void reserve(std::size_t count) {
        if (count * 2 > m_slots.size())
            rehash(std::bit_ceil(std::max<std::size_t>(16, count * 2)));
    }

    // The number of the text equal to `text`; `text_at(number)` gives the text of a number.
    template <typename TextAt>
    std::optional<std::uint32_t> find(std::string_view text, const TextAt& text_at) const {
        if (m_count == 0)
            return std::nullopt;
        const std::uint32_t tag = hash(text);
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = m_slots[i];
            if (slot == 0)
                return std::nullopt;
            const auto number = static_cast<std::uint32_t>(slot) - 1;
            if (static_cast<std::uint32_t>(slot >> 32) == tag && text_at(number) == text)
                return number;
        }
    }

    // Records text number `number` (which `text_at` gives) unless an equal text is in the
    // index already; then returns that text's number and records nothing.
    template <typename TextAt>
    std::optional<std::uint32_t> insert(std::uint32_t number, const TextAt& text_at) {
        return insert(number, hash(text_at(number)), text_at);
    }

    // The same, with the text's hash given.
    template <typename TextAt>
    std::optional<std::uint32_t> insert(std::uint32_t number, std::uint32_t tag,
                                        const TextAt& text_at) {
        reserve(m_count + 1);
        const std::string_view text = text_at(number);
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = m_slots[i];
            if (slot == 0) {
                m_slots[i] = std::uint64_t{tag} << 32 | (std::uint64_t{number} + 1);
                ++m_count;
                return std::nullopt;
            }
            const auto found = static_cast<std::uint32_t>(slot) - 1;
            if (static_cast<std::uint32_t>(slot >> 32) == tag && text_at(found) == text)
                return found;
        }
    }

    // Asks the processor for the slot a text of hash `tag` starts at, ahead of its insertion:
    // building a large index then does not wait for memory at every text. Room must have been
    // reserved.
    void prefetch(std::uint32_t tag) const {
        // Unconditional and a read: GCC 12 drops this prefetch when it sits under a condition,
        // and any write prefetch unless the instruction set option for it is given.
        __builtin_prefetch(m_slots.data() + (std::size_t{tag} & (m_slots.size() - 1)));
    }

  private:
    // The slots keep the whole 32-bit hash, so growing needs none of the texts.
    void rehash(std::size_t capacity) {
        Slots slots(capacity, 0);
        const std::size_t mask = capacity - 1;
        for (const std::uint64_t slot : m_slots) {
            if (slot == 0)
                continue;
            std::size_t i = static_cast<std::uint32_t>(slot >> 32) & mask;
            while (slots[i] != 0)
                i = (i + 1) & mask;
            slots[i] = slot;
        }
        m_slots = std::move(slots);
    }

    // A large install's index is a megabyte, filled once at start-up.
    using Slots = std::vector<std::uint64_t, LargePageAllocator<std::uint64_t>>;
    Slots m_slots;
    std::size_t m_count = 0;
};

}  // namespace ombrelune
