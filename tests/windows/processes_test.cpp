#include "platform/windows/processes.h"

#include <windows.h>
#include <gtest/gtest.h>
// The headers below need windows.h first.
#include <shellapi.h>

#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/utf16.h"
#include "test_support.h"

namespace ombrelune::platform::windows {
namespace {

using ombrelune::testing::child_program;
using ombrelune::testing::eventually;
using ombrelune::testing::ExitWatch;
using ombrelune::testing::TempFolderTest;
using ombrelune::testing::unique_name;

// Splits a command line the way Windows programs do.
std::vector<std::string> split_like_windows(const std::string& line) {
    // The first word of a command line is parsed by simpler rules, without backslash escapes, so a
    // dummy program name takes that place and the loop starts at 1. It also keeps an empty line
    // from being answered with the path of the running executable.
    int count = 0;
    LPWSTR* parts = CommandLineToArgvW(to_wide("program.exe " + line).c_str(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(from_wide(parts[i]));
    // The array and its strings are one allocation, so this single call frees them; the strings
    // have been converted to copies by now.
    LocalFree(parts);
    return arguments;
}

TEST(WindowsCommandLine, QuotesOnlyWhatWindowsWouldSplitOrUnescape) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string line;
    };
    // Backslashes count as escapes just before a quotation mark, whether it belongs to the
    // argument or closes the quoting. In a\"b the one backslash is doubled and one more added for
    // the mark, giving three; in c\\" d two become four plus one, giving five. In "C:\a b\\" the
    // last backslash is doubled, or it would escape the closing mark.
    const Case kCases[] = {
        {"hand-off",
         {"url.dll,FileProtocolHandler", "https://discord.gg/x?a=1&b=%20"},
         "url.dll,FileProtocolHandler https://discord.gg/x?a=1&b=%20"},
        {"empty argument", {"a", "", "b"}, "a \"\" b"},
        {"blank inside",
         {"C:\\Program Files\\x.exe", "a\tb"},
         "\"C:\\Program Files\\x.exe\" \"a\tb\""},
        {"backslashes not before a quote stay single",
         {"C:\\dir\\", "\\\\server\\share"},
         "C:\\dir\\ \\\\server\\share"},
        {"trailing backslash inside quotes is doubled", {"C:\\a b\\"}, "\"C:\\a b\\\\\""},
        {"quotation marks are escaped", {"say \"hi\"", "x\"y"}, "\"say \\\"hi\\\"\" x\\\"y"},
        {"backslashes before a quote are doubled",
         {"a\\\"b", "c\\\\\" d"},
         "a\\\\\\\"b \"c\\\\\\\\\\\" d\""},
        {"non-ASCII passes through", {"ação", "\xF0\x9F\x98\x80"}, "ação \xF0\x9F\x98\x80"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string line = windows_command_line(c.arguments);
        EXPECT_EQ(line, c.line);
        // The round trip through the system's own parser shows that the expected text itself means
        // the original arguments, not just that the function produces it.
        EXPECT_EQ(split_like_windows(line), c.arguments);
    }
}

TEST(WindowsCommandLine, ShellParametersPassPreQuotedInstallerArgumentsAsWritten) {
    const std::vector<std::string> arguments = {"/i",
                                                "C:\\Users\\Ana Lu\\Temp\\x\\setup.msi",
                                                "/passive",
                                                "/promptrestart",
                                                "AUTOLAUNCHAPP=True",
                                                "LAUNCHAPPARGS=\"--a \"\"b c\"\"\""};
    // The path has a blank and gets quotation marks, while the last argument, which already
    // carries its own marks and doubled inner ones, must stay untouched. windows_command_line
    // would escape those marks with backslashes, as its cases above show for x"y.
    EXPECT_EQ(shell_parameters(arguments),
              "/i \"C:\\Users\\Ana Lu\\Temp\\x\\setup.msi\" /passive /promptrestart "
              "AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--a \"\"b c\"\"\"");
}

class WindowsProcessStart : public TempFolderTest {
  protected:
    // What the helper program recorded, once it has (or nothing after a minute).
    std::optional<std::vector<std::string>> recorded(const std::filesystem::path& file) {
        std::optional<std::vector<std::string>> arguments;
        // The helper may not have created the file yet, or may be halfway through writing it. A
        // failed read, text that does not parse and a value that is no array therefore all mean
        // "try again", and the result stays empty if the time runs out.
        eventually([&] {
            auto text = read_file(file, 1 << 16);
            if (!text)
                return false;
            auto value = json::parse(*text);
            if (!value || !value->is_array())
                return false;
            arguments.emplace();
            for (const auto& item : *value->as_array())
                arguments->push_back(*item.as_string());
            return true;
        });
        return arguments;
    }
};

TEST_F(WindowsProcessStart, WaitsOnItsOwnThreadAndClosesTheHandles) {
    ExitWatch watch;
    const std::vector<std::string> arguments = {"exit", "42"};
    const auto started = start_process_detached(child_program(), arguments, watch.observer());
    ASSERT_TRUE(started) << started.error().message();

    const auto ended = watch.wait();
    ASSERT_TRUE(ended);
    const auto [exit, thread] = *ended;
    EXPECT_EQ(exit.exit_code, 42u);
    EXPECT_NE(exit.process_id, 0u);
    EXPECT_NE(thread, std::this_thread::get_id());

    // Once every handle to it is closed the ended process is gone and its id no longer opens.
    // The system lets go of its own references a little later, so this is waited for; a handle
    // left open here would keep the process forever.
    EXPECT_TRUE(eventually([&] {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, exit.process_id);
        if (process == nullptr)
            return true;
        // The probe's own handle has to go too, since it would otherwise keep the ended process
        // alive and every later try would succeed in opening it.
        CloseHandle(process);
        return false;
    }));
}

TEST_F(WindowsProcessStart, ExitProcessDoesNotWaitForOtherThreads) {
    ExitWatch watch;
    const std::vector<std::string> arguments = {"exit-process", "7"};
    ASSERT_TRUE(start_process_detached(child_program(), arguments, watch.observer()));
    const auto ended = watch.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit.exit_code, 7u);
}

TEST_F(WindowsProcessStart, FailuresCarryTheOperatingSystemText) {
    const std::vector<std::string> none;
    const auto missing = start_process_detached(folder() / L"missing.exe", none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), os_error_text(ERROR_FILE_NOT_FOUND));

