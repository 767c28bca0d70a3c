#pragma once

// The cheat-tool guard: a thread for the life of the shell that looks at the running processes
// every two seconds. While a known memory-editing tool runs, the main window shows the carried
// notice page naming it and the navigation policy keeps the window from leaving for any https
// address; once no such tool is left, the window goes back to the entry page.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "lib/app.h"
#include "lib/state.h"

namespace ombrelune {

struct CheatToolGuardOptions {
    // Executable names of memory-editing tools, lower case, without ".exe".
    std::vector<std::string> tool_names = default_tool_names();
    std::chrono::milliseconds interval{2000};

    static std::vector<std::string> default_tool_names();
};

// The first name in `running` that is on `tool_names`, as the system reported it. Names compare
// without regard to ASCII case and to a trailing ".exe", so the same list serves the Windows
// process snapshot and /proc. Nothing when none is running.
std::optional<std::string> find_memory_editor(const std::vector<std::string>& running,
                                              const std::vector<std::string>& tool_names);

// The notice page naming `program` in its query "p" (percent-encoded, so that no character of the
// name can end the parameter or the query), and the entry page; both at the address the main
// window shows carried pages under (local_page_url).
std::string notice_page_address(std::string_view program);
std::string entry_page_address();

class CheatToolGuard {
  public:
    // Reads the names of the running processes; called on the guard's thread.
    using ListProcesses = std::function<Result<std::vector<std::string>>()>;
    // Takes the main window to `address`; called on the guard's thread, so it must hand the work
    // to the main thread.
    using Navigate = std::function<void(std::string address)>;

    // Starts the guard's thread. It looks at once, then every `options.interval`. When a tool
    // appears it sets `state->guard_blocked` and then navigates to the notice page; when none is
    // left it clears the flag and then navigates to the entry page. A failed process listing
    // changes nothing. Fails with the system's text when the thread cannot be started.
    static Result<std::unique_ptr<CheatToolGuard>> start(CheatToolGuardOptions options,
                                                         ListProcesses list_processes,
                                                         std::shared_ptr<State> state,
                                                         Navigate navigate);

    // Stops the thread and waits for it (it wakes from its pause at once).
    ~CheatToolGuard();

    CheatToolGuard(const CheatToolGuard&) = delete;
    CheatToolGuard& operator=(const CheatToolGuard&) = delete;

  private:
    CheatToolGuard(CheatToolGuardOptions options, ListProcesses list_processes,
                   std::shared_ptr<State> state, Navigate navigate);
    void run(std::stop_token stop);

    const CheatToolGuardOptions m_options;
    const ListProcesses m_list_processes;
    const std::shared_ptr<State> m_state;
    const Navigate m_navigate;
    std::jthread m_thread;  // last, so that it stops before the members it uses go
};

// The guard of `app`: the port's process list, the app's State, and navigations of the main
// window posted to the main thread. Call once State exists. Main thread.
Result<std::unique_ptr<CheatToolGuard>> start_cheat_tool_guard(App& app,
                                                               CheatToolGuardOptions options = {});

}  // namespace ombrelune
