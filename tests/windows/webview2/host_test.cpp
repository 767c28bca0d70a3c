// The port's window building with a stand-in for the loader and fakes of the environment, the
// controller and the web view, in a real Win32 window: what the controller is asked, the first
// page, the window kept hidden, events, and the loop ending when the last window closes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../test_support.h"
#include "fakes.h"
#include "platform/windows/webview2/webview2_host.h"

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
    return completed->Invoke(S_OK, g_environment);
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
        WindowConfig config;
        config.label = "main";
        config.title = "Ombrelune";
        config.address = "http://ombrelune.localhost/index.html";
        config.width = 1366;
        config.height = 768;
        config.min_width = 960;
        config.min_height = 600;
        config.decorations = false;
        config.visible = false;
        config.centered = true;
        config.background = Color{16, 15, 24};
        config.data_directory = folder() / L"Local" / L"com.ombrelune.desktop";
        return config;
    }

    FakeWebView m_web_view;
    FakeController m_controller{m_web_view};
    FakeEnvironment m_environment;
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
    // The web view covers the window and paints its colour, opaque, until the page does.
    EXPECT_EQ(m_controller.bounds.right, 1366);
    EXPECT_EQ(m_controller.bounds.bottom, 768);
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
    EXPECT_EQ(m_controller.bounds.right, 1200);
    EXPECT_EQ(m_controller.bounds.bottom, 700);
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

}  // namespace
}  // namespace ombrelune::platform::windows::webview2