    // The explicit length of 3 keeps the NUL inside the string; built from the literal alone it
    // would end after "a". A command line ends at its first NUL, so such an argument must be
    // refused rather than passed on cut short.
    const std::vector<std::string> with_nul = {std::string("a\0b", 3)};
    const auto refused = start_process_detached(child_program(), with_nul);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), os_error_text(ERROR_INVALID_PARAMETER));
}

TEST_F(WindowsProcessStart, BrowserHandOffAppendsTheAddressAsOneArgument) {
    const std::string kAddresses[] = {
        "https://discord.gg/abc?x=1&y=%22",
        // Not what the navigation policy lets through, but the port passes any text intact.
        "https://example.test/a b\\\"c\\",
    };
    for (const std::string& address : kAddresses) {
        SCOPED_TRACE(address);
        // A new file name for each address keeps the record of the previous round from passing for
        // this one.
        const auto file = folder() / to_wide(unique_name("hand-off") + ".json");
        ExitWatch watch;
        // The hand-off consists of a program, its leading arguments and an exit observer.
        // open_in_browser adds the address after the leading arguments, so the helper sees
        // "record", the file and then the address, and records the address alone.
        WindowsProcesses processes(
            {child_program(), {"record", from_wide(file.native())}, watch.observer()});
        const auto started = processes.open_in_browser(address);
        ASSERT_TRUE(started) << started.error().message();
        const auto ended = watch.wait();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exit.exit_code, 0u);
        EXPECT_EQ(recorded(file), std::vector<std::string>{address});
    }
}

