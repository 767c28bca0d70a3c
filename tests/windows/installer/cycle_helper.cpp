// What the installer cycle test (cycle_test.sh) needs done inside Wine:
//
//   cycle-helper dismiss IMAGE SECONDS   waits for a visible message or task dialog of a process
//                                        whose program is IMAGE (file name, any case), presses
//                                        its OK button
//                                        and prints that process's command line; exit 1 when
//                                        none showed in time
//   cycle-helper wait-gone IMAGE SECONDS waits until no process runs IMAGE; exit 1 on time-out
//   cycle-helper running IMAGE           exit 0 when a process runs IMAGE, else 1
//   cycle-helper version FILE            prints the file version resource, "1.2.3.0"
//   cycle-helper serve ROOT CA PATH...   serves ROOT's files at PATH... over HTTPS on loopback
//                                        (each read when asked for) until its standard input
//                                        ends; writes its CA to CA, then prints its port
//   cycle-helper hold FILE               keeps FILE open, readable and writable by others but
//                                        not to be deleted, replaced or renamed, until it is
//                                        ended; prints "held" once it is
//
// Copied as MicrosoftEdgeWebview2Setup.exe it stands in for the runtime's bootstrapper: it
// writes its command line to bootstrapper-arguments.txt beside itself and exits 0.

#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "fixtures/https_server.h"

namespace {

std::wstring file_name(std::wstring path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring own_path() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

void print(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    std::printf("%s\n", bytes.c_str());
    std::fflush(stdout);
}

// A process running `image`, the first one found.
std::optional<DWORD> find_process(const std::wstring& image) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    std::optional<DWORD> found;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(file_name(entry.szExeFile).c_str(), image.c_str()) == 0)
            found = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return found;
}

std::wstring image_of(DWORD process_id) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == nullptr)
        return L"";
    std::wstring path(1024, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &size))
        size = 0;
    CloseHandle(process);
    path.resize(size);
    return file_name(path);
}

// The command line the process was started with, read from its own memory.
std::wstring command_line_of(DWORD process_id) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
    if (process == nullptr)
        return L"?";
    PROCESS_BASIC_INFORMATION basic{};
    std::wstring line = L"?";
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic,
                                  nullptr) == 0 &&
        ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) &&
        ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters,
                          nullptr)) {
        std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
        if (ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(),
                              parameters.CommandLine.Length, nullptr))
            line = text;
    }
    CloseHandle(process);
    return line;
}

struct DialogSearch {
    std::wstring image;
    HWND dialog = nullptr;
    DWORD process_id = 0;
};

BOOL CALLBACK look_at_window(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<DialogSearch*>(data);
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (std::wstring(name) != L"#32770" || !IsWindowVisible(window))
        return TRUE;
    // An installer's own window is a dialog too, framing its pages, which are dialogs: not one
    // to dismiss.
    if (FindWindowExW(window, nullptr, L"#32770", nullptr) != nullptr)
        return TRUE;
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    if (_wcsicmp(image_of(process_id).c_str(), search->image.c_str()) != 0)
        return TRUE;
    search->dialog = window;
    search->process_id = process_id;
    return FALSE;
}

int dismiss(const std::wstring& image, int seconds) {
    for (int tenth = 0; tenth < seconds * 10; ++tenth) {
        DialogSearch search{image};
        EnumWindows(look_at_window, reinterpret_cast<LPARAM>(&search));
        if (search.dialog != nullptr) {
            print(command_line_of(search.process_id));
            PostMessageW(search.dialog, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(100);
    }
    return 1;
}

int wait_gone(const std::wstring& image, int seconds) {
    for (int tenth = 0; tenth < seconds * 10; ++tenth) {
        if (!find_process(image))
            return 0;
        Sleep(100);
    }
    return 1;
}

int version(const std::wstring& file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    std::string data(size, '\0');
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (size == 0 || !GetFileVersionInfoW(file.c_str(), 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length))
        return 1;
    std::printf("%u.%u.%u.%u\n", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
    return 0;
}

int hold(const std::wstring& file) {
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return 1;
    std::printf("held\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

int serve(const std::filesystem::path& root, const std::filesystem::path& ca_copy,
          const std::vector<std::filesystem::path>& paths) {
    ombrelune::fixtures::HttpsServer server;
    for (const std::filesystem::path& path : paths) {
        const std::filesystem::path file = root / path.relative_path();
        server.reply_with(path.generic_string(),
                          [file](const ombrelune::fixtures::RecordedRequest&) {
                              auto bytes = ombrelune::read_file(file, std::uint64_t{1} << 30);
                              if (!bytes)
                                  return ombrelune::fixtures::Reply{.status = 404};
                              return ombrelune::fixtures::Reply{.body = std::move(*bytes)};
                          });
    }
    std::filesystem::copy_file(server.ca_file(), ca_copy,
                               std::filesystem::copy_options::overwrite_existing);
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}

int stand_in_bootstrapper() {
    std::wstring path = own_path();
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"bootstrapper-arguments.txt";
    FILE* out = _wfopen(path.c_str(), L"w");
    if (out == nullptr)
        return 1;
    std::fputws(GetCommandLineW(), out);
    std::fclose(out);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (_wcsicmp(file_name(own_path()).c_str(), L"MicrosoftEdgeWebview2Setup.exe") == 0)
        return stand_in_bootstrapper();
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"dismiss" && argc == 4)
        return dismiss(argv[2], _wtoi(argv[3]));
    if (command == L"wait-gone" && argc == 4)
        return wait_gone(argv[2], _wtoi(argv[3]));
    if (command == L"running" && argc == 3)
        return find_process(argv[2]) ? 0 : 1;
    if (command == L"version" && argc == 3)
        return version(argv[2]);
    if (command == L"serve" && argc >= 5)
        return serve(argv[2], argv[3], std::vector<std::filesystem::path>(argv + 4, argv + argc));
    if (command == L"hold" && argc == 3)
        return hold(argv[2]);
    std::fprintf(stderr, "usage: cycle-helper dismiss|wait-gone|running|version|serve|hold ...\n");
    return 2;
}
