#pragma once

// Percent-coding ("%41" for "A"): the one rule for the URL parser, the local routes and the
// carried pages' addresses. Header only and free of dependencies, so that the small libraries
// loaded into the web view's processes can use it too.

#include <optional>
#include <string>
#include <string_view>

namespace ombrelune {

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    const char lower = static_cast<char>(c | 0x20);
    if (lower >= 'a' && lower <= 'f')
        return lower - 'a' + 10;
    return -1;
}

// Appends "%XY" for `c`, with upper-case digits.
inline void append_percent_encoded_byte(std::string& out, char c) {
    constexpr char kUpperHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    const char encoded[3] = {'%', kUpperHex[byte >> 4], kUpperHex[byte & 15]};
    out.append(encoded, 3);
}

// Decodes every "%" followed by two hexadecimal digits. With `strict`, any other "%" makes the
// whole text fail (nothing is returned); without, it is kept as it is, as the URL Standard's
// percent-decode does (https://url.spec.whatwg.org/#percent-decode). Everything else, "+"
// included, is copied.
inline std::optional<std::string> percent_decode(std::string_view text, bool strict) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit_value(text[i + 1]);
            const int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        if (text[i] == '%' && strict)
            return std::nullopt;
        decoded.push_back(text[i]);
    }
    return decoded;
}

}  // namespace ombrelune
