// Windows form of the operating system's error text: the system message for the code in the
// system's default language, trailing white space removed, then " (os error N)"; when the
// system has no message, "OS Error N (FormatMessageW() returned error M)".
#include <windows.h>

#include <iterator>
#include <string>

#include "base/os_error.h"
#include "base/utf16.h"

namespace ombrelune {

namespace {

// Unicode White_Space, the characters trimmed from the end of a message.
bool is_white_space(wchar_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string os_error_text(int code) {
    // A message longer than this does not exist in the system table.
    wchar_t buffer[2048];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(code), LANG_SYSTEM_DEFAULT, buffer,
                                  static_cast<DWORD>(std::size(buffer)), nullptr);
    if (length == 0) {
        const DWORD format_error = GetLastError();
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
               std::to_string(format_error) + ")";
    }
    while (length > 0 && is_white_space(buffer[length - 1]))
        --length;
    return from_wide(std::wstring_view(buffer, length)) + " (os error " + std::to_string(code) +
           ")";
}

int last_os_error_code() {
    return static_cast<int>(GetLastError());
}

std::string last_os_error_text() {
    return os_error_text(static_cast<int>(GetLastError()));
}

}  // namespace ombrelune
