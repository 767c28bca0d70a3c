/*
 * Converts bytes to base64 text and back, a group of three bytes or four characters at a time,
 * through a 24-bit number. Both directions rest on one alphabet string: the encoder indexes it,
 * the decoder looks characters up in a reverse table built from it at compile time. Empty input
 * gives empty output both ways.
 */
#include "base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ombrelune {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each character, or -1 for one outside the alphabet.
constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}();

}  // namespace

std::string encode_base64(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t chunk = 0;
        for (std::size_t j = 0; j < 3; ++j)
            chunk = chunk << 8 | (j < count ? static_cast<std::uint8_t>(bytes[i + j]) : 0u);
        // `count` bytes fill count + 1 characters and '=' fills the rest: 0x4D alone makes chunk
        // 0x4D0000, indexes 19 and 16, so "TQ==".
        for (std::size_t j = 0; j < 4; ++j)
            text += j <= count ? kAlphabet[(chunk >> (18 - 6 * j)) & 63] : '=';
    }
    return text;
}

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    // Only the last two characters can count as padding; an '=' elsewhere has the value -1 and
    // refuses the text, as in "====".
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t characters = last ? 4 - padding : 4;
        std::uint32_t chunk = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::int8_t value = 0;
            if (j < characters) {
                // Without the cast, bytes from 0x80 up would be negative indexes where char is
                // signed.
                value = kValues[static_cast<unsigned char>(text[i + j])];
                if (value < 0)
                    return std::nullopt;
            }
            chunk = chunk << 6 | static_cast<std::uint32_t>(value);
        }
        // The bits below the last byte that the padding leaves must be zero.
        if (last && padding > 0 && (chunk & (padding == 1 ? 0xffu : 0xffffu)) != 0)
            return std::nullopt;
        // Yields one byte fewer than there are characters: "TQ==" gives just 0x4D, while "TR=="
        // (chunk 0x4D1000) was refused above.
        for (std::size_t j = 0; j + 1 < characters; ++j)
            bytes += static_cast<char>((chunk >> (16 - 8 * j)) & 0xff);
    }
    return bytes;
}

}  // namespace ombrelune
