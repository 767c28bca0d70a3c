// POSIX form of the operating system's error text. The Windows form (FormatMessageW) goes in
// its own file, os_error_windows.cpp, chosen by src/base/CMakeLists.txt.
#include "base/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace ombrelune {

namespace {

// strerror_r comes in two shapes: the XSI one returns an int and fills the buffer, the GNU one
// returns the message (which may or may not be the buffer). Overloads pick whichever the C
// library declares.
[[maybe_unused]] const char* message_from(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* message_from(const char* result, const char*) {
    return result;
}

}  // namespace

std::string os_error_text(int code) {
    char buffer[256] = {};
    const char* message = message_from(strerror_r(code, buffer, sizeof buffer), buffer);
    std::string text = message != nullptr && message[0] != '\0'
                           ? std::string(message)
                           : "Unknown error " + std::to_string(code);
    text += " (os error ";
    text += std::to_string(code);
    text += ')';
    return text;
}

int last_os_error_code() {
    return errno;
}

std::string last_os_error_text() {
    return os_error_text(errno);
}

}  // namespace ombrelune
