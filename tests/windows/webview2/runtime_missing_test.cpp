// The SDK's real WebView2Loader.dll under Wine, where no runtime is installed: building a window
// shows the runtime-missing dialog and then fails, and no window is left behind.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "../test_support.h"
#include "base/utf16.h"
#include "platform/windows/dialogs.h"
#include "platform/windows/webview2/webview2_host.h"

namespace ombrelune::platform::windows::webview2 {
namespace {

struct CountingDialogs final : Dialogs {
    void show_runtime_missing() override { ++shown; }
    int shown = 0;
};

WindowConfig main_window(const std::filesystem::path& data) {
    WindowConfig config = main_window_attributes();
    config.title = "Ombrelune";
    config.address = "http://ombrelune.localhost/index.html";
    config.data_directory = data;
    return config;
}

bool any_window_of_class(const wchar_t* name) {
    return FindWindowW(name, nullptr) != nullptr;
}

class RuntimeMissingTest : public ombrelune::testing::TempFolderTest {};

TEST_F(RuntimeMissingTest, RealLoaderLoadsAndFindsNoRuntime) {
    auto loader = load_loader(program_folder());
    ASSERT_TRUE(loader) << loader.error().message();
    auto options = EnvironmentOptions::make(L"");
    EXPECT_FALSE(runtime_version(*loader, options.Get()));

    // Only from the folder given: no other copy is looked for.
    auto elsewhere = load_loader(folder());
    ASSERT_FALSE(elsewhere);
    EXPECT_NE(elsewhere.error().message().find("WebView2Loader.dll"), std::string::npos);
}

TEST_F(RuntimeMissingTest, WindowBuildShowsTheDialogThenFails) {
    Win32EventLoop loop;
    CountingDialogs dialogs;
    WebView2Host host(loop, dialogs, program_folder());

    auto window = host.create_window(main_window(folder() / L"data"));

    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().message(), "WebView2 runtime missing");
    EXPECT_EQ(dialogs.shown, 1);
    EXPECT_FALSE(any_window_of_class(L"OmbreluneWindow"));
    EXPECT_EQ(host.find_window("main"), nullptr);
}

// The port's own dialog, found as a window of this process titled "Error" and dismissed with
// its OK button, as the user would.
TEST_F(RuntimeMissingTest, TheRealDialogAppearsAndTheBuildFailsOnceItIsDismissed) {
    std::atomic<bool> seen{false};
    std::atomic<bool> done{false};
    std::thread user([&] {
        while (!done) {
            HWND dialog = FindWindowW(nullptr, L"Error");
            DWORD process = 0;
            if (dialog != nullptr)
                GetWindowThreadProcessId(dialog, &process);
            if (dialog != nullptr && process == GetCurrentProcessId() && IsWindowVisible(dialog)) {
                seen = true;
                PostMessageW(dialog, WM_COMMAND, IDOK, 0);
                return;
            }
            Sleep(50);
        }
    });
    Win32EventLoop loop;
    WindowsDialogs dialogs;
    WebView2Host host(loop, dialogs, program_folder());

    auto window = host.create_window(main_window(folder() / L"data"));
    done = true;
    user.join();

    EXPECT_TRUE(seen);
    ASSERT_FALSE(window);
    EXPECT_FALSE(any_window_of_class(L"OmbreluneWindow"));
}

// A whole program built on the port, started as its own process: it shows the dialog, makes no
// window, and ends once the dialog is dismissed, with nothing else shown (a program that aborts
// must not leave a message box of the C library behind: it would never end). The programs: the
// runtime check program, and ombrelune.exe itself, whose set-up failure ends it by abort.
TEST_F(RuntimeMissingTest, ProgramShowsTheDialogAndEndsWithoutAWindow) {
    struct Case {
        const wchar_t* program;
        DWORD exit_code;
    };
    const Case kCases[] = {{L"ombrelune-webview2-check.exe", 2}, {L"ombrelune.exe", 3}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << std::filesystem::path(c.program).string());
        const std::wstring program = (program_folder() / c.program).native();
        std::wstring command = L"\"" + program + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                                   CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process));
        CloseHandle(process.hThread);

        struct Search {
            DWORD process_id;
            HWND dialog = nullptr;
            bool main_window = false;
        } search{process.dwProcessId};
        const auto look = [&] {
            search.dialog = nullptr;
            EnumWindows(
                [](HWND window, LPARAM data) -> BOOL {
                    auto* found = reinterpret_cast<Search*>(data);
                    DWORD owner = 0;
                    GetWindowThreadProcessId(window, &owner);
                    if (owner != found->process_id)
                        return TRUE;
                    wchar_t name[64] = {};
                    GetClassNameW(window, name, 64);
                    if (std::wstring(name) == L"OmbreluneWindow")
                        found->main_window = true;
                    wchar_t title[64] = {};
                    GetWindowTextW(window, title, 64);
                    if (std::wstring(title) == L"Error" && IsWindowVisible(window))
                        found->dialog = window;
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&search));
            return search.dialog != nullptr;
        };
        const bool shown = ombrelune::testing::eventually(look);
        EXPECT_TRUE(shown);
        EXPECT_FALSE(search.main_window);
        if (shown)
            PostMessageW(search.dialog, WM_COMMAND, IDOK, 0);

        const bool ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
        if (!ended)
            TerminateProcess(process.hProcess, 99);
        DWORD exit_code = 0;
        GetExitCodeProcess(process.hProcess, &exit_code);
        CloseHandle(process.hProcess);
        ASSERT_TRUE(ended);
        EXPECT_EQ(exit_code, c.exit_code);
    }
}

}  // namespace
}  // namespace ombrelune::platform::windows::webview2
