#pragma once

// The one dialog of the Windows port: the fatal notice that the web view's runtime is missing.

#include "platform/platform.h"

namespace ombrelune::platform::windows {

class WindowsDialogs final : public Dialogs {
  public:
    // A task dialog (error icon, title "Error", OK, Esc closes it) whose link to the runtime's
    // download page opens in the default browser. Without version 6 of the common controls
    // (no application manifest) it falls back to a message box with the same text. Blocks
    // until dismissed. Main thread.
    void show_runtime_missing() override;
};

}  // namespace ombrelune::platform::windows
