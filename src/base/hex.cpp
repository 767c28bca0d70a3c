#include "base/hex.h"

#include <cstdint>
#include <cstring>

#include "base/simd.h"

namespace ombrelune {

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return text;
}

bool is_hash_text(std::string_view text) {
    if (text.size() != 64)
        return false;
        // Sixteen or eight characters at a time, without branches: random hexadecimal digits make
        // a branch per character mispredict half the time, and this runs for every file of a
        // manifest.
#ifdef OMBRELUNE_SSE2
    // Signed comparisons: bytes from 0x80 up are negative and fall outside both ranges.
    __m128i all = _mm_set1_epi8(-1);
    for (std::size_t i = 0; i < 64; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                            _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)),
                                             _mm_cmplt_epi8(v, _mm_set1_epi8('f' + 1)));
        all = _mm_and_si128(all, _mm_or_si128(digit, letter));
    }
    return _mm_movemask_epi8(all) == 0xffff;
#else
    // For bytes below 0x80, `between(m, n)` sets the top bit of each byte b with m < b < n;
    // bytes from 0x80 up never get it.
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kTops = kOnes * 0x80;
    unsigned bad = 0;
    for (std::size_t i = 0; i < 64; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, text.data() + i, 8);
        const std::uint64_t low = x & (kOnes * 127);
        auto between = [&](std::uint64_t m, std::uint64_t n) {
            return (kOnes * (127 + n) - low) & ~x & (low + kOnes * (127 - m)) & kTops;
        };
        bad |= (between('0' - 1, '9' + 1) | between('a' - 1, 'f' + 1)) != kTops;
    }
    return bad == 0;
#endif
}

}  // namespace ombrelune
