/*
 * Runs the main thread's message loop and lets other threads have work done on it. post queues a
 * task under the mutex and wakes the loop with a message to a message-only window, whose procedure
 * finds the loop object and has run_tasks empty the queue. run makes that window, calls the start
 * function and then dispatches until a quit message arrives. Once run has ended that way, or its
 * start function has failed, new tasks are dropped.
 */
#include "platform/windows/webview2/event_loop.h"

#include "base/os_error.h"

namespace ombrelune::platform::windows::webview2 {

namespace {

// Numbers from WM_APP up are left to applications, so this one cannot be taken for a system
// message.
constexpr UINT kRunTasks = WM_APP + 1;
constexpr wchar_t kClassName[] = L"OmbreluneTasks";

}  // namespace

Win32EventLoop::~Win32EventLoop() {
    // Windows lets only the creating thread destroy a window, so the loop must be destroyed on the
    // thread that called run. Holding the lock is no deadlock: the messages sent meanwhile go to
    // DefWindowProcW, which never takes it.
    std::lock_guard lock(m_mutex);
    if (m_message_window != nullptr)
        DestroyWindow(m_message_window);
}

LRESULT CALLBACK Win32EventLoop::window_procedure(HWND window, UINT message, WPARAM wparam,
                                                  LPARAM lparam) {
    if (message == kRunTasks) {
        // Zero until run has stored the pointer, which happens after CreateWindowExW returns.
        auto* self = reinterpret_cast<Win32EventLoop*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr)
            self->run_tasks();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void Win32EventLoop::run_tasks() {
    // One batch at a time, taken under the lock and run without it: a task may post more.
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_mutex);
        // Running tasks under the lock would deadlock as soon as one called post. The swap leaves
        // the queue empty, so such a post sends a fresh message and its task runs in a later
        // batch.
        batch.swap(m_tasks);
    }
    for (auto& task : batch)
        task();
}

Result<int> Win32EventLoop::run(std::function<Result<void>()> on_start) {
    // Set before on_start is called, so on_main_thread already answers correctly inside it.
    m_main_thread = GetCurrentThreadId();
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kClassName;
    RegisterClassExW(&window_class);  // fails harmlessly when a loop ran before
    // Under Wine the first window of a process was seen to fail now and then, with no error
    // code, while another process started the prefix's desktop; a failure with a code is final.
    HWND window = nullptr;
    for (int attempt = 0; attempt < 5 && window == nullptr; ++attempt) {
        if (attempt > 0)
            Sleep(200);
        // Cleared so that a code found after the call was set by it. Five attempts with four
        // pauses wait 800 ms at most.
        SetLastError(0);
        window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
        if (window == nullptr && GetLastError() != 0)
            return fail(last_os_error_text());
    }
    if (window == nullptr)
        return fail("the event loop's message window could not be made");
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    {
        // Storing the window and looking for waiting tasks under one lock leaves no gap: a task is
        // either seen here or posted when the window is already known.
        std::lock_guard lock(m_mutex);
        m_message_window = window;
        // Tasks posted before the loop ran.
        if (!m_tasks.empty())
            PostMessageW(window, kRunTasks, 0, 0);
    }

    if (auto started = on_start(); !started) {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        return tl::unexpected(started.error());
    }
    MSG message;
    int exit_code = 0;
    for (;;) {
        // Despite its type, the result has three cases: -1 for an error, 0 for the quit message,
        // and anything else for a message to dispatch.
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == -1)
            return fail(last_os_error_text());
        if (got == 0) {
            exit_code = static_cast<int>(message.wParam);
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_tasks.clear();
    return exit_code;
}

bool Win32EventLoop::dispatch_until(const std::function<bool()>& done) {
    MSG message;
    // A condition that already holds returns without waiting. After that it is checked again only
    // when a message has been dispatched, so whatever fulfils it must arrive through one.
    while (!done()) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got <= 0) {
            // GetMessageW has taken the quit message off the queue. It is posted again with its
            // exit code, or run would go on waiting.
            if (got == 0)
                PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

void Win32EventLoop::post(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    if (m_ended)
        return;
    m_tasks.push_back(std::move(task));
    // One message serves the whole queue: three posts in a row send one message and run as a batch
    // of three. Before the window exists nothing is sent, and run makes up for it.
    if (m_message_window != nullptr && m_tasks.size() == 1)
        PostMessageW(m_message_window, kRunTasks, 0, 0);
}

void Win32EventLoop::quit(int exit_code) {
    // PostQuitMessage acts on the calling thread's queue, so it has to run as a task on the loop's
    // thread. Tasks queued earlier run first.
    post([exit_code] { PostQuitMessage(exit_code); });
}

}  // namespace ombrelune::platform::windows::webview2
