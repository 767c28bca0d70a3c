// A harmless program for the process tests, started in place of rundll32 and of installers.
//   exit N                   ends with exit code N
//   exit-process N           ends through WindowsProcesses::exit_process(N) while another thread
//                            still runs
//   record FILE ARGS...      writes ARGS as a JSON array of strings to FILE (replacing it in one
//                            step, so a reader never sees half of it)
//   wait-event NAME          waits (at most two minutes) until the named event is set
//   second-copy KEY ARGS...  claims the single-instance lock for KEY with ARGS; ends with 10 when
//                            it found a first copy and handed ARGS over, 11 when it became the
//                            first copy itself, 12 when it failed
#include <windows.h>
// The headers below need windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf16.h"
#include "platform/windows/processes.h"
#include "platform/windows/single_instance.h"

namespace {

std::vector<std::string> arguments() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i)
        list.push_back(ombrelune::from_wide(wide[i]));
    LocalFree(wide);
    return list;
}

}  // namespace

int main() {
    using namespace ombrelune;
    const std::vector<std::string> args = arguments();
    if (args.size() < 2)
        return 2;
    const std::string& mode = args[1];

    if (mode == "exit" && args.size() == 3)
        return std::stoi(args[2]);

    if (mode == "exit-process" && args.size() == 3) {
        std::thread busy([] { Sleep(INFINITE); });
        platform::windows::WindowsProcesses().exit_process(std::stoi(args[2]));
    }

    if (mode == "record" && args.size() >= 3) {
        json::Value list = json::Value::array();
        for (std::size_t i = 3; i < args.size(); ++i)
            list.push(args[i]);
        const std::filesystem::path file(to_wide(args[2]));
        std::filesystem::path part = file;
        part += L".part";
        return write_file_replacing(file, part, json::serialize(list)) ? 0 : 1;
    }

    if (mode == "wait-event" && args.size() == 3) {
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, to_wide(args[2]).c_str());
        if (event == nullptr)
            return 1;
        const DWORD result = WaitForSingleObject(event, 120'000);
        CloseHandle(event);
        return result == WAIT_OBJECT_0 ? 0 : 3;
    }

    if (mode == "second-copy" && args.size() >= 3) {
        platform::windows::WindowsSingleInstance instance([](std::function<void()>) {});
        const std::vector<std::string> handed(args.begin() + 3, args.end());
        auto role = instance.acquire(args[2], handed, [](auto, auto) {});
        if (!role) {
            std::fprintf(stderr, "%s\n", role.error().message().c_str());
            return 12;
        }
        return *role == platform::InstanceRole::Second ? 10 : 11;
    }
    return 2;
}
