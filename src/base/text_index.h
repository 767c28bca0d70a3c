#pragma once

// TextIndex: finds texts kept elsewhere by their number. The owner stores its texts once (one
// buffer, an arena) and the index holds only one 64-bit slot per text: 32 bits of the text's
// hash beside its number + 1, in an open-addressing table at most half full. Large sets of
// paths are built in one pass without an allocation per text, and a lookup touches one or two
// slots and compares one text.
//
// Header only, no dependency beyond the C++ library. Not synchronised: build it, then share it
// read-only.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrelune {

class TextIndex {
  public:
    static std::uint32_t hash(std::string_view text) {
        const std::uint64_t full = std::hash<std::string_view>{}(text);
        return static_cast<std::uint32_t>(full ^ (full >> 32));
    }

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
        if (!m_slots.empty())
            __builtin_prefetch(&m_slots[tag & (m_slots.size() - 1)], 1);
    }

  private:
    // The slots keep the whole 32-bit hash, so growing needs none of the texts.
    void rehash(std::size_t capacity) {
        std::vector<std::uint64_t> slots(capacity, 0);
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

    std::vector<std::uint64_t> m_slots;
    std::size_t m_count = 0;
};

}  // namespace ombrelune
