// ombrelune-webview2-check: runs the Windows port's window and web view against the installed
// WebView2 runtime, without the shell, and prints one line per check. For a Windows machine with
// the runtime (scripts/windows-webview2-check.ps1 runs it); under Wine it ends at the
// runtime-missing dialog. Exit code 0 when every check passed.
//
// Two pages report what they saw through the page-side message channel. The first is served
// from the carried pages' origin through the asset handler, under the carried pages' own
// content security policy: the injected script present, an image and a missing file of that
// origin (a 404, not a load failure), fetches of the check site from the page, a dedicated and a
// shared worker answered by a request filter, a handled window.open returning a window object,
// and, after history.pushState, its message naming it, the answer and an event reaching it. The
// second is the check site's own page, answered by the filters as the game site's are, with a
// frame of another origin: the injected script absent from the frame, the frame's fetch answered
// too. The program then navigates to a refused address.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "carried_pages/carried_pages.h"
#include "platform/windows/folders.h"
#include "platform/windows/webview2/windows_platform.h"

namespace {

using namespace ombrelune;
using namespace ombrelune::platform;

constexpr char kCarriedOrigin[] = "http://ombrelune.localhost";
constexpr char kSite[] = "https://check.invalid";

constexpr char kCheckPage[] = R"(<!doctype html>
<meta charset="utf-8"><title>check</title>
<script src="check.js"></script>)";

// No inline script: the carried pages' policy admits scripts of their own origin only.
constexpr char kCheckScript[] = R"('use strict';
const report = { page: 'carried' };
const send = (text) => window.chrome.webview.postMessage(text);
const fromFilter = async (address) => {
  try {
    return (await (await fetch(address)).text()) === 'from the filter';
  } catch (error) {
    return false;
  }
};
const answerOf = (target) => new Promise((resolve) => {
  target.onmessage = (event) => resolve(event.data === true);
  setTimeout(() => resolve(false), 10000);
});
window.chrome.webview.addEventListener('message', (event) => {
  if (event.data === 'answer') report.answer_after_push_state = true;
  else if (typeof event.data === 'string' && event.data.includes('"event":"check"')) {
    report.event_after_push_state = true;
    send(JSON.stringify(report));
  }
});
(async () => {
  report.top_has_interface = window.__CHECK__ === 'top';
  report.carried_image_loads = await new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve(true);
    image.onerror = () => resolve(false);
    image.src = 'pixel.svg';
  });
  try {
    report.missing_carried_file_is_404 = (await fetch('missing.txt')).status === 404;
  } catch (error) {
    report.missing_carried_file_is_404 = false;
  }
  report.page_fetch_answered = await fromFilter('https://check.invalid/data.txt');
  report.dedicated_worker_answered = await answerOf(new Worker('worker.js'));
  report.shared_worker_answered = await answerOf(new SharedWorker('worker.js').port);
  // Handled with no new window: nothing opens, and the page gets a window object, not null.
  report.handled_window_open_gives_a_window = window.open('https://check.invalid/other') !== null;
  // The same document under another address: answers still reach it.
  history.pushState(null, '', 'check.html?moved');
  send('ask');
})();
)";

constexpr char kWorkerScript[] = R"('use strict';
const answered = fetch('https://check.invalid/data.txt')
  .then((response) => response.text())
  .then((text) => text === 'from the filter', () => false);
if (typeof SharedWorkerGlobalScope !== 'undefined' && self instanceof SharedWorkerGlobalScope)
  self.onconnect = (event) => answered.then((ok) => event.ports[0].postMessage(ok));
else
  answered.then((ok) => self.postMessage(ok));
)";

constexpr char kPixel[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"><rect width="1" height="1"/></svg>)";

constexpr char kSitePage[] = R"(<!doctype html>
<meta charset="utf-8"><title>site</title>
<iframe src="https://frame.check.invalid/frame.html"></iframe>
<script>
'use strict';
window.addEventListener('message', (event) => {
  const frame = JSON.parse(event.data);
  window.chrome.webview.postMessage(JSON.stringify({
    page: 'site',
    site_top_has_interface: window.__CHECK__ === 'top',
    frame_lacks_interface: frame.interface === 'undefined',
    frame_fetch_answered: frame.answered,
  }));
});
</script>)";

constexpr char kFramePage[] = R"(<!doctype html><script>
fetch('https://check.invalid/data.txt')
  .then((response) => response.text())
  .then((text) => text === 'from the filter', () => false)
  .then((answered) => parent.postMessage(
    JSON.stringify({ interface: typeof window.__CHECK__, answered }), '*'));
