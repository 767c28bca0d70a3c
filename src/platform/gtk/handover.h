#pragma once

// GLib hands work from one thread to another (its worker pool, its main contexts) with locks of
// its own, which the thread sanitizer does not see, so it would take what a worker does with an
// object the main thread made for a race. These marks tell it of such a hand-over: the thread
// giving `object` away marks it handed over just before, the thread taking it up marks it taken
// over before it touches it. In other builds they are nothing.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace ombrelune::platform::gtk {

inline void mark_handed_over([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(object);
#endif
}

inline void mark_taken_over([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(object);
#endif
}

}  // namespace ombrelune::platform::gtk
