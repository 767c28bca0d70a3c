/*
 * Tells the user that the WebView2 Runtime is missing, in a task dialog when comctl32.dll exports
 * TaskDialogIndirect, and in a plain message box when it does not or when that call fails. Both
 * take their text from one builder, and a click on the task dialog's link comes back through a
 * callback that hands the address to the shell.
 */
#include "platform/windows/dialogs.h"

#include <windows.h>
// The headers below need windows.h first.
#include <commctrl.h>
#include <shellapi.h>

#include <string>

namespace ombrelune::platform::windows {

namespace {

constexpr wchar_t kDownloadPage[] =
    L"https://developer.microsoft.com/en-us/microsoft-edge/webview2/";

std::wstring message_text(bool with_link) {
    std::wstring address = kDownloadPage;
    // Only the task dialog reads this markup; a message box would show the tags as text.
    if (with_link)
        address = L"<A HREF=\"" + address + L"\">" + address + L"</A>";
    return L"Could not find the WebView2 Runtime.\n\n"
           L"Make sure it is installed or download it from " +
           address +
           L"\n\n"
           L"You may have it installed on another user account, but it is not available for "
           L"this one.\n";
}

HRESULT CALLBACK on_dialog_event(HWND, UINT notification, WPARAM, LPARAM lparam, LONG_PTR) {
    if (notification == TDN_HYPERLINK_CLICKED) {
        // The dialog does not follow links itself; for this notification lparam points to the HREF
        // text.
        ShellExecuteW(nullptr, L"open", reinterpret_cast<LPCWSTR>(lparam), nullptr, nullptr,
                      SW_SHOWNORMAL);
    }
    // For a button click, S_OK lets the dialog close; S_FALSE would keep it open.
    return S_OK;
}

using TaskDialogIndirectFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

}  // namespace

void WindowsDialogs::show_runtime_missing() {
    // Only version 6 of the common controls has task dialogs, and only an application manifest
    // brings it in; look the function up rather than fail to load without one.
    HMODULE controls = LoadLibraryW(L"comctl32.dll");
    auto task_dialog = controls == nullptr
                           ? nullptr
                           : reinterpret_cast<TaskDialogIndirectFunction>(reinterpret_cast<void*>(
                                 GetProcAddress(controls, "TaskDialogIndirect")));

    bool shown = false;
    if (task_dialog != nullptr) {
        // Named so that it outlives the call: config holds only a pointer to its characters.
        const std::wstring text = message_text(true);
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof config;
        config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
        config.dwCommonButtons = TDCBF_OK_BUTTON;
        config.pszWindowTitle = L"Error";
        config.pszMainIcon = TD_ERROR_ICON;
        config.pszContent = text.c_str();
        config.pfCallback = on_dialog_event;
        shown = SUCCEEDED(task_dialog(&config, nullptr, nullptr, nullptr));
    }
    if (!shown) {
        MessageBoxW(nullptr, message_text(false).c_str(), L"Error", MB_OK | MB_ICONERROR);
    }
    // Released last, since task_dialog points into this library.
    if (controls != nullptr)
        FreeLibrary(controls);
}

}  // namespace ombrelune::platform::windows
