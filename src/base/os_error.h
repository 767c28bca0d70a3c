#pragma once

// The operating system's own description of an error code, in the form every failure that
// comes from the file system or another system call carries through the program:
//   Linux:   the C library's message, then " (os error N)", e.g.
//            "No such file or directory (os error 2)"
//   Windows: the system message for the code with trailing white space removed, then
//            " (os error N)" (comes with the Windows services).
// The text is passed to pages unchanged; no caller adds to it.

#include <string>

#include "base/result.h"

namespace ombrelune {

// The text for one error code (errno on Linux, a Win32 error code on Windows). Never fails:
// a code the system does not know still gets a text. Any thread.
std::string os_error_text(int code);

// The text for the calling thread's last error (errno, or GetLastError() on Windows).
// Call it right after the failing call, before anything else can change the value.
std::string last_os_error_text();

// The error code of the calling thread's last failure (errno or GetLastError()).
int last_os_error_code();

// An Error carrying os_error_text(code).
inline Error os_error(int code) {
    return Error(os_error_text(code));
}

}  // namespace ombrelune
