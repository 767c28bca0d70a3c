// The Win32 window of the Windows port under Wine, with a private Xvfb as its display
// (with-xvfb): every operation is read back with Win32 calls, not with the window's own answers.

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/webview2/frameless_window.h"
#include "window_support.h"

namespace ombrelune::platform::windows::webview2 {
namespace {

using testing::settle;
using testing::text;

RECT window_rect(HWND window) {
    // Starts zeroed, so a failed call leaves an empty rectangle at the origin instead of stray
    // values.
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

// The client area in screen coordinates.
RECT client_rect(HWND window) {
    RECT rect{};
    GetClientRect(window, &rect);
    // A RECT has the layout of two POINTs, so a count of 2 converts both corners from client to
    // screen coordinates. The result can then be compared directly with window_rect.
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

MONITORINFO monitor_of(HWND window) {
    MONITORINFO info{};
    // GetMonitorInfoW needs the size filled in beforehand; without it the call fails and the
    // rectangles stay zero.
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
    return info;
}

// The main window as the shell builds it.
WindowConfig main_window() {
    WindowConfig config = main_window_attributes();
    config.title = "Ombrelune";
    return config;
}

// Each test gets its own hidden window. The callbacks record into the fixture what the window
// reports, while the raw handle lets a test ask Win32 directly, even after the window is closed.
class FramelessWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FramelessWindow::Events events;
        events.resized = [this](RECT client) { m_last_resize = client; };
        events.destroyed = [this] { ++m_destroyed; };
        auto made = FramelessWindow::create(main_window(), std::move(events));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // m_window unchecked.
        ASSERT_TRUE(made) << made.error().message();
        m_window = std::move(*made);
        m_handle = m_window->handle();
    }

    std::unique_ptr<FramelessWindow> m_window;
    HWND m_handle = nullptr;
    RECT m_last_resize{};
    int m_destroyed = 0;
};

TEST_F(FramelessWindowTest, BuiltHiddenFramelessAtItsSizeCentredOnTheWorkArea) {
    EXPECT_FALSE(IsWindowVisible(m_handle));
    EXPECT_EQ(GetWindowLongPtrW(m_handle, GWL_STYLE) & WS_CAPTION, 0);
    // A sizing border normally takes space from the client area; the rectangle comparison below
    // shows that here it takes none.
    EXPECT_NE(GetWindowLongPtrW(m_handle, GWL_STYLE) & WS_THICKFRAME, 0);  // edges resize
    wchar_t title[64] = {};
    GetWindowTextW(m_handle, title, 64);
    EXPECT_EQ(std::wstring(title), L"Ombrelune");

    // No frame: the inner size is the window's.
    const RECT window = window_rect(m_handle);
    EXPECT_EQ(text(client_rect(m_handle)), text(window));
    EXPECT_EQ(window.right - window.left, 1366);
    EXPECT_EQ(window.bottom - window.top, 768);
    const RECT work = monitor_of(m_handle).rcWork;
    // Equal margins need an even remainder: in a work area 1920 wide, 1920 - 1366 = 554 leaves 277
    // on each side.
    EXPECT_EQ(window.left - work.left, work.right - window.right)
        << text(window) << " in " << text(work);
    EXPECT_EQ(window.top - work.top, work.bottom - window.bottom)
        << text(window) << " in " << text(work);

    auto monitor = m_window->current_monitor();
    // The outer value tells whether the query succeeded, the inner one whether it found a monitor;
    // both are needed before the double dereference.
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_EQ(**monitor,
              (MonitorInfo{static_cast<std::uint32_t>(GetSystemMetrics(SM_CXSCREEN)),
                           static_cast<std::uint32_t>(GetSystemMetrics(SM_CYSCREEN)), 1.0}));
    EXPECT_EQ((**monitor).width, 1920u);  // the display with-xvfb made

    ASSERT_TRUE(m_window->show());
    settle();
    EXPECT_TRUE(IsWindowVisible(m_handle));
    // Until a web view covers it, the window shows its background colour, not white.
    HDC context = GetDC(m_handle);
    // RDW_ERASENOW erases before the call returns, so GetPixel can read the colour without pumping
    // messages.
    RedrawWindow(m_handle, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_ERASENOW);
    EXPECT_EQ(GetPixel(context, 20, 20), RGB(16, 15, 24));
    ReleaseDC(m_handle, context);
}

TEST_F(FramelessWindowTest, InnerSizeKeepsToTheMinimum) {
    struct Case {
        double width, height;
        LONG expected_width, expected_height;
    };
    for (const Case& c :
         {Case{1200, 700, 1200, 700}, Case{500, 400, 960, 600}, Case{1500.4, 599, 1500, 600}}) {
        ASSERT_TRUE(m_window->set_inner_size(c.width, c.height));
        settle();
        const RECT client = client_rect(m_handle);
        EXPECT_EQ(client.right - client.left, c.expected_width) << c.width << "x" << c.height;
        EXPECT_EQ(client.bottom - client.top, c.expected_height) << c.width << "x" << c.height;
        // The web view is told the new area, the resizing border left to the window.
        EXPECT_EQ(text(m_last_resize),
                  text(RECT{5, 5, c.expected_width - 5, c.expected_height - 5}));
    }
}

TEST_F(FramelessWindowTest, FullScreenCoversTheMonitorAndEndsWhereItBegan) {
    ASSERT_TRUE(m_window->show());
    settle();
    const RECT before = window_rect(m_handle);

    ASSERT_TRUE(m_window->set_fullscreen(true));
    settle();
    EXPECT_EQ(text(window_rect(m_handle)), text(monitor_of(m_handle).rcMonitor));
    EXPECT_EQ(text(client_rect(m_handle)), text(monitor_of(m_handle).rcMonitor));
    EXPECT_EQ(m_window->is_fullscreen(), true);

    ASSERT_TRUE(m_window->set_fullscreen(false));
    settle();
    EXPECT_EQ(text(window_rect(m_handle)), text(before));
    EXPECT_EQ(m_window->is_fullscreen(), false);
    EXPECT_NE(GetWindowLongPtrW(m_handle, GWL_STYLE) & WS_THICKFRAME, 0);
}

TEST_F(FramelessWindowTest, MaximisedWhileHiddenOpensMaximisedOnTheWorkArea) {
    const RECT before = window_rect(m_handle);
    ASSERT_TRUE(m_window->maximize());
    settle();
    EXPECT_FALSE(IsWindowVisible(m_handle));  // the settings do not show the window
    EXPECT_EQ(m_window->is_maximized(), true);

    ASSERT_TRUE(m_window->show());
    settle();
    EXPECT_TRUE(IsZoomed(m_handle));
    EXPECT_EQ(text(client_rect(m_handle)), text(monitor_of(m_handle).rcWork));

    ASSERT_TRUE(m_window->toggle_maximize());
    settle();
    EXPECT_FALSE(IsZoomed(m_handle));
    EXPECT_EQ(text(window_rect(m_handle)), text(before));
    ASSERT_TRUE(m_window->toggle_maximize());
    settle();
    EXPECT_TRUE(IsZoomed(m_handle));
}

TEST_F(FramelessWindowTest, MinimiseAndBack) {
    ASSERT_TRUE(m_window->show());
    ASSERT_TRUE(m_window->minimize());
    settle();
    EXPECT_TRUE(IsIconic(m_handle));
    EXPECT_EQ(m_window->is_minimized(), true);
    ASSERT_TRUE(m_window->unminimize());
    settle();
    EXPECT_FALSE(IsIconic(m_handle));
    EXPECT_TRUE(IsWindowVisible(m_handle));
}

TEST_F(FramelessWindowTest, CloseDestroysTheWindowOnce) {
    ASSERT_TRUE(m_window->close());
    EXPECT_FALSE(IsWindow(m_handle));
    EXPECT_FALSE(m_window->is_open());
    EXPECT_EQ(m_destroyed, 1);
}

}  // namespace
}  // namespace ombrelune::platform::windows::webview2
