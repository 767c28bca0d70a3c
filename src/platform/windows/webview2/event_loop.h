#pragma once

// The Windows port's event loop: the thread's message loop, with tasks from any thread carried
// in by a message-only window.

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>

#include "platform/platform.h"

namespace ombrelune::platform::windows::webview2 {

class Win32EventLoop final : public EventLoop {
  public:
    Win32EventLoop() = default;
    ~Win32EventLoop() override;
    Win32EventLoop(const Win32EventLoop&) = delete;
    Win32EventLoop& operator=(const Win32EventLoop&) = delete;

    Result<int> run(std::function<Result<void>()> on_start) override;
    void post(std::function<void()> task) override;
    void quit(int exit_code) override;
    bool on_main_thread() const override { return GetCurrentThreadId() == m_main_thread; }

    // Dispatches the thread's messages until `done` holds, for the SDK's calls that complete
    // through the message loop. False when the loop was asked to end meanwhile (the quit is
    // kept for the outer loop). Main thread.
    bool dispatch_until(const std::function<bool()>& done);

  private:
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam);
    void run_tasks();

    DWORD m_main_thread = 0;
    std::mutex m_mutex;
    HWND m_message_window = nullptr;            // guarded by m_mutex once the loop runs
    std::deque<std::function<void()>> m_tasks;  // guarded by m_mutex
    bool m_ended = false;                       // guarded by m_mutex
};

}  // namespace ombrelune::platform::windows::webview2