</script>)";

int g_failures = 0;

void check(const char* name, bool passed) {
    std::printf("%s %s\n", passed ? "PASS" : "FAIL", name);
    std::fflush(stdout);
    if (!passed)
        ++g_failures;
}

std::optional<WebResponse> page(const std::string& body, const char* type,
                                std::string extra_headers = "") {
    return WebResponse{200, "OK",
                       std::string("Content-Type: ") + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + extra_headers,
                       body};
}

// The carried pages' origin, as the shell serves it: its policy on every file.
std::optional<WebResponse> carried(const WebRequest& request) {
    static const std::string policy = "\r\nContent-Security-Policy: " + carried_pages_csp(kSite);
    const std::map<std::string, std::pair<const char*, const char*>> files{
        {"/check.html", {kCheckPage, "text/html; charset=utf-8"}},
        {"/check.js", {kCheckScript, "text/javascript"}},
        {"/worker.js", {kWorkerScript, "text/javascript"}},
        {"/pixel.svg", {kPixel, "image/svg+xml"}},
    };
    const std::string prefix = kCarriedOrigin;
    if (!request.address.starts_with(prefix))
        return std::nullopt;
    auto file = files.find(request.address.substr(prefix.size()));
    if (file == files.end())
        return std::nullopt;  // answered 404 by the port
    return page(file->second.first, file->second.second, policy);
}

// The check site, as a request filter answers the game site's files.
std::optional<WebResponse> site(const WebRequest& request) {
    if (request.method != "GET")
        return std::nullopt;
    if (request.address == std::string(kSite) + "/site.html")
        return page(kSitePage, "text/html; charset=utf-8");
    if (request.address == "https://frame.check.invalid/frame.html")
        return page(kFramePage, "text/html; charset=utf-8");
    if (request.address == std::string(kSite) + "/data.txt")
        return page("from the filter", "text/plain", "\r\nAccess-Control-Allow-Origin: *");
    return std::nullopt;
}

void check_report(const std::string& report, std::initializer_list<const char*> names) {
    for (const char* name : names)
        check(name, report.find(std::string("\"") + name + "\":true") != std::string::npos);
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
    port.web_views().set_asset_handler(carried);
    port.web_views().set_ipc_handler([&](IpcMessage message, IpcReply reply) {
        if (message.text == "ask") {
            check("message names the page that sent it, after pushState",
                  message.page_address.starts_with(std::string(kCarriedOrigin) + "/check.html"));
            reply("answer");
            port.web_views().emit("check", "{}");
        } else if (message.text.find(R"("page":"carried")") != std::string::npos) {
            check_report(message.text,
                         {"top_has_interface", "carried_image_loads", "missing_carried_file_is_404",
                          "page_fetch_answered", "dedicated_worker_answered",
                          "shared_worker_answered", "handled_window_open_gives_a_window",
                          "answer_after_push_state", "event_after_push_state"});
            (void)window->navigate(std::string(kSite) + "/site.html");
        } else if (message.text.find(R"("page":"site")") != std::string::npos) {
            check_report(message.text, {"site_top_has_interface", "frame_lacks_interface",
                                        "frame_fetch_answered"});
            // Last: a navigation the hook refuses (it ends the check).
            (void)window->navigate("https://refused.invalid/");
        }
    });

    // A check that never reports ends after a minute.
    std::jthread deadline([&port](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, stop, std::chrono::minutes(1), [] { return false; });
        if (stop.stop_requested())
            return;
        port.event_loop().post([&port] {
            std::printf("FAIL the page did not report within a minute\n");
            port.event_loop().quit(3);
        });
    });
    auto result = port.event_loop().run([&]() -> Result<void> {
        WindowConfig config = main_window_attributes();
        config.title = "Ombrelune check";
        config.address = std::string(kCarriedOrigin) + "/check.html";
        config.visible = true;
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
                      window->page_address() == std::string(kSite) + "/site.html");
                port.event_loop().quit(g_failures == 0 ? 0 : 1);
            });
            return false;
        };
        auto built = port.web_views().create_window(config);
        if (!built)
            return tl::unexpected(built.error());
        window = *built;
        TRY(window->add_request_filter(std::string(kSite) + "/*", site));
        return window->add_request_filter("https://frame.check.invalid/*", site);
    });
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message().c_str());
        return 2;
    }
    check("navigation hook asked", seen["refused"]);
    return *result == 0 && g_failures == 0 ? 0 : 1;
}
