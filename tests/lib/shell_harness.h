#pragma once

// A whole shell on the headless port, in-process, with its folders under a fresh temporary home.

#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include "fixtures/temp_dir.h"
#include "lib/setup_shell.h"
#include "platform/headless/headless_platform.h"

namespace ombrelune::testing {

inline std::filesystem::path make_temp_home() {
    return fixtures::make_unique_folder("ombrelune");
}

inline SiteConfig test_site() {
    SiteConfig site;
    site.host = "ombrelune.com.br";
    return site;
}

class ShellHarness {
  public:
    using Adjust = std::function<void(platform::headless::HeadlessOptions&)>;

    // `adjust` may change the port's options, which start as HeadlessOptions::for_home(home()).
    explicit ShellHarness(Adjust adjust = {}, platform::headless::HeadlessHooks hooks = {})
        : m_home(make_temp_home()), m_platform(options(m_home, adjust), std::move(hooks)) {}

    ~ShellHarness() {
        m_shell.reset();
        std::filesystem::remove_all(m_home);
    }

    const std::filesystem::path& home() const { return m_home; }
    platform::headless::HeadlessPlatform& platform() { return m_platform; }
    Shell& shell() { return *m_shell; }
    App& app() { return m_shell->app(); }
    std::shared_ptr<platform::headless::HeadlessWindow> window() {
        return m_platform.window("main");
    }

    // Builds the shell, runs setup_shell on the loop's first turn, then `body` on the main
    // thread; the loop ends once the tasks `body` posted have run. Answers setup_shell's result.
    Result<void> run(std::function<void()> body) {
        m_shell.emplace(m_platform, test_site(), "k3y");
        Result<void> setup;
        (void)m_platform.event_loop().run([&]() -> Result<void> {
            setup = setup_shell(*m_shell);
            if (setup)
                body();
            m_platform.event_loop().post([this] { m_platform.event_loop().quit(0); });
            return {};
        });
        return setup;
    }

    // Calls a command as a page would, and waits for the answer. Main thread.
    Result<json::Value> call(std::string command, json::Value args = json::Value::object(),
                             std::string page = "http://ombrelune.localhost/index.html",
                             std::string window = "main", std::string key = "k3y") {
        std::promise<Result<json::Value>> answer;
        auto future = answer.get_future();
        m_shell->bridge().call(
            BridgeCall{std::move(command), std::move(args), std::move(key), std::move(window),
                       std::move(page)},
            [&answer](Result<json::Value> result) { answer.set_value(std::move(result)); });
        return future.get();
    }

  private:
    static platform::headless::HeadlessOptions options(const std::filesystem::path& home,
                                                       const Adjust& adjust) {
        auto options = platform::headless::HeadlessOptions::for_home(home);
        if (adjust)
            adjust(options);
        return options;
    }

    std::filesystem::path m_home;
    platform::headless::HeadlessPlatform m_platform;
    std::optional<Shell> m_shell;
};

// "ok:<json>" or "err:<text>": one comparable text for an answer.
inline std::string outcome(const Result<json::Value>& result) {
    return result ? "ok:" + json::serialize(*result) : "err:" + result.error().message();
}

}  // namespace ombrelune::testing
