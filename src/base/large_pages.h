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

namespace detail {

inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// Rounds `bytes` up to whole pages of `page` bytes (a power of two).
constexpr std::uintptr_t round_up(std::uintptr_t bytes, std::uintptr_t page) {
    return (bytes + page - 1) & ~(page - 1);
}

#if defined(__linux__)
// Gives `advice` for the whole pages of `page` bytes that lie inside the buffer.
inline void advise_whole_pages(void* data, std::size_t bytes, std::uintptr_t page, int advice) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = round_up(start, page);
    const std::uintptr_t end = (start + bytes) & ~(page - 1);
    if (end > begin)
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}
#endif

}  // namespace detail

inline void advise_large_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    detail::advise_whole_pages(data, bytes, detail::kLargePageBytes, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// prefault_pages: makes the system back the whole pages inside a buffer that is about to be
// filled, in one call: a fresh buffer of megabytes otherwise costs a page fault per 4 KiB, each
// of which on a virtual machine costs microseconds. Where the call is not offered, the pages are
// faulted in as they are written, as usual.
inline void prefault_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    detail::advise_whole_pages(data, bytes, 4096, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

namespace detail {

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
            const std::size_t rounded = detail::round_up(bytes, kLargePageBytes);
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

// An allocator for containers that may grow to a megabyte and more and are filled at start-up
// (the file list of a large install, its path index): from 1 MiB on, whole large pages, aligned
// and advised, so that such a container costs a page fault or two instead of hundreds. Smaller
// requests come from the allocator as usual.
template <typename T>
struct LargePageAllocator {
    using value_type = T;

    LargePageAllocator() = default;
    template <typename U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        const std::size_t bytes = count * sizeof(T);
        if (!is_large(bytes))
            return static_cast<T*>(::operator new(bytes));
        void* data = ::operator new (rounded(bytes), std::align_val_t{detail::kLargePageBytes});
        advise_large_pages(data, rounded(bytes));
        return static_cast<T*>(data);
    }
    void deallocate(T* data, std::size_t count) noexcept {
        if (is_large(count * sizeof(T)))
            ::operator delete (data, std::align_val_t{detail::kLargePageBytes});
        else
            ::operator delete(data);
    }

    template <typename U>
    friend bool operator==(const LargePageAllocator&, const LargePageAllocator<U>&) {
        return true;
    }

  private:
    static constexpr bool is_large(std::size_t bytes) {
        return bytes >= detail::kLargePageBytes / 2;
    }
    static constexpr std::size_t rounded(std::size_t bytes) {
        return detail::round_up(bytes, detail::kLargePageBytes);
    }
};

}  // namespace ombrelune
