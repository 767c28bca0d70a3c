#include "platform/windows/webview2/windows_platform.h"

#include <objbase.h>

#include "platform/windows/dialogs.h"
#include "platform/windows/folders.h"
#include "platform/windows/processes.h"
#include "platform/windows/single_instance.h"
#include "platform/windows/webview2/environment.h"
#include "platform/windows/webview2/event_loop.h"
#include "platform/windows/webview2/webview2_host.h"

namespace ombrelune::platform::windows::webview2 {

namespace {

class WindowsPlatform final : public Platform {
  public:
    WindowsPlatform()
        : m_host(m_loop, m_dialogs),
          m_single_instance([this](std::function<void()> task) { m_loop.post(std::move(task)); }) {}

    EventLoop& event_loop() override { return m_loop; }
    WebViewHost& web_views() override { return m_host; }
    Processes& processes() override { return m_processes; }
    SingleInstance& single_instance() override { return m_single_instance; }
    Dialogs& dialogs() override { return m_dialogs; }
    Folders folders() override { return windows_folders(); }

  private:
    // Declared in the order they depend on each other; destroyed in reverse.
    Win32EventLoop m_loop;
    WindowsDialogs m_dialogs;
    WebView2Host m_host;
    WindowsProcesses m_processes;
    WindowsSingleInstance m_single_instance;
};

}  // namespace

Result<std::unique_ptr<Platform>> make_windows_platform() {
    // Set before any window exists; an application manifest that already says so wins.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    // The web view's objects live in a single-threaded apartment on the main thread.
    const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(result))
        return fail(hresult_text("COM could not be initialised", result));
    return std::unique_ptr<Platform>(std::make_unique<WindowsPlatform>());
}

}  // namespace ombrelune::platform::windows::webview2
