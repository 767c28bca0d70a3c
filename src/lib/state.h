#pragma once

// State: the shell's changing record that threads share (the settings in effect, the cheat-tool
// guard's flag), created once by setup_shell after the settings are read and shared by the App,
// every command and the guard until the process ends. It is apart from the App so that the
// guard's thread holds only what it reads and writes (app.h says how the holders nest).

#include <atomic>
#include <utility>

#include "base/guarded.h"
#include "lib/settings.h"

namespace ombrelune {

class State {
  public:
    explicit State(Settings settings) : m_settings(std::move(settings)) {}

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // A copy of the settings in effect. Any thread.
    Settings settings() const { return m_settings.get(); }

    // Replaces the settings in effect. Any thread.
    void set_settings(Settings settings) { m_settings.set(std::move(settings)); }

    // True while the guard's notice page is shown; the navigation hook then refuses every https
    // address. Set and cleared by the guard, read by the hook.
    std::atomic<bool> guard_blocked{false};

  private:
    Guarded<Settings> m_settings;
};

}  // namespace ombrelune
