#pragma once

// What the window tests share: a rectangle as readable text, and a pause for the window system.

#include <windows.h>

#include <string>

namespace ombrelune::platform::windows::webview2::testing {

// "left,top widthxheight", so that a failed comparison shows both rectangles.
inline std::string text(const RECT& rect) {
    return std::to_string(rect.left) + "," + std::to_string(rect.top) + " " +
           std::to_string(rect.right - rect.left) + "x" + std::to_string(rect.bottom - rect.top);
}

// Lets the window system catch up: Wine handles some requests through messages.
inline void settle() {
    MSG message;
    for (int round = 0; round < 5; ++round) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(20);
    }
}

}  // namespace ombrelune::platform::windows::webview2::testing
