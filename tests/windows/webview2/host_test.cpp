// The port's window building with a stand-in for the loader and fakes of the environment, the
// controller and the web view, in a real Win32 window with the web view's child window over it:
// what the controller is asked, the first page, the window kept hidden, events, the loop ending
// when the last window closes, and the window as a player uses it (edges, minimising, focus,
// moves, an element's full screen, a lost page or browser).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../test_support.h"
#include "fakes_window.h"
#include "platform/windows/webview2/webview2_host.h"
#include "window_support.h"

namespace ombrelune::platform::windows::webview2 {
namespace {

using namespace testing;
using ::testing::ElementsAre;

FakeEnvironment* g_environment = nullptr;
std::string g_data_folder;

HRESULT STDAPICALLTYPE
fake_create(PCWSTR, PCWSTR data_folder, ICoreWebView2EnvironmentOptions*,
            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed) {
    g_data_folder = text_of(data_folder);
    // CreateCoreWebView2EnvironmentWithOptions completes on a later turn of the message loop.
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler(completed);
    FakeEnvironment* environment = g_environment;
    later([handler, environment] { handler->Invoke(S_OK, environment); });
    return S_OK;
}

HRESULT STDAPICALLTYPE fake_version(PCWSTR, ICoreWebView2EnvironmentOptions*, LPWSTR* version) {
    *version = task_memory_copy(L"131.0.2903.70");
    return S_OK;
}

struct CountingDialogs final : Dialogs {
    void show_runtime_missing() override { ++shown; }
    int shown = 0;
};

class WebView2HostTest : public ombrelune::testing::TempFolderTest {
  protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        m_environment.controller = &m_controller;
        g_environment = &m_environment;
    }

    WindowConfig main_window() {
        WindowConfig config = main_window_attributes();
        config.title = "Ombrelune";
        config.address = "http://ombrelune.localhost/index.html";
        config.data_directory = folder() / L"Local" / L"com.ombrelune.desktop";
        return config;
    }

    // Builds the main window and shows it; the web view's child window is then over it.
    std::shared_ptr<Window> shown_window() {
        auto made = m_host.create_window(main_window());
        EXPECT_TRUE(made) << made.error().message();
        if (!made)
            return nullptr;
        m_frame = FindWindowW(L"OmbreluneWindow", L"Ombrelune");
        EXPECT_TRUE((*made)->show());
        settle();
        return *made;
    }

    RECT client_on_screen() const {
        RECT rect{};
        GetClientRect(m_frame, &rect);
        MapWindowPoints(m_frame, nullptr, reinterpret_cast<POINT*>(&rect), 2);
        return rect;
    }

