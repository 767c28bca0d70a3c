#pragma once

// Start-up: shell_main assembles the program on a port and runs it; setup_shell builds the
// shared objects and the main window on the event loop's first turn; on_second_instance brings
// the window forward when the program is started again.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/app.h"
#include "lib/bridge.h"
#include "lib/cheat_tool_guard.h"
#include "lib/update_commands.h"
#include "platform/platform.h"

namespace ombrelune {

// The owner of the shell's objects (app.h says why there are three holders): the application
// handle, its command bridge, and the cheat-tool guard once it runs. Members are destroyed in
// reverse order, so the guard's thread and then the bridge's command threads stop before the App
// goes. Constructing it registers the bridge as the port's message handler. Main thread, before
// the event loop runs.
class Shell {
  public:
    Shell(platform::Platform& platform, SiteConfig site, std::string call_key);

    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    App& app() { return m_app; }
    Bridge& bridge() { return m_bridge; }

    // The cheat-tool guard, once setup_shell has started it; it stops with the Shell.
    void set_guard(std::unique_ptr<CheatToolGuard> guard) { m_guard = std::move(guard); }

  private:
    App m_app;
    Bridge m_bridge;
    std::unique_ptr<CheatToolGuard> m_guard;  // last: its thread stops before the app goes
};

struct ShellOptions {
    SiteConfig site = SiteConfig::compiled();
    // Separates one user's copies; the desktop program uses the application identifier.
    std::string instance_key = std::string(config::kIdentifier);
    std::vector<std::string> arguments;  // this copy's command line, handed to the first copy
    // The self-update's public key; the desktop program keeps the compiled-in one.
    std::string update_public_key = std::string(compiled_update_public_key());
    // Called on the main thread once setup_shell has succeeded, and after each wake by a later
    // copy. For the headless driver; the desktop program sets neither.
    std::function<void(Shell&)> on_ready;
    std::function<void(Shell&)> on_woken;
};

// The process entry: draws the call key, builds the Shell, claims the single instance (a later
// copy wakes the first and ends here with exit code 0), then runs the event loop with
// setup_shell on its first turn. Ends the process with the loop's exit code once the main window
// has closed, without waiting for background threads. A failure on the way is fatal.
[[noreturn]] void shell_main(platform::Platform& platform, ShellOptions options);

// The set-up step, in this order: settings loaded, State created, game directory determined with
// its folder "f", PatchStore created, the hidden main window built, request interception
// attached, settings applied, window shown and focused, guard started. Fails only when the main
// window or its web view cannot be built. Main thread, once.
Result<void> setup_shell(Shell& shell);

// A later copy was started: un-minimise, show and focus the main window, ignoring failures.
// Main thread.
void on_second_instance(App& app, std::vector<std::string> arguments,
                        std::string working_directory);

// The folder of the game directory ("game" below it) and of the web view's data: the
// application's local data folder, or, when the system names none, "ombrelune-<user id>" under
// the temporary folder, made private to the user (an existing one only if it is private
// already). Nothing, said on the standard error stream, when no such folder can be had: the
// program then runs with nothing installed.
std::optional<std::filesystem::path> application_data_folder(App& app);

// The main window's attributes and web view options.
platform::WindowConfig main_window_config(App& app, std::string injected_script,
                                          std::filesystem::path data_directory);

// Serves the carried pages at the local asset origin: each carried file by its path, with its
// content type and the pages' Content-Security-Policy (naming `site_origin`); nothing for other
// paths. Main thread.
platform::RequestHandler carried_pages_handler(std::string site_origin);

// Writes "erro ao abrir o Ombrelune: " and `description` to the standard error stream and
// aborts the process.
[[noreturn]] void fatal_start_error(std::string_view description);

// The main window's first page: the entry page at the local asset origin (http form).
inline constexpr std::string_view kEntryPage = "http://ombrelune.localhost/index.html";

}  // namespace ombrelune
