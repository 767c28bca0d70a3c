#pragma once

// Text is UTF-8 everywhere inside the program and UTF-16 only where it crosses into the Windows
// API. These conversions never fail: an ill-formed sequence becomes U+FFFD, one per maximal
// ill-formed subpart on the UTF-8 side (as the Unicode standard recommends) and one per unpaired
// surrogate on the UTF-16 side (file names on Windows may hold those). Any thread.

#include <string>
#include <string_view>

namespace ombrelune {

std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);

#ifdef _WIN32
// The same for the Windows API's wchar_t, which is a UTF-16 code unit there.
std::wstring to_wide(std::string_view utf8);
std::string from_wide(std::wstring_view wide);
#endif

}  // namespace ombrelune
