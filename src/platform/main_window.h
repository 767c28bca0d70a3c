#pragma once

// The shell's main window as every port, tool and test builds it: one source for its label,
// its size and the rest of its look.

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace ombrelune::platform {

inline constexpr std::string_view kMainWindowLabel = "main";

// The inner size it opens at, and the least it can be made, in logical pixels.
inline constexpr double kMainWindowWidth = 1366;
inline constexpr double kMainWindowHeight = 768;
inline constexpr double kMainWindowMinWidth = 960;
inline constexpr double kMainWindowMinHeight = 600;

// Painted by the window and its web view until the page paints.
inline constexpr Color kMainWindowBackground{16, 15, 24};

// The main window's attributes: label, size and minimum, frameless (the pages draw the title
// bar), built hidden and centred on its monitor, in the background colour. The shell adds the
// title, the first page, the data folder, the browser switches, the injected script and the
// navigation hook.
inline WindowConfig main_window_attributes() {
    WindowConfig config;
    config.label = std::string(kMainWindowLabel);
    config.width = kMainWindowWidth;
    config.height = kMainWindowHeight;
    config.min_width = kMainWindowMinWidth;
    config.min_height = kMainWindowMinHeight;
    config.decorations = false;
    config.visible = false;
    config.centered = true;
    config.background = kMainWindowBackground;
    return config;
}

}  // namespace ombrelune::platform
