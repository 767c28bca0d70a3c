#pragma once

// App: the application handle. Created once by shell_main (or a test) before the event loop
// starts and alive until the process ends; every command, the navigation hook and the cheat-tool
// guard reach the port and the shared objects through it.
//
// The shell's objects sit in three nested holders, each for a reason of reach or lifetime:
//  - Shell (setup_shell.h) owns App, then the command bridge, then the cheat-tool guard. Only
//    start-up and tests hold it; its order of members makes the guard's thread and the bridge's
//    command threads stop before the App they use goes.
//  - App (here) is what everything else is handed: the port, the game site, this copy's command
//    line and update key, the main window, events, the browser hand-off limit, and the shared
//    records below. It exists before the bridge, which is built with a reference to it.
//  - State (state.h) and PatchStore are the records that other threads share. They are held by
//    shared_ptr and made by setup_shell once the settings are read and the game directory is
//    named. The guard's loop touches State alone (its navigations go out through a callback),
//    and a streamed answer of the local file server, read on a port's thread, keeps the store
//    alive by itself; so each is built and tested without an App.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "game/patch_store.h"
#include "lib/app_config.h"
#include "lib/hand_off_limit.h"
#include "lib/state.h"
#include "platform/platform.h"

namespace ombrelune {

class App {
  public:
    App(platform::Platform& platform, SiteConfig site)
        : m_platform(platform), m_site(std::move(site)) {}

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    platform::Platform& platform() { return m_platform; }
    const SiteConfig& site() const { return m_site; }

    // The shared objects. Set once by setup_shell on the main thread before any page, command or
    // background thread can run, and never replaced; null before that.
    const std::shared_ptr<State>& state() const { return m_state; }
    const std::shared_ptr<PatchStore>& store() const { return m_store; }
    void set_state(std::shared_ptr<State> state) { m_state = std::move(state); }
    void set_store(std::shared_ptr<PatchStore> store) { m_store = std::move(store); }

    // The application's local data folder, which holds the game directory: the port's local
    // data folder joined with the application identifier. Nothing when the system cannot name
    // the base folder. Any thread.
    std::optional<std::filesystem::path> local_dir();

    // This copy's command line, program name first (the self-update hands the rest to the
    // installer for the relaunch), and the release signer's public key the self-update checks
    // installers with (base64 of the minisign public key file). Set by shell_main before the
    // event loop starts; read from any thread afterwards.
    const std::vector<std::string>& arguments() const { return m_arguments; }
    const std::string& update_public_key() const { return m_update_public_key; }
    void set_arguments(std::vector<std::string> arguments) { m_arguments = std::move(arguments); }
    void set_update_public_key(std::string key) { m_update_public_key = std::move(key); }

    // The main window, or null once it is closed (or before it is built). Main thread.
    std::shared_ptr<platform::Window> main_window();

    // Sends an event to the main window's page if it is one that may call the shell (a carried
    // page or the site); any other page hears nothing of the shell. The page is looked at on
    // the main thread, where navigations change it. Any thread.
    void emit(std::string name, const json::Value& payload);

    // The limit on hand-offs to the default browser (navigation.h's open_in_browser).
    HandOffLimit& browser_hand_offs() { return m_browser_hand_offs; }

    // Runs `task` on the main thread. Any thread.
    void post(std::function<void()> task);

  private:
    platform::Platform& m_platform;
    const SiteConfig m_site;
    std::shared_ptr<State> m_state;
    std::shared_ptr<PatchStore> m_store;
    std::vector<std::string> m_arguments;
    std::string m_update_public_key;
    HandOffLimit m_browser_hand_offs;
};

}  // namespace ombrelune
