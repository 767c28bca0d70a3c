#pragma once

// The Windows port as a whole: the Win32 event loop, WebView2 windows, and the Windows services
// (processes, single instance, the runtime-missing dialog, known folders).

#include <memory>

#include "base/result.h"
#include "platform/platform.h"

namespace ombrelune::platform::windows::webview2 {

// Builds the port: opts the process into per-monitor DPI awareness (sizes stay logical on every
// monitor) and initialises COM for the main thread, as the web view needs. WebView2Loader.dll is
// looked for beside the program when the first window is built. Call once, from the thread that
// will run the event loop; fails with the system's text when COM cannot be initialised.
Result<std::unique_ptr<Platform>> make_windows_platform();

}  // namespace ombrelune::platform::windows::webview2
