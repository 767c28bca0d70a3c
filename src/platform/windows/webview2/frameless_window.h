#pragma once

// The Win32 window of the Windows port: frameless (the pages draw their own title bar), resizable
// from its edges, kept at or above its minimum inner size, painted in its background colour until
// the web view paints, and built hidden. Sizes the shell gives are logical pixels, scaled by the
// window's DPI. Knows nothing of the web view but the area it must cover.

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"
#include "platform/platform.h"

namespace ombrelune::platform::windows::webview2 {

class FramelessWindow {
  public:
    // What the web view inside must follow. Main thread.
    struct Events {
        // The area the web view covers (web_view_area), whenever it changes; not while the
        // window is minimised, whose client area is empty.
        std::function<void(RECT area)> resized;
        // The window took the keyboard focus (activated again, or asked to): the web view is
        // to take it over.
        std::function<void()> focused;
        // The window moved on the screen.
        std::function<void()> moved;
        std::function<void()> destroyed;
    };

    // Builds the window, hidden, at the configured inner size, a valid window size (centred on
    // the work area of the monitor it is created on when asked). Fails with the system's text.
    // Main thread.
    static Result<std::unique_ptr<FramelessWindow>> create(const WindowConfig& config,
                                                           Events events);

    FramelessWindow(const FramelessWindow&) = delete;
    FramelessWindow& operator=(const FramelessWindow&) = delete;
    ~FramelessWindow();

    HWND handle() const { return m_window; }
    bool is_open() const { return m_window != nullptr; }

    // The contract's window operations, on an open window with arguments that passed the
    // contract's checks (platform::Window's front makes them). Main thread.
    Result<void> show();
    Result<void> focus();
    Result<void> minimize();
    Result<void> unminimize();
    Result<void> close();
    bool is_fullscreen() const;
    Result<void> set_fullscreen(bool fullscreen);
    bool is_maximized() const;
    Result<void> maximize();
    Result<void> unmaximize();
    Result<void> toggle_maximize();
    bool is_minimized() const;
    bool is_visible() const;
    bool is_focused() const;
    Result<void> set_inner_size(double width, double height);
    Result<void> center();
    Result<std::optional<MonitorInfo>> current_monitor();
    Result<void> start_dragging();

    // Logical to physical pixels at the window's present scale.
    double scale() const;

    // The client area less the resizing border while the edges resize: a child window covering
    // a point takes its mouse input, so the web view must leave the border to the window.
    RECT web_view_area() const;

  private:
    FramelessWindow(const WindowConfig& config, Events events);
    LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);
    bool frameless() const;
    // Whether the edges resize now (not when maximised or in full screen), and how wide they are.
    bool edges_resize() const;
    int resize_border() const;
    LRESULT hit_test(POINT screen) const;
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam);

    HWND m_window = nullptr;
    Events m_events;
    std::optional<double> m_min_width, m_min_height, m_max_width, m_max_height;
    bool m_resizable = true;
    HBRUSH m_background = nullptr;
    // Maximised while hidden: shown maximised.
    bool m_maximize_on_show = false;
    // The window as it was before full screen, restored when full screen ends.
    bool m_fullscreen = false;
    LONG_PTR m_style_before_fullscreen = 0;
    WINDOWPLACEMENT m_placement_before_fullscreen{};
};

}  // namespace ombrelune::platform::windows::webview2
