#pragma once

// The UTF-8 sequence rule shared by everything that checks or repairs UTF-8 text. Header only and
// free of dependencies, so that the small libraries loaded into the web view's processes can use
// it too.

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrelune {

// One step through UTF-8 text: either a well-formed character, or the maximal ill-formed
// subpart (at least one byte) that a decoder replaces by a single U+FFFD.
struct Utf8Sequence {
    std::size_t length;
    bool well_formed;
};

// The sequence beginning at `text[at]` (which must exist), by the Unicode standard's table 3-7:
// no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
constexpr Utf8Sequence utf8_sequence(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t taken = 1;
    while (taken < length && at + taken < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + taken]);
        if (next < low || next > high)
            break;
        low = 0x80;
        high = 0xBF;
        ++taken;
    }
    return {taken, taken == length};
}

constexpr bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = utf8_sequence(text, at);
        if (!sequence.well_formed)
            return false;
        at += sequence.length;
    }
    return true;
}

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the character at `text[index]` (which must exist) and moves `index` past it. An
// ill-formed sequence yields U+FFFD and moves past its maximal ill-formed subpart only.
constexpr char32_t decode_utf8(std::string_view text, std::size_t& index) {
    const Utf8Sequence sequence = utf8_sequence(text, index);
    const auto lead = static_cast<unsigned char>(text[index]);
    index += sequence.length;
    if (!sequence.well_formed)
        return kReplacementCharacter;
    if (sequence.length == 1)
        return lead;
    // The lead byte keeps 7 - length bits; each continuation byte adds six.
    char32_t code_point = lead & (0x7Fu >> sequence.length);
    for (std::size_t i = index - sequence.length + 1; i < index; ++i)
        code_point = code_point << 6 | (static_cast<unsigned char>(text[i]) & 0x3Fu);
    return code_point;
}

// Appends the UTF-8 form of `code_point` (at most U+10FFFF) to `out`.
inline void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// Appends `text` to `out` with each maximal ill-formed subpart replaced by U+FFFD (the UTF-8
// decoder with replacement, encoded again). Returns whether anything was replaced.
inline bool append_utf8_repaired(std::string_view text, std::string& out) {
    bool replaced = false;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = utf8_sequence(text, at);
        if (sequence.well_formed) {
            out.append(text.substr(at, sequence.length));
        } else {
            out.append("\xEF\xBF\xBD");
            replaced = true;
        }
        at += sequence.length;
    }
    return replaced;
}

}  // namespace ombrelune