TEST(WindowsBrowserHandOff, IsRundll32FromTheSystemFolder) {
    // Only looked at, never started: a real hand-off would open a browser.
    const auto hand_off = WindowsProcesses::system_browser_hand_off();
    wchar_t system[MAX_PATH];
    // On success the length leaves out the terminating NUL, so it is exactly the number of
    // characters to copy below. Zero means the call failed.
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(hand_off.program,
              std::filesystem::path(std::wstring(system, length)) / L"rundll32.exe");
    EXPECT_EQ(hand_off.arguments, std::vector<std::string>{"url.dll,FileProtocolHandler"});
}

TEST_F(WindowsProcessStart, InstallerStartsThroughTheShellWithItsArguments) {
    WindowsProcesses processes;
    const auto file = folder() / L"installer.json";
    const std::vector<std::string> arguments = {"record", from_wide(file.native()), "/P", "/UPDATE",
                                                "C:\\Program Files\\Ombrelune"};
    // No observer is given here, so the record file is the sign that the helper ran. The last
    // argument contains a blank and must come out of the shell's launch in one piece.
    const auto started = processes.start_installer(child_program(), arguments);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(recorded(file),
              (std::vector<std::string>{"/P", "/UPDATE", "C:\\Program Files\\Ombrelune"}));

    const auto missing = processes.start_installer(folder() / L"missing-setup.exe", {"/P"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), os_error_text(ERROR_FILE_NOT_FOUND));
}

// Only the player's own processes and those that may be an administrator's could touch the
// game: a memory editor of another account is not the player's.
TEST(WindowsProcessNames, OnlyProcessesThatCouldTouchTheGameCount) {
    const std::string player = "S-1-5-21-1111-2222-3333-1001";
    const std::vector<ListedProcess> listed = {
        {"game-helper.exe", player},     {"services.exe", "S-1-5-18"},
        {"protected.exe", std::nullopt}, {"cheatengine-x86_64.exe", "S-1-5-21-1111-2222-3333-1002"},
        {"svchost.exe", "S-1-5-19"},
    };
    EXPECT_EQ(names_that_could_touch_the_game(listed, player),
              (std::vector<std::string>{"game-helper.exe", "services.exe", "protected.exe"}));
}

TEST(WindowsProcessNames, SnapshotListsARunningProgram) {
    const std::string event_name = unique_name("ombrelune-test-event");
    // Manual reset, not signalled at first: once set, the event stays set, so the helper gets
    // through even if it starts waiting only after SetEvent. Until then it stays alive to be
    // listed.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, to_wide(event_name).c_str());
    ASSERT_NE(event, nullptr);

    ExitWatch watch;
    const std::vector<std::string> arguments = {"wait-event", event_name};
    const auto started = start_process_detached(child_program(), arguments, watch.observer());
    // The assertion below leaves the test at once on failure, so the handle is closed before it.
    if (!started)
        CloseHandle(event);
    ASSERT_TRUE(started) << started.error().message();

    WindowsProcesses processes;
    const bool listed = eventually([&] {
        auto names = processes.running_process_names();
        EXPECT_TRUE(names) << names.error().message();
        // Entries are compared exactly, as bare file names without a folder and with case
        // counting.
        return names &&
               std::find(names->begin(), names->end(), "windows_test_child.exe") != names->end();
    });
    // An expectation rather than an assertion: the test must go on to release the helper and close
    // the event even when the name was not found.
    EXPECT_TRUE(listed);

    SetEvent(event);
    // The event is kept open until the helper has ended. Closing the last handle removes the name,
    // and a helper slow to start would then find no event to open.
    const auto ended = watch.wait();
    CloseHandle(event);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit.exit_code, 0u);
}

}  // namespace
}  // namespace ombrelune::platform::windows
