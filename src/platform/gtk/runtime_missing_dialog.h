#pragma once

// The blocking dialog shown when WebKitGTK's helper programs are missing, so that no window could
// ever show a page.

namespace ombrelune::platform::gtk {

// Says so on stderr too, then waits for the user to close the dialog. Main thread.
void show_runtime_missing_dialog();

}  // namespace ombrelune::platform::gtk
