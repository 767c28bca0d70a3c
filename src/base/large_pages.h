#pragma once

// advise_large_pages: asks the system to back a large buffer with large pages (2 MiB) where it
// offers them on request. A buffer of several megabytes filled once at start-up (the install
// record, its texts and index) then costs a handful of page faults instead of one per 4 KiB,
// which on a virtual machine is most of what filling it costs. Only the whole 2 MiB pieces that
// lie inside the buffer are advised; a buffer smaller than that, or a system without the
// request, is left as it is. Advice only: nothing about the buffer's use changes.
//
// Header only, no dependency beyond the C++ library and the system's memory calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ombrelune {

inline void advise_large_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kLargePage - 1);
    if (end > begin)
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

namespace detail {

inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

struct LargeBufferDelete {
    bool aligned = false;
    void operator()(char* data) const {
        if (aligned)
            ::operator delete (data, std::align_val_t{kLargePageBytes});
        else
            ::operator delete(data);
    }
};

}  // namespace detail

// A buffer of chars allocated for large pages: from 2 MiB on, aligned to 2 MiB and rounded up
// to whole large pages (so that none of it is left to small pages), and advised; smaller ones
// come from the allocator as usual. Contents are not initialised.
class LargeBuffer {
  public:
    LargeBuffer() = default;
    explicit LargeBuffer(std::size_t bytes) {
        using detail::kLargePageBytes;
        if (bytes >= kLargePageBytes) {
            const std::size_t rounded = (bytes + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
            m_data.reset(
                static_cast<char*>(::operator new (rounded, std::align_val_t{kLargePageBytes})));
            m_data.get_deleter().aligned = true;
            advise_large_pages(m_data.get(), rounded);
        } else {
            m_data.reset(static_cast<char*>(::operator new(bytes)));
        }
    }

    char* get() const { return m_data.get(); }

  private:
    std::unique_ptr<char, detail::LargeBufferDelete> m_data;
};

}  // namespace ombrelune
