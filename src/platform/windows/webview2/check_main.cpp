// ombrelune-webview2-check: runs the Windows port's window and web view against the installed
// WebView2 runtime, without the shell, and prints one line per check. For a Windows machine with
// the runtime (scripts/windows-webview2-check.ps1 runs it); under Wine it ends at the
// runtime-missing dialog. Exit code 0 when every check passed.
//
// The page, served from the carried pages' origin through the asset handler, reports what it saw
// through the page-side message channel: the injected script present in the top frame and absent
// from a frame, a fetch of the check site answered by a request filter, window.open refused, an
// answer and an event received. The program then navigates to a refused address.

#include <windows.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/windows/folders.h"
#include "platform/windows/webview2/windows_platform.h"

namespace {

using namespace ombrelune;
using namespace ombrelune::platform;

constexpr char kPage[] = R"(<!doctype html>
<meta charset="utf-8"><title>check</title>
<iframe src="frame.html"></iframe>
<script>
'use strict';
const report = {};
const send = (text) => window.chrome.webview.postMessage(text);
window.chrome.webview.addEventListener('message', (event) => {
  if (event.data === 'answer') report.answer = true;
  else if (typeof event.data === 'string' && event.data.includes('"event":"check"')) {
    report.event = true;
    send(JSON.stringify(report));
  }
});
window.addEventListener('message', async (event) => {
  report.top_has_interface = window.__CHECK__ === 'top';
  report.frame_lacks_interface = event.data === 'undefined';
  try {
    const response = await fetch('https://check.invalid/data.txt');
    report.filter_answered = (await response.text()) === 'from the filter';
  } catch (error) {
    report.filter_answered = false;
  }
  report.new_window_refused = window.open('https://check.invalid/other') === null;
  send('ask');
});
</script>)";

constexpr char kFrame[] =
    "<!doctype html><script>parent.postMessage(typeof window.__CHECK__, '*');</script>";

int g_failures = 0;

void check(const char* name, bool passed) {
    std::printf("%s %s\n", passed ? "PASS" : "FAIL", name);
    std::fflush(stdout);
    if (!passed)
        ++g_failures;
}

std::optional<WebResponse> page(const std::string& body, const char* type) {
    return WebResponse{
        200, "OK",
        std::string("Content-Type: ") + type + "\r\nContent-Length: " + std::to_string(body.size()),
        body};
}

}  // namespace

int main() {
    auto made = windows::webview2::make_windows_platform();
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().message().c_str());
        return 2;
    }
    Platform& port = **made;
    const auto local = port.folders().local_data;
    if (!local) {
        std::fprintf(stderr, "no local application data folder\n");
        return 2;
    }

    std::shared_ptr<Window> window;
    std::map<std::string, bool> seen;
    port.web_views().set_asset_handler([](const WebRequest& request) -> std::optional<WebResponse> {
        if (request.address == "http://ombrelune.localhost/check.html")
            return page(kPage, "text/html; charset=utf-8");
        if (request.address == "http://ombrelune.localhost/frame.html")
            return page(kFrame, "text/html; charset=utf-8");
        return std::nullopt;
    });
    port.web_views().set_ipc_handler([&](IpcMessage message, IpcReply reply) {
        if (message.text == "ask") {
            check("message names the page that sent it",
                  message.page_address == "http://ombrelune.localhost/check.html");
            reply("answer");
            port.web_views().emit("check", "{}");
            return;
        }
        for (const char* name : {"top_has_interface", "frame_lacks_interface", "filter_answered",
                                 "new_window_refused", "answer", "event"})
            check(name,
                  message.text.find(std::string("\"") + name + "\":true") != std::string::npos);
        // Last: a navigation the hook refuses (it ends the check).
        (void)window->navigate("https://refused.invalid/");
    });

    // A check that never reports ends after a minute.
    SetTimer(nullptr, 0, 60000, [](HWND, UINT, UINT_PTR, DWORD) {
        std::printf("FAIL the page did not report within a minute\n");
        PostQuitMessage(3);
    });
    auto result = port.event_loop().run([&]() -> Result<void> {
        WindowConfig config;
        config.label = "main";
        config.title = "Ombrelune check";
        config.address = "http://ombrelune.localhost/check.html";
        config.width = 1366;
        config.height = 768;
        config.min_width = 960;
        config.min_height = 600;
        config.decorations = false;
        config.visible = true;
        config.centered = true;
        config.background = Color{16, 15, 24};
        config.browser_arguments =
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
            "--autoplay-policy=no-user-gesture-required --disable-background-timer-throttling "
            "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";
        config.data_directory = *local / L"com.ombrelune.webview2-check";
        config.injected_script = "window.__CHECK__ = 'top';";
        config.navigation_hook = [&](const std::string& address) {
            if (!address.starts_with("https://refused.invalid"))
                return true;
            seen["refused"] = true;
            port.event_loop().post([&] {
                check("refused navigation stays on the page",
                      window->page_address() == "http://ombrelune.localhost/check.html");
                port.event_loop().quit(g_failures == 0 ? 0 : 1);
            });
            return false;
        };
        auto built = port.web_views().create_window(config);
        if (!built)
            return tl::unexpected(built.error());
        window = *built;
        window->add_request_filter("https://check.invalid/*", [](const WebRequest& request) {
            if (request.method != "GET")
                return std::optional<WebResponse>();
            auto response = page("from the filter", "text/plain");
            response->headers += "\r\nAccess-Control-Allow-Origin: *";
            return response;
        });
        return {};
    });
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message().c_str());
        return 2;
    }
    check("navigation hook asked", seen["refused"]);
    return *result == 0 && g_failures == 0 ? 0 : 1;
}
