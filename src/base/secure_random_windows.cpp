// The system's random generator on Windows (the POSIX form is in secure_random.cpp).
#include <windows.h>
// The header below needs windows.h first.
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/hex.h"
#include "base/os_error.h"
#include "base/secure_random.h"

namespace ombrelune {

Result<std::string> secure_random_hex(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // In pieces that fit the generator's ULONG length.
    for (std::size_t filled = 0; filled < count;) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(count - filled, 1u << 30));
        const NTSTATUS status =
            BCryptGenRandom(nullptr, bytes.data() + filled, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // It reports an NTSTATUS, not a system error code; this one is the nearest.
        if (status < 0)
            return fail(os_error_text(ERROR_GEN_FAILURE));
        filled += piece;
    }
    return to_hex(bytes);
}

}  // namespace ombrelune
