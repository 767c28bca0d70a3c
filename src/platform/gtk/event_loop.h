/*
 * Declares the loop that run() drives on one thread while other threads may post tasks or ask it
 * to quit.
 */
#pragma once

// The GTK port's event loop: GLib's default main context.

#include <glib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/platform.h"

namespace ombrelune::platform::gtk {

class GtkEventLoop final : public EventLoop {
  public:
    Result<int> run(std::function<Result<void>()> on_start) override;
    void post(std::function<void()> task) override;
    void quit(int exit_code) override;
    bool on_main_thread() const override {
        return m_main_thread.load() == std::this_thread::get_id();
    }

  private:
    std::mutex m_mutex;  // guards the three below
    std::optional<int> m_exit_code;
    bool m_running = false;
    GMainLoop* m_loop = nullptr;
    // Atomic because post() reads it without taking the mutex.
    std::atomic<bool> m_ended{false};
    // Starts as the id of no thread, so on_main_thread() is false everywhere until run() stores
    // its caller's id.
    std::atomic<std::thread::id> m_main_thread{};
};

}  // namespace ombrelune::platform::gtk
