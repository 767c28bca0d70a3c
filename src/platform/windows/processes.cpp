#include "platform/windows/processes.h"

#include <windows.h>
// The headers below need windows.h first.
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <cstdio>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/os_error.h"
#include "base/utf16.h"

namespace ombrelune::platform::windows {

namespace {

bool needs_quotes(std::string_view argument) {
    return argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
}

// Appends one argument: quotation marks escaped with a backslash, the backslashes right before
// them doubled (they would otherwise be read as escapes), and the whole put in quotes when it
// is empty or holds a blank, with its trailing backslashes doubled so that they do not escape
// the closing quote.
void append_argument(std::string& line, std::string_view argument) {
    const bool quoted = needs_quotes(argument);
    if (quoted)
        line += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '"')
            line.append(backslashes + 1, '\\');
        backslashes = c == '\\' ? backslashes + 1 : 0;
        line += c;
    }
    if (quoted) {
        line.append(backslashes, '\\');
        line += '"';
    }
}

bool holds_nul(std::span<const std::string> arguments) {
    for (const std::string& argument : arguments) {
        if (argument.find('\0') != std::string::npos)
            return true;
    }
    return false;
}

// Closes both handles, then tells the observer. Runs on the waiting thread, or on the caller's
// thread when no thread could be started.
void wait_and_release(PROCESS_INFORMATION process, const ExitObserver& on_exit) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process.hProcess, &exit_code))
        exit_code = 0;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (on_exit) {
        try {
            on_exit(ProcessExit{process.dwProcessId, exit_code});
        } catch (...) {
            // An observer's failure stays on its thread.
        }
    }
}

// Keeps COM initialised on this thread for as long as it lives, as ShellExecuteExW asks, unless
// the thread already chose its own apartment.
class ComScope {
  public:
    ComScope()
        : m_result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComScope() {
        if (SUCCEEDED(m_result))
            CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    HRESULT m_result;
};

}  // namespace

std::string windows_command_line(std::span<const std::string> arguments) {
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty())
            line += ' ';
        append_argument(line, argument);
    }
    return line;
}

std::string shell_parameters(std::span<const std::string> arguments) {
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty())
            line += ' ';
        if (argument.find('"') != std::string::npos) {
            line += argument;
        } else {
            append_argument(line, argument);
        }
    }
    return line;
}

Result<void> start_process_detached(const std::filesystem::path& program,
                                    std::span<const std::string> arguments, ExitObserver on_exit) {
    if (holds_nul(arguments))
        return fail(os_error(ERROR_INVALID_PARAMETER));

    // The program's own name comes first, always quoted: a path never holds a quotation mark.
    std::wstring command_line = L"\"" + program.native() + L"\"";
    if (!arguments.empty())
        command_line += L" " + to_wide(windows_command_line(arguments));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                        &process)) {
        return fail(last_os_error_text());
    }

    try {
        std::thread(wait_and_release, process, std::move(on_exit)).detach();
    } catch (const std::exception&) {
        // No thread for the wait: the process runs on regardless, so let it go unwatched
        // rather than block the caller until it ends.
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    return {};
}

WindowsProcesses::BrowserHandOff WindowsProcesses::system_browser_hand_off() {
    std::wstring folder(MAX_PATH, L'\0');
    UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length > folder.size()) {
        folder.resize(length);
        length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    }
    folder.resize(length <= folder.size() ? length : 0);
    std::filesystem::path program = folder.empty()
                                        ? std::filesystem::path(L"rundll32.exe")
                                        : std::filesystem::path(folder) / L"rundll32.exe";
    return {std::move(program), {"url.dll,FileProtocolHandler"}, {}};
}

WindowsProcesses::WindowsProcesses(BrowserHandOff hand_off) : m_hand_off(std::move(hand_off)) {}

Result<void> WindowsProcesses::open_in_browser(const std::string& address) {
    std::vector<std::string> arguments = m_hand_off.arguments;
    arguments.push_back(address);
    return start_process_detached(m_hand_off.program, arguments, m_hand_off.on_exit);
}

Result<void> WindowsProcesses::start_installer(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments) {
    if (holds_nul(arguments))
        return fail(os_error(ERROR_INVALID_PARAMETER));
    const std::wstring parameters = to_wide(shell_parameters(arguments));

    ComScope com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info))
        return fail(last_os_error_text());
    return {};
}

std::vector<std::string> names_that_could_touch_the_game(const std::vector<ListedProcess>& listed,
                                                         std::string_view user) {
    constexpr std::string_view kLocalSystem = "S-1-5-18";
    std::vector<std::string> names;
    for (const ListedProcess& process : listed) {
        if (!process.owner || *process.owner == user || *process.owner == kLocalSystem)
            names.push_back(process.name);
    }
    return names;
}

namespace {

// Every process with the account it runs as, from the terminal services, which name the
// account of every process without opening it (a standard user cannot open another's).
Result<std::vector<ListedProcess>> processes_with_owners() {
    WTS_PROCESS_INFOW* info = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count))
        return fail(last_os_error_text());
    std::vector<ListedProcess> listed;
    listed.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        ListedProcess process{info[i].pProcessName ? from_wide(info[i].pProcessName) : "", {}};
        LPWSTR sid = nullptr;
        if (info[i].pUserSid != nullptr && ConvertSidToStringSidW(info[i].pUserSid, &sid)) {
            process.owner = from_wide(sid);
            LocalFree(sid);
        }
        listed.push_back(std::move(process));
    }
    WTSFreeMemory(info);
    return listed;
}

// Every process, with no account: a Toolhelp snapshot.
Result<std::vector<ListedProcess>> processes_from_snapshot() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return fail(last_os_error_text());

    std::vector<ListedProcess> listed;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    BOOL more = Process32FirstW(snapshot, &entry);
    while (more) {
        listed.push_back({from_wide(entry.szExeFile), std::nullopt});
        more = Process32NextW(snapshot, &entry);
    }
    const DWORD error = GetLastError();
    CloseHandle(snapshot);
    if (error != ERROR_NO_MORE_FILES)
        return fail(os_error(static_cast<int>(error)));
    return listed;
}

}  // namespace

Result<std::vector<std::string>> WindowsProcesses::running_process_names() {
    TRY_ASSIGN(const std::string user, current_user_id());
    auto listed = processes_with_owners();
    if (!listed)
        listed = processes_from_snapshot();
    if (!listed)
        return tl::unexpected(listed.error());
    return names_that_could_touch_the_game(*listed, user);
}

void WindowsProcesses::exit_process(int exit_code) {
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(exit_code));
}

}  // namespace ombrelune::platform::windows
