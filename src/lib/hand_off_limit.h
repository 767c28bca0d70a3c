#pragma once

// How often the shell hands an address to the default browser: a burst of a few, then at most
// one a second, whatever asks (a page's command, a frame or a location change to a listed
// outside host). A page with no rights could otherwise start the browser dozens of times a
// second. Hand-offs over the limit are dropped, not queued.

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace ombrelune {

class HandOffLimit {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kBurst = 3;
    static constexpr Clock::duration kInterval = std::chrono::seconds(1);

    // Whether a hand-off now is within the limit; it counts only if so. Any thread.
    bool take() {
        std::lock_guard lock(m_mutex);
        const Clock::time_point now = m_clock();
        // Time earns hand-offs, one per interval, never more than a burst's worth.
        if (m_last && now > *m_last)
            m_credit = std::min<Clock::duration>(kBurst * kInterval, m_credit + (now - *m_last));
        if (!m_last || now > *m_last)
            m_last = now;
        if (m_credit < kInterval)
            return false;
        m_credit -= kInterval;
        return true;
    }

    // The time source, for tests that step through time. Before any take().
    void set_clock(std::function<Clock::time_point()> clock) {
        std::lock_guard lock(m_mutex);
        m_clock = std::move(clock);
    }

  private:
    std::mutex m_mutex;
    std::function<Clock::time_point()> m_clock = &Clock::now;
    Clock::duration m_credit = kBurst * kInterval;
    std::optional<Clock::time_point> m_last;
};

}  // namespace ombrelune
