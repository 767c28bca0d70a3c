/*
 * Turns bytes from the kernel's random generator into hex text, and compares equally long texts
 * through to their last byte.
 */
#include "base/secure_random.h"

#ifndef _WIN32
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/hex.h"
#include "base/os_error.h"

namespace ombrelune {

#ifndef _WIN32
// The Windows form is in secure_random_windows.cpp.
Result<std::string> secure_random_hex(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        // A call may deliver fewer bytes than asked: after 256 of 300, the next one asks for the
        // remaining 44.
        ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int code = errno;
            return fail(os_error_text(code));
        }
        filled += static_cast<std::size_t>(got);
    }
    return to_hex(bytes);
}
#endif

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    // Differing bits only accumulate: 'a' against 'b' sets 3, which later equal bytes cannot
    // clear.
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace ombrelune
