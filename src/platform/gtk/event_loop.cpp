/*
 * Runs GLib's default main context until quit() and carries tasks from other threads to it. run()
 * posts the start function, loops unless that has already asked to quit, and returns the start
 * error or the exit code.
 */
#include "platform/gtk/event_loop.h"

#include <utility>

namespace ombrelune::platform::gtk {

Result<int> GtkEventLoop::run(std::function<Result<void>()> on_start) {
    m_main_thread = std::this_thread::get_id();
    m_loop = g_main_loop_new(nullptr, FALSE);
    std::optional<Error> start_error;
    post([&] {
        if (auto started = on_start(); !started) {
            start_error = started.error();
            quit(1);
        }
    });
    {
        // GLib runs a posted task at once when the calling thread can acquire the context, so
        // on_start may have called quit() before the loop runs. That quit() had no running loop to
        // stop; the stored exit code keeps the loop from starting.
        std::lock_guard lock(m_mutex);
        if (!m_exit_code)
            m_running = true;
    }
    if (m_running)
        g_main_loop_run(m_loop);
    m_ended = true;
    g_main_loop_unref(m_loop);
    m_loop = nullptr;
    if (start_error)
        return tl::unexpected(*start_error);
    std::lock_guard lock(m_mutex);
    return m_exit_code.value_or(0);
}

void GtkEventLoop::post(std::function<void()> task) {
    if (m_ended)
        return;
    auto* heap = new std::function<void()>(std::move(task));
    // On the thread that owns the context the task runs before post() returns, so a caller must
    // not hold a lock the task takes. The last callback frees the task whether or not it ran.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* self_task = static_cast<std::function<void()>*>(data);
            (*self_task)();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkEventLoop::quit(int exit_code) {
    std::lock_guard lock(m_mutex);
    // The first exit code wins: quit(1) followed by quit(0) ends with 1.
    if (!m_exit_code)
        m_exit_code = exit_code;
    if (m_running && m_loop)
        g_main_loop_quit(m_loop);  // thread-safe in GLib
}

}  // namespace ombrelune::platform::gtk
