/*
 * Converts between UTF-8 and UTF-16 one code point at a time, leaving the UTF-8 rules to
 * base/utf8.h and handling surrogate pairs here; the Windows wrappers only add a copy to or from
 * wchar_t.
 */
#include "base/utf16.h"

#include <cstdint>

#include "base/utf8.h"

namespace ombrelune {

namespace {

void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point < 0x10000) {
        out.push_back(static_cast<char16_t>(code_point));
        return;
    }
    // U+1F600 leaves 0xF600, whose upper ten bits 0x3D and lower ten 0x200 give the pair D83D
    // DE00.
    code_point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    // Enough for the whole result, as no sequence yields more units than it has bytes.
    out.reserve(utf8.size());
    std::size_t index = 0;
    while (index < utf8.size())
        append_utf16(out, decode_utf8(utf8, index));
    return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t index = 0; index < utf16.size(); ++index) {
        const char16_t unit = utf16[index];
        if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < utf16.size() &&
            utf16[index + 1] >= 0xDC00 && utf16[index + 1] <= 0xDFFF) {
            const char32_t high = unit - 0xD800;
            const char32_t low = utf16[index + 1] - 0xDC00;
            append_utf8(out, 0x10000 + (high << 10) + low);
            ++index;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Only this unit is consumed, so a high surrogate followed by "A" gives U+FFFD, then
            // "A".
            append_utf8(out, kReplacementCharacter);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

#ifdef _WIN32
// The wrappers copy element by element, so from_wide would cut off the upper bits of a wider
// wchar_t.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring to_wide(std::string_view utf8) {
    const std::u16string utf16 = utf8_to_utf16(utf8);
    return std::wstring(utf16.begin(), utf16.end());
}

std::string from_wide(std::wstring_view wide) {
    const std::u16string utf16(wide.begin(), wide.end());
    return utf16_to_utf8(utf16);
}
#endif

}  // namespace ombrelune