    FakeEnvironment m_environment;
    FakeWebView m_web_view;
    WindowedController m_controller{m_web_view, m_environment};
    HWND m_frame = nullptr;
    // Made after the fakes, gone before them.
    Win32EventLoop m_loop;
    CountingDialogs m_dialogs;
    WebView2Host m_host{m_loop, m_dialogs, Loader{fake_create, fake_version}};
};

TEST_F(WebView2HostTest, BuildsTheWebViewIntoTheHiddenWindowAndEndsWithIt) {
    Win32EventLoop loop;
    CountingDialogs dialogs;
    WebView2Host host(loop, dialogs, Loader{fake_create, fake_version});

    auto made = host.create_window(main_window());
    ASSERT_TRUE(made) << made.error().message();
    auto window = *made;
    HWND frame = FindWindowW(L"OmbreluneWindow", L"Ombrelune");
    ASSERT_NE(frame, nullptr);

    EXPECT_EQ(dialogs.shown, 0);
    EXPECT_EQ(g_data_folder, from_wide(main_window().data_directory.native()));
    EXPECT_EQ(m_environment.controller_parent, frame);
    // The web view covers the window but its resizing border, and paints the window's colour,
    // opaque, until the page does.
    EXPECT_EQ(text(m_controller.bounds), text(RECT{5, 5, 1361, 763}));
    EXPECT_EQ(m_controller.background.A, 255);
    EXPECT_EQ(m_controller.background.R, 16);
    EXPECT_EQ(m_controller.background.G, 15);
    EXPECT_EQ(m_controller.background.B, 24);
    EXPECT_EQ(m_controller.external_drop, FALSE);
    // The first page waits for a turn of the loop, so the filters added meanwhile are in place.
    EXPECT_TRUE(m_web_view.navigations.empty());
    EXPECT_FALSE(IsWindowVisible(frame));  // until the settings are applied
    EXPECT_EQ(host.find_window("main"), window);

    ASSERT_TRUE(window->set_inner_size(1200, 700));
    EXPECT_EQ(text(m_controller.bounds), text(RECT{5, 5, 1195, 695}));
    ASSERT_TRUE(window->set_zoom(1.25));
    EXPECT_EQ(m_controller.zoom, 1.25);
    EXPECT_FALSE(window->set_zoom(0));

    // An event goes out on the loop; closing the last window then ends the loop with 0.
    auto ran = loop.run([&]() -> Result<void> {
        host.emit("game-patch", "null");
        loop.post([&] { EXPECT_TRUE(window->close()); });
        return {};
    });
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(*ran, 0);
    EXPECT_THAT(m_web_view.navigations, ElementsAre("http://ombrelune.localhost/index.html"));
    EXPECT_THAT(m_web_view.posted, ElementsAre(R"({"event":"game-patch","payload":null})"));
    EXPECT_EQ(m_controller.closed, 1);
    EXPECT_FALSE(IsWindow(frame));
    EXPECT_EQ(host.find_window("main"), nullptr);
    EXPECT_EQ(window->show().error().message(), "window closed");
}

TEST_F(WebView2HostTest, WebViewThatCannotBeMadeFailsTheBuildAndLeavesNoWindow) {
    m_environment.controller = nullptr;  // CreateCoreWebView2Controller fails
    Win32EventLoop loop;
    CountingDialogs dialogs;
    WebView2Host host(loop, dialogs, Loader{fake_create, fake_version});

    auto made = host.create_window(main_window());
    ASSERT_FALSE(made);
    EXPECT_EQ(dialogs.shown, 0);
    EXPECT_EQ(FindWindowW(L"OmbreluneWindow", nullptr), nullptr);
    EXPECT_EQ(host.find_window("main"), nullptr);
}

// A player resizes by the edges and corners although the web view's child window is over the
// client area; the page's own area is the web view's. Maximised, the page reaches the edges.
TEST_F(WebView2HostTest, EdgesAndCornersResizeWithTheWebViewOverTheWindow) {
    auto window = shown_window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(IsWindow(m_controller.child));

    const RECT c = client_on_screen();
    const LONG mid_x = (c.left + c.right) / 2, mid_y = (c.top + c.bottom) / 2;
    struct Case {
        const char* where;
        POINT point;
        LRESULT expected;
    };
    for (const Case& at : {
             Case{"left", {c.left + 1, mid_y}, HTLEFT},
             Case{"right", {c.right - 2, mid_y}, HTRIGHT},
             Case{"top", {mid_x, c.top + 1}, HTTOP},
             Case{"bottom", {mid_x, c.bottom - 2}, HTBOTTOM},
             Case{"top left", {c.left + 1, c.top + 1}, HTTOPLEFT},
             Case{"top right", {c.right - 2, c.top + 1}, HTTOPRIGHT},
             Case{"bottom left", {c.left + 1, c.bottom - 2}, HTBOTTOMLEFT},
             Case{"bottom right", {c.right - 2, c.bottom - 2}, HTBOTTOMRIGHT},
             Case{"inside the border", {c.left + 6, mid_y}, HTCLIENT},
         }) {
        // The window the mouse is over answers, as for a real press.
        HWND under = WindowFromPoint(at.point);
        EXPECT_EQ(SendMessageW(under, WM_NCHITTEST, 0, MAKELPARAM(at.point.x, at.point.y)),
                  at.expected)
            << at.where;
    }
    EXPECT_EQ(WindowFromPoint(POINT{mid_x, mid_y}), m_controller.child);  // the page's

    ASSERT_TRUE(window->maximize());
    settle();
    RECT client{};
    GetClientRect(m_frame, &client);
    EXPECT_EQ(text(m_controller.bounds), text(client));
}

TEST_F(WebView2HostTest, MinimisedPageKeepsItsSize) {
    auto window = shown_window();
    ASSERT_TRUE(window);
    const std::string before = text(m_controller.bounds);

    ASSERT_TRUE(window->minimize());
    settle();
    ASSERT_TRUE(IsIconic(m_frame));
    EXPECT_EQ(text(m_controller.bounds), before);
    ASSERT_TRUE(window->unminimize());
    settle();
    EXPECT_EQ(text(m_controller.bounds), before);
}

// Alt+Tab back to the window gives the keys to the page; a move is told to the web view.
TEST_F(WebView2HostTest, ActivationFocusesTheWebViewAndMovesAreTold) {
    auto window = shown_window();
    ASSERT_TRUE(window);

    HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_POPUP | WS_VISIBLE, 0, 0, 200,
                                 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(other, nullptr);
    SetForegroundWindow(other);
    settle();
    ASSERT_NE(GetForegroundWindow(), m_frame);
    const int focus_moves = m_controller.focus_moves;
    SetForegroundWindow(m_frame);
    settle();
    EXPECT_EQ(GetForegroundWindow(), m_frame);
    EXPECT_GT(m_controller.focus_moves, focus_moves);
    DestroyWindow(other);

    const int notices = m_controller.position_notices;
    SetWindowPos(m_frame, nullptr, 40, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    settle();
    EXPECT_GT(m_controller.position_notices, notices);
}

// A page's element in full screen (requestFullscreen) takes the window with it, and back; a full
// screen the shell asked for stays when the element leaves its own.
TEST_F(WebView2HostTest, ElementFullScreenTakesTheWindowWithItAndBack) {
    auto window = shown_window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(m_web_view.ContainsFullScreenElementChanged);
    const auto element = [&](BOOL contains) {
        m_web_view.full_screen_element = contains;
        m_web_view.ContainsFullScreenElementChanged->Invoke(&m_web_view, nullptr);
        settle();
        return window->is_fullscreen().value_or(!contains);
    };
    struct Case {
        bool shell_full_screen;
        bool entered, after_leaving;
    };
    for (const Case& c : {Case{false, true, false}, Case{true, true, true}}) {
        ASSERT_TRUE(window->set_fullscreen(c.shell_full_screen));
        EXPECT_EQ(element(TRUE), c.entered) << c.shell_full_screen;
        // Full screen has no edges to resize by: the page takes the whole monitor.
        RECT client{};
        GetClientRect(m_frame, &client);
        EXPECT_EQ(text(m_controller.bounds), text(client));
        EXPECT_EQ(client.right, GetSystemMetrics(SM_CXSCREEN));
        EXPECT_EQ(element(FALSE), c.after_leaving) << c.shell_full_screen;
    }
}

// A lost page or browser does not leave the window blank: it shows its first page again, in a
// new web view when the browser is gone, with the filters the window had.
TEST_F(WebView2HostTest, LostProcessBringsBackTheFirstPage) {
    struct Case {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
        bool navigated_again, rebuilt;
    };
    for (const Case& c : {
             Case{COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, true, false},
             Case{COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, false, true},
             Case{COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, false, false},
             Case{COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, false, false},
         }) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        FakeWebView first_view, second_view;
        WindowedController first{first_view, m_environment}, second{second_view, m_environment};
        m_environment.controller = &first;
        Win32EventLoop loop;
        CountingDialogs dialogs;
        WebView2Host host(loop, dialogs, Loader{fake_create, fake_version});
        auto made = host.create_window(main_window());
        ASSERT_TRUE(made) << made.error().message();
        auto window = *made;
        window->add_request_filter("https://game.example/*",
                                   [](const WebRequest&) { return std::optional<WebResponse>(); });
        const std::size_t filters = first_view.filters.size();

        m_environment.controller = &second;
        FakeProcessFailedArgs failure(c.kind);
        ASSERT_TRUE(first_view.ProcessFailed);
        // The window recovers on the loop, after the event.
        auto ran = loop.run([&]() -> Result<void> {
            first_view.ProcessFailed->Invoke(&first_view, &failure);
            loop.quit(0);
            return {};
        });
        ASSERT_TRUE(ran) << ran.error().message();

        const std::string entry = main_window().address;
        const std::vector<std::string> once{entry}, twice{entry, entry};
        EXPECT_EQ(first_view.navigations, c.navigated_again ? twice : once);
        EXPECT_EQ(first.closed, c.rebuilt ? 1 : 0);
        if (c.rebuilt) {
            EXPECT_THAT(second_view.navigations, ElementsAre(entry));
            EXPECT_EQ(second_view.filters.size(), filters);
            EXPECT_EQ(text(second.bounds), text(first.bounds));
        } else {
            EXPECT_TRUE(second_view.navigations.empty());
        }
        EXPECT_EQ(host.find_window("main"), window);
        ASSERT_TRUE(window->close());
        settle();
    }
}

}  // namespace
}  // namespace ombrelune::platform::windows::webview2
