/*
 * Checks that system error codes turn into the system's message followed by the code in brackets,
 * both for codes passed in and for the one left by a failed call.
 */
#include "base/os_error.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace ombrelune {
namespace {

TEST(OsError, SystemMessageFollowedByTheCode) {
    struct Case {
        int code;
        const char* text;
    };
    // The codes and wording are those of Linux with glibc, including its texts for 0 and for an
    // unknown code.
    const Case kCases[] = {
        {ENOENT, "No such file or directory (os error 2)"},
        {EACCES, "Permission denied (os error 13)"},
        {ENOSPC, "No space left on device (os error 28)"},
        {0, "Success (os error 0)"},
        {99999, "Unknown error 99999 (os error 99999)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(os_error_text(c.code), c.text);
        EXPECT_EQ(os_error(c.code).message(), c.text);
    }
}

TEST(OsError, LastErrorOfAFailedCall) {
    const int fd = ::open("/nonexistent-folder/file", O_RDONLY);
    // Code and text are fetched before the first check, because calls made by the checks could
    // change errno.
    const int code = last_os_error_code();
    const std::string text = last_os_error_text();
    EXPECT_LT(fd, 0);
    EXPECT_EQ(code, ENOENT);
    EXPECT_EQ(text, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ombrelune
