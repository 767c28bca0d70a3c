#pragma once

// The Windows port's windows and web views: each window is a frameless Win32 window holding a
// WebView2 controller, whose web view the WebView class sets up as the shell asks.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/windows/webview2/environment.h"
#include "platform/windows/webview2/event_loop.h"
#include "platform/windows/webview2/frameless_window.h"
#include "platform/windows/webview2/web_view.h"

namespace ombrelune::platform::windows::webview2 {

class WebView2Window;

class WebView2Host final : public WebViewHost {
  public:
    // `loader_folder` holds WebView2Loader.dll (the program's folder). `dialogs` shows the
    // runtime-missing notice. Both outlive the host.
    WebView2Host(Win32EventLoop& loop, Dialogs& dialogs,
                 std::filesystem::path loader_folder = program_folder());
    // With the loader's entry points given instead of loaded (tests stand in for them).
    WebView2Host(Win32EventLoop& loop, Dialogs& dialogs, Loader loader);
    ~WebView2Host() override;

    std::shared_ptr<Window> find_window(std::string_view label) override;
    void emit(std::string name, std::string payload_json) override;

  private:
    // Loads the loader, checks for a runtime (when there is none: the runtime-missing dialog,
    // then the error "WebView2 runtime missing"), builds the window hidden, creates the
    // environment (browser arguments, browser data folder) and the web view, dispatching
    // messages while the SDK completes, loads the first page and shows the window as the
    // configuration asks. Main thread.
    Result<std::shared_ptr<Window>> create_window_impl(const WindowConfig& config) override;

    friend class WebView2Window;
    void window_gone(const std::string& label);
    // Makes the window's environment, controller and web view, and watches the web view for
    // what the window must follow. Main thread.
    Result<void> build_web_view(WebView2Window& window, ICoreWebView2EnvironmentOptions* options);
    Result<void> watch_web_view(WebView2Window& window, ComPtr<ICoreWebView2> core);
    // Brings a window whose page or browser process was lost back to its first page, with a new
    // web view when the browser is gone.
    void recover(const std::string& label, bool browser_gone);

    Win32EventLoop& m_loop;
    Dialogs& m_dialogs;
    std::filesystem::path m_loader_folder;
    std::optional<Loader> m_loader;
    WebViews m_web_views;
    std::map<std::string, std::shared_ptr<WebView2Window>, std::less<>> m_windows;
};

}  // namespace ombrelune::platform::windows::webview2
