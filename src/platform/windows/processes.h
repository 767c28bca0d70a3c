#pragma once

// Process services of the Windows port: the default-browser hand-off, the installer start, the
// process-name snapshot for the guard and the immediate exit. Win32 stays inside
// windows_processes.cpp; this header is plain C++.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace ombrelune::platform::windows {

// How a started process ended, as the thread that waited for it saw it.
struct ProcessExit {
    std::uint32_t process_id = 0;
    std::uint32_t exit_code = 0;
};

// Called on the waiting thread once the process has ended and both of its handles are closed.
using ExitObserver = std::function<void(ProcessExit)>;

// The command line that Windows programs split back into exactly `arguments` (the rules of
// CommandLineToArgvW and the C runtime): an argument is quoted when it is empty or holds a
// space or tab; inside quotes, backslashes before a quotation mark or before the closing quote
// are doubled and the quotation mark is escaped. Any thread.
std::string windows_command_line(std::span<const std::string> arguments);

// Parameters for ShellExecuteExW: like windows_command_line, except that an argument that
// already holds a quotation mark is passed exactly as written. Installers parse their own
// command lines, and msiexec's PROPERTY="value" form must reach it untouched. Any thread.
std::string shell_parameters(std::span<const std::string> arguments);

// Starts `program` (a full path: nothing is searched) with `arguments` and no console window
// (CREATE_NO_WINDOW), and hands the process to a new detached thread that waits for it without
// a time limit, reads its exit code and closes the process and thread handles, then calls
// `on_exit` if given. Returns as soon as the process runs; fails with the operating system's
// text when it cannot be started. Any thread.
Result<void> start_process_detached(const std::filesystem::path& program,
                                    std::span<const std::string> arguments,
                                    ExitObserver on_exit = {});

// One running process as the system lists it: its executable's name and the security
// identifier text of the account it runs as, when the system says.
struct ListedProcess {
    std::string name;
    std::optional<std::string> owner;
};

// The names of the processes that could touch the game of `user` (security identifier text):
// the user's own, the system account's (S-1-5-18) and those whose account the system did not
// name, which may be an administrator's. Another account's processes cannot open the player's
// game and are left out. Any thread.
std::vector<std::string> names_that_could_touch_the_game(const std::vector<ListedProcess>& listed,
                                                         std::string_view user);

class WindowsProcesses final : public Processes {
  public:
    // The program that opens an address in the default browser, and the arguments put before
    // the address. Tests put a harmless program here.
    struct BrowserHandOff {
        std::filesystem::path program;
        std::vector<std::string> arguments;
        ExitObserver on_exit;
    };

    // The system's hand-off: "rundll32.exe" from the system folder (never one found on the
    // search path or in the current folder) with "url.dll,FileProtocolHandler".
    static BrowserHandOff system_browser_hand_off();

    explicit WindowsProcesses(BrowserHandOff hand_off = system_browser_hand_off());

    // start_process_detached of the hand-off program with its arguments and then `address`.
    Result<void> open_in_browser(const std::string& address) override;

    // ShellExecuteExW "open" of `program` with shell_parameters(arguments), shown normally and
    // without the shell's error dialogs. Fails with the operating system's text, e.g. when no
    // program is associated with the file.
    Result<void> start_installer(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments) override;

    // The executable names (e.g. "explorer.exe") of the processes that could touch the game
    // (names_that_could_touch_the_game), with their accounts from the terminal services' list;
    // where that list cannot be had, every process of a Toolhelp snapshot.
    Result<std::vector<std::string>> running_process_names() override;

    // Flushes the C streams and ends the process (ExitProcess).
    [[noreturn]] void exit_process(int exit_code) override;

  private:
    BrowserHandOff m_hand_off;
};

}  // namespace ombrelune::platform::windows
