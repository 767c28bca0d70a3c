#include "platform/windows/webview2/frameless_window.h"

#include <algorithm>
#include <cmath>

#include "base/os_error.h"
#include "base/utf16.h"

namespace ombrelune::platform::windows::webview2 {

namespace {

constexpr wchar_t kClassName[] = L"OmbreluneWindow";

// The style of a window with edges to resize by but no caption or border drawn: the non-client
// area is taken back in WM_NCCALCSIZE.
DWORD window_style(const WindowConfig& config) {
    // WS_CLIPCHILDREN keeps the background fill from painting over child windows. WS_VISIBLE is
    // left out, so the window starts hidden.
    DWORD style = WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU;
    if (config.resizable)
        style |= WS_THICKFRAME;
    if (config.minimizable)
        style |= WS_MINIMIZEBOX;
    if (config.maximizable)
        style |= WS_MAXIMIZEBOX;
    if (config.decorations)
        style |= WS_CAPTION;
    return style;
}

Result<void> register_class() {
    // The static runs the registration once per process and keeps its outcome: later windows reuse
    // the class, and a failure is not tried again.
    static const bool registered = [] {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.style = CS_HREDRAW | CS_VREDRAW;
        // Messages sent during CreateWindowExW arrive before an object is attached, so the class
        // starts with the default procedure and create replaces it afterwards.
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // The program's icon, when its resources carry one (resource 1).
        window_class.hIcon = LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(1));
        window_class.lpszClassName = kClassName;
        return RegisterClassExW(&window_class) != 0;
    }();
    if (!registered)
        return fail(last_os_error_text());
    return {};
}

MONITORINFO monitor_info(HWND window) {
    // GetMonitorInfoW fails unless the size field is set. The nearest monitor is used, so a window
    // lying off every screen still gets one.
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
    return info;
}

int physical(double logical, double scale) {
    // Rounds to the nearest pixel, halves away from zero: 5 at a scale of 1.5 is 7.5 and becomes
    // 8.
    return static_cast<int>(std::lround(logical * scale));
}

}  // namespace

FramelessWindow::FramelessWindow(const WindowConfig& config, Events events)
    : m_events(std::move(events)),
      m_min_width(config.min_width),
      m_min_height(config.min_height),
      m_max_width(config.max_width),
      m_max_height(config.max_height),
      m_resizable(config.resizable) {}

