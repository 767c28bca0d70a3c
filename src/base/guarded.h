#pragma once

// A value behind its own lock, for records that several threads read and change: readers get a
// copy, writers replace or change it, and the lock is held only for that, never across I/O, a
// wait or a callback, and never together with another lock.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ombrelune {

template <typename T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // A copy of the value. Any thread.
    T get() const {
        std::shared_lock lock(m_mutex);
        return m_value;
    }

    // Replaces the value. The old one is destroyed after the lock is released, so a large value
    // never keeps readers waiting while it is taken apart. Any thread.
    void set(T value) {
        {
            std::unique_lock lock(m_mutex);
            std::swap(m_value, value);
        }
    }

    // Changes the value in place under the lock. `change` must neither block nor take another
    // lock. Any thread.
    template <typename Change>
    void change(Change&& change) {
        std::unique_lock lock(m_mutex);
        change(m_value);
    }

    // The same, and returns a copy of the result.
    template <typename Change>
    T update(Change&& change) {
        std::unique_lock lock(m_mutex);
        change(m_value);
        return m_value;
    }

    // Returns what `look` makes of the value, under a shared lock: for reading a part of a large
    // value without copying all of it. `look` must neither block nor take another lock.
    template <typename Look>
    auto read(Look&& look) const {
        std::shared_lock lock(m_mutex);
        return look(m_value);
    }

  private:
    mutable std::shared_mutex m_mutex;
    T m_value{};
};

}  // namespace ombrelune