FramelessWindow::~FramelessWindow() {
    if (m_window != nullptr) {
        // With the pointer cleared, the messages DestroyWindow sends go to the default procedure,
        // so the destructor does not set off the destroyed callback.
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
    // Deleted after the window, whose background fill uses the brush.
    if (m_background != nullptr)
        DeleteObject(m_background);
}

Result<std::unique_ptr<FramelessWindow>> FramelessWindow::create(const WindowConfig& config,
                                                                 Events events) {
    TRY(register_class());
    std::unique_ptr<FramelessWindow> self(new FramelessWindow(config, std::move(events)));
    self->m_background = CreateSolidBrush(
        RGB(config.background.red, config.background.green, config.background.blue));

    DWORD extended = 0;
    if (config.always_on_top)
        extended |= WS_EX_TOPMOST;
    // Built hidden whatever the configuration says: shown once the settings are applied.
    HWND window = CreateWindowExW(extended, kClassName, to_wide(config.title).c_str(),
                                  window_style(config), CW_USEDEFAULT, CW_USEDEFAULT,
                                  physical(config.width, 1), physical(config.height, 1), nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr)
        return fail(last_os_error_text());
    self->m_window = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self.get()));
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&window_procedure));
    if (!config.closable) {
        EnableMenuItem(GetSystemMenu(window, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    }
    // The frame change makes the window ask for its non-client area again, now answered here.
    SetWindowPos(window, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    TRY(self->set_inner_size(config.width, config.height));
    if (config.centered)
        TRY(self->center());
    return self;
}

double FramelessWindow::scale() const {
    // 96 DPI is a scale of 1, so 144 gives 1.5. A closed window, or a DPI that cannot be read,
    // counts as 1.
    const UINT dpi = m_window ? GetDpiForWindow(m_window) : 0;
    return dpi == 0 ? 1.0 : dpi / 96.0;
}

bool FramelessWindow::frameless() const {
    return !(GetWindowLongPtrW(m_window, GWL_STYLE) & WS_CAPTION);
}

bool FramelessWindow::edges_resize() const {
    return frameless() && m_resizable && !m_fullscreen && !IsZoomed(m_window);
}

int FramelessWindow::resize_border() const {
    return physical(5, scale());
}

LRESULT FramelessWindow::hit_test(POINT screen) const {
    // The edges resize; everything else is the page's (its drag regions move the window).
    if (!edges_resize())
        return HTCLIENT;
    RECT rect;
    GetWindowRect(m_window, &rect);
    const int border = resize_border();
    const bool left = screen.x < rect.left + border, right = screen.x >= rect.right - border;
    const bool top = screen.y < rect.top + border, bottom = screen.y >= rect.bottom - border;
    if (top && left)
        return HTTOPLEFT;
    if (top && right)
        return HTTOPRIGHT;
    if (bottom && left)
        return HTBOTTOMLEFT;
    if (bottom && right)
        return HTBOTTOMRIGHT;
    if (left)
        return HTLEFT;
    if (right)
        return HTRIGHT;
    if (top)
        return HTTOP;
    if (bottom)
        return HTBOTTOM;
    return HTCLIENT;
}

RECT FramelessWindow::web_view_area() const {
    RECT area{};
    if (m_window == nullptr)
        return area;
    GetClientRect(m_window, &area);
    if (edges_resize()) {
        const int border = resize_border();
        InflateRect(&area, -border, -border);
        // A window too small for its border still shows the page.
        area.right = std::max(area.right, area.left);
        area.bottom = std::max(area.bottom, area.top);
    }
    return area;
}

LRESULT CALLBACK FramelessWindow::window_procedure(HWND window, UINT message, WPARAM wparam,
                                                   LPARAM lparam) {
    // Null once WM_NCDESTROY or the destructor has cleared it. The default procedure then handles
    // what still arrives.
    auto* self = reinterpret_cast<FramelessWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr)
        return DefWindowProcW(window, message, wparam, lparam);
    return self->handle_message(message, wparam, lparam);
}

LRESULT FramelessWindow::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
    HWND window = m_window;
    switch (message) {
        case WM_NCCALCSIZE:
            if (wparam == TRUE && frameless()) {
                // No frame: the client area is the whole window. Maximised, the window reaches past
                // the work area by its resize border, which must not be covered.
                if (IsZoomed(window)) {
                    auto* sizes = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
                    const MONITORINFO info = monitor_info(window);
                    sizes->rgrc[0] = info.rcWork;
                }
                return 0;
            }
            break;
        case WM_NCHITTEST:
            if (!frameless())
                break;  // a decorated window's frame and caption answer for themselves
            return hit_test(
                POINT{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))});
        case WM_GETMINMAXINFO: {
            // The client area is the window, so the limits apply as they are (scaled).
            auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
            const double factor = scale();
            if (m_min_width)
                limits->ptMinTrackSize.x = physical(*m_min_width, factor);
            if (m_min_height)
                limits->ptMinTrackSize.y = physical(*m_min_height, factor);
            if (m_max_width)
                limits->ptMaxTrackSize.x = physical(*m_max_width, factor);
            if (m_max_height)
                limits->ptMaxTrackSize.y = physical(*m_max_height, factor);
            return 0;
        }
        case WM_ERASEBKGND: {
            RECT rect;
            GetClientRect(window, &rect);
            FillRect(reinterpret_cast<HDC>(wparam), &rect, m_background);
            return 1;
        }
        case WM_SIZE:
            // Minimised, the client area is empty: the page keeps the size it had.
            if (wparam != SIZE_MINIMIZED && m_events.resized)
                m_events.resized(web_view_area());
            return 0;
        case WM_MOVE:
            if (m_events.moved)
                m_events.moved();
            return 0;
        case WM_SETFOCUS:
            // Activating a window (Alt+Tab, a click on the taskbar) focuses the window itself,
            // not the web view inside it, whose page would not get the keys.
            if (m_events.focused)
                m_events.focused();
            return 0;
        case WM_DPICHANGED: {
            // Keep the logical size on a monitor of another scale: take the size Windows proposes.
            const auto* proposed = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window, nullptr, proposed->left, proposed->top,
                         proposed->right - proposed->left, proposed->bottom - proposed->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_NCDESTROY: {
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            m_window = nullptr;
            const LRESULT result = DefWindowProcW(window, message, wparam, lparam);
            if (m_events.destroyed)
                m_events.destroyed();  // may destroy this object: nothing of it is used after
            return result;
        }
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

Result<void> FramelessWindow::show() {
    if (IsIconic(m_window))
        ShowWindow(m_window, SW_RESTORE);
    else if (m_maximize_on_show && !m_fullscreen)
        ShowWindow(m_window, SW_SHOWMAXIMIZED);
    else
        ShowWindow(m_window, SW_SHOW);
    m_maximize_on_show = false;
    return {};
}

Result<void> FramelessWindow::focus() {
    SetForegroundWindow(m_window);
    SetFocus(m_window);
    return {};
}

Result<void> FramelessWindow::minimize() {
    ShowWindow(m_window, SW_MINIMIZE);
    return {};
}

Result<void> FramelessWindow::unminimize() {
    if (IsIconic(m_window))
        ShowWindow(m_window, SW_RESTORE);
    return {};
}

Result<void> FramelessWindow::close() {
    if (!DestroyWindow(m_window))
        return fail(last_os_error_text());
    return {};
}

bool FramelessWindow::is_fullscreen() const {
    return m_fullscreen;
}

Result<void> FramelessWindow::set_fullscreen(bool fullscreen) {
    if (fullscreen == m_fullscreen)
        return {};
    if (fullscreen) {
        m_placement_before_fullscreen.length = sizeof m_placement_before_fullscreen;
        GetWindowPlacement(m_window, &m_placement_before_fullscreen);
        m_style_before_fullscreen = GetWindowLongPtrW(m_window, GWL_STYLE);
        // The whole monitor, taskbar included, without edges to resize by.
        const MONITORINFO info = monitor_info(m_window);
        m_fullscreen = true;
        SetWindowLongPtrW(
            m_window, GWL_STYLE,
            (m_style_before_fullscreen & ~(WS_THICKFRAME | WS_CAPTION | WS_MAXIMIZE)) | WS_POPUP);
        SetWindowPos(m_window, HWND_TOP, info.rcMonitor.left, info.rcMonitor.top,
                     info.rcMonitor.right - info.rcMonitor.left,
                     info.rcMonitor.bottom - info.rcMonitor.top,
                     SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
    } else {
        m_fullscreen = false;
        SetWindowLongPtrW(m_window, GWL_STYLE, m_style_before_fullscreen);
        SetWindowPlacement(m_window, &m_placement_before_fullscreen);
        SetWindowPos(m_window, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
    }
    return {};
}

bool FramelessWindow::is_maximized() const {
    if (!IsWindowVisible(m_window))
        return m_maximize_on_show;
    return IsZoomed(m_window) != FALSE;
}

Result<void> FramelessWindow::maximize() {
    // A hidden window stays hidden, and opens maximised when shown: it is never seen at its
    // restored size first.
    if (IsWindowVisible(m_window))
        ShowWindow(m_window, SW_MAXIMIZE);
    else
        m_maximize_on_show = true;
    return {};
}

Result<void> FramelessWindow::unmaximize() {
    if (!IsWindowVisible(m_window))
        m_maximize_on_show = false;
    else if (IsZoomed(m_window))
        ShowWindow(m_window, SW_RESTORE);
    return {};
}

Result<void> FramelessWindow::toggle_maximize() {
    return is_maximized() ? unmaximize() : maximize();
}

bool FramelessWindow::is_minimized() const {
    return IsIconic(m_window) != FALSE;
}

bool FramelessWindow::is_visible() const {
    return IsWindowVisible(m_window) != FALSE;
}

bool FramelessWindow::is_focused() const {
    return GetForegroundWindow() == m_window;
}

Result<void> FramelessWindow::set_inner_size(double width, double height) {
    const double factor = scale();
    RECT rect{0, 0, physical(width, factor), physical(height, factor)};
    // A decorated window's frame comes on top of the inner size; a frameless one has none.
    const LONG_PTR style = GetWindowLongPtrW(m_window, GWL_STYLE);
    if (style & WS_CAPTION)
        AdjustWindowRectExForDpi(&rect, static_cast<DWORD>(style), FALSE,
                                 static_cast<DWORD>(GetWindowLongPtrW(m_window, GWL_EXSTYLE)),
                                 GetDpiForWindow(m_window));
    // The minimum size holds here as when the user drags an edge.
    if (!SetWindowPos(m_window, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                      SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE))
        return fail(last_os_error_text());
    return {};
}

Result<void> FramelessWindow::center() {
    RECT rect;
    GetWindowRect(m_window, &rect);
    const RECT work = monitor_info(m_window).rcWork;
    const LONG width = rect.right - rect.left;
    const LONG height = rect.bottom - rect.top;
    const LONG x = work.left + ((work.right - work.left) - width) / 2;
    const LONG y = work.top + ((work.bottom - work.top) - height) / 2;
    if (!SetWindowPos(m_window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE))
        return fail(last_os_error_text());
    return {};
}

Result<std::optional<MonitorInfo>> FramelessWindow::current_monitor() {
    HMONITOR monitor = MonitorFromWindow(m_window, MONITOR_DEFAULTTONULL);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (monitor == nullptr || !GetMonitorInfoW(monitor, &info))
        return std::optional<MonitorInfo>();
    return std::optional<MonitorInfo>(MonitorInfo{
        static_cast<std::uint32_t>(info.rcMonitor.right - info.rcMonitor.left),
        static_cast<std::uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top), scale()});
}

Result<void> FramelessWindow::start_dragging() {
    // The press that started it belongs to the web view; hand the drag to the window's own move
    // loop as a press on a caption would.
    ReleaseCapture();
    POINT cursor;
    GetCursorPos(&cursor);
    PostMessageW(m_window, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
    return {};
}

}  // namespace ombrelune::platform::windows::webview2
