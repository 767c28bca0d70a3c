#include "lib/cheat_tool_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>

#include "lib/navigation.h"
#include "shell_harness.h"

namespace ombrelune {
namespace {

using namespace std::chrono_literals;

// Guards against a hung guard only; no assertion depends on how long anything takes.
constexpr auto kPatience = 60s;

TEST(CheatToolGuard, RecognisesToolsByNameAlone) {
    const auto tools = CheatToolGuardOptions::default_tool_names();
    struct Case {
        std::vector<std::string> running;
        std::optional<std::string> found;
    };
    const Case kCases[] = {
        {{}, std::nullopt},
        {{"bash", "firefox-esr", "Xorg"}, std::nullopt},
        {{"bash", "cheatengine-x86_64.exe"}, "cheatengine-x86_64.exe"},
        {{"CheatEngine-X86_64-SSE4-AVX2.EXE"}, "CheatEngine-X86_64-SSE4-AVX2.EXE"},
        {{"Cheat Engine.exe"}, "Cheat Engine.exe"},
        {{"scanmem"}, "scanmem"},
        {{"ArtMoney.exe", "scanmem"}, "ArtMoney.exe"},  // the first one running is named
        {{"scanmem.exe.bak", "notscanmem", "cheatengine.exe ", "cheatengine.ex"}, std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(c.running));
        EXPECT_EQ(find_memory_editor(c.running, tools), c.found);
    }
}

TEST(CheatToolGuard, NoticeAndEntryAddresses) {
    EXPECT_EQ(entry_page_address(), "http://ombrelune.localhost/index.html");
    EXPECT_EQ(notice_page_address("cheatengine-x86_64.exe"),
              "http://ombrelune.localhost/guard.html?p=cheatengine-x86_64.exe");
    // Nothing in a name can end the parameter or the query or add another parameter.
    EXPECT_EQ(notice_page_address("Cheat Engine.exe"),
              "http://ombrelune.localhost/guard.html?p=Cheat%20Engine.exe");
    EXPECT_EQ(notice_page_address("a&p=b#c+d%/é"),
              "http://ombrelune.localhost/guard.html?p=a%26p%3Db%23c%2Bd%25%2F%C3%A9");
}

// A process list the test changes while the guard runs, and the navigations the guard asks for
// with the flag as it stood at that moment.
class FakeSystem {
  public:
    struct Navigation {
        std::string address;
        bool blocked;
        bool operator==(const Navigation&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Navigation& navigation) {
            return out << navigation.address << (navigation.blocked ? " (blocked)" : " (free)");
        }
    };

    explicit FakeSystem(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    void set_running(std::optional<std::vector<std::string>> running) {
        std::lock_guard lock(m_mutex);
        m_running = std::move(running);
    }

    Result<std::vector<std::string>> list() {
        std::lock_guard lock(m_mutex);
        ++m_scans;
        m_changed.notify_all();
        if (!m_running)
            return fail("listing failed");
        return *m_running;
    }

    void navigate(std::string address) {
        std::lock_guard lock(m_mutex);
        m_navigations.push_back({std::move(address), m_state->guard_blocked.load()});
        m_changed.notify_all();
    }

    // Waits until the guard has asked for `count` navigations; returns them all.
    std::vector<Navigation> navigations(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, kPatience, [&] { return m_navigations.size() >= count; });
        return m_navigations;
    }

    // Waits until the guard has looked `more` further times.
    void wait_for_scans(unsigned more) {
        std::unique_lock lock(m_mutex);
        const unsigned target = m_scans + more;
        m_changed.wait_for(lock, kPatience, [&] { return m_scans >= target; });
    }

  private:
    const std::shared_ptr<State> m_state;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::vector<std::string>> m_running = std::vector<std::string>{};
    std::vector<Navigation> m_navigations;
    unsigned m_scans = 0;
};

class CheatToolGuardRun : public ::testing::Test {
  protected:
    std::unique_ptr<CheatToolGuard> start(std::chrono::milliseconds interval) {
        CheatToolGuardOptions options;
        options.interval = interval;
        auto guard = CheatToolGuard::start(
            options, [this] { return m_system.list(); }, m_state,
            [this](std::string address) { m_system.navigate(std::move(address)); });
        EXPECT_TRUE(guard);
        return guard ? std::move(*guard) : nullptr;
    }

    std::shared_ptr<State> m_state = std::make_shared<State>(Settings{});
    FakeSystem m_system{m_state};
};

TEST_F(CheatToolGuardRun, ShowsTheNoticeWhileAToolRunsAndReturnsAfter) {
    using Navigation = FakeSystem::Navigation;
    const Navigation notice{"http://ombrelune.localhost/guard.html?p=cheatengine-x86_64.exe", true};
    const Navigation entry{"http://ombrelune.localhost/index.html", false};

    m_system.set_running(std::vector<std::string>{"bash"});
    auto guard = start(1ms);
    m_system.wait_for_scans(3);
    EXPECT_TRUE(m_system.navigations(0).empty());
    EXPECT_FALSE(m_state->guard_blocked.load());

    // The flag is up before the notice is asked for, and stays up.
    m_system.set_running(std::vector<std::string>{"bash", "cheatengine-x86_64.exe"});
    EXPECT_EQ(m_system.navigations(1), std::vector<Navigation>{notice});
    m_system.wait_for_scans(3);
    EXPECT_TRUE(m_state->guard_blocked.load());

    // Another tool, or a listing that fails, changes nothing while the notice shows.
    m_system.set_running(std::vector<std::string>{"scanmem"});
    m_system.wait_for_scans(3);
    m_system.set_running(std::nullopt);
    m_system.wait_for_scans(3);
    EXPECT_EQ(m_system.navigations(1), std::vector<Navigation>{notice});
    EXPECT_TRUE(m_state->guard_blocked.load());

    // The flag is down before the way back, and a second tool brings the notice again.
    m_system.set_running(std::vector<std::string>{"bash"});
    EXPECT_EQ(m_system.navigations(2), (std::vector<Navigation>{notice, entry}));
    m_system.wait_for_scans(3);
    EXPECT_FALSE(m_state->guard_blocked.load());
    m_system.set_running(std::vector<std::string>{"ArtMoney.exe"});
    EXPECT_EQ(m_system.navigations(3),
              (std::vector<Navigation>{
                  notice, entry, {"http://ombrelune.localhost/guard.html?p=ArtMoney.exe", true}}));
}

TEST_F(CheatToolGuardRun, LooksAtOnceAndStopsWithoutWaitingOutItsPause) {
    m_system.set_running(std::vector<std::string>{"scanmem"});
    auto guard = start(std::chrono::hours(1));
    EXPECT_EQ(m_system.navigations(1).size(), 1u);
    guard.reset();  // would hang for an hour if the pause were not cut short
    EXPECT_TRUE(m_state->guard_blocked.load());
}

// The whole shell: setup_shell starts the guard on the port's process list, and the guard's
// navigations reach the main window on the main thread through its navigation hook.
TEST(CheatToolGuardInShell, TakesTheMainWindowToTheNoticeAndBack) {
    auto home = testing::make_temp_home();
    struct Seen {
        std::string address;
        bool allowed;
        bool blocked;
        std::string page;
        bool site_allowed;  // whether the page could then go to the game site
    };
    std::vector<Seen> seen;
    platform::headless::HeadlessPlatform* port = nullptr;
    Shell* shell = nullptr;
    platform::headless::HeadlessHooks hooks;
    hooks.on_navigate = [&](const std::string& label, const std::string& address, bool allowed) {
        ASSERT_EQ(label, "main");
        auto window = port->window("main");
        Seen now{address, allowed, shell->app().state()->guard_blocked.load(),
                 window->page_address(), false};
        now.site_allowed = window->config().navigation_hook("https://ombrelune.com.br/app/");
        seen.push_back(now);
        // The first visit ends the tool; the way back ends the test.
        if (seen.size() == 1)
            port->set_running_processes({"bash"});
        else
            port->event_loop().quit(0);
    };
    {
        platform::headless::HeadlessPlatform platform(
            platform::headless::HeadlessOptions::for_home(home), hooks);
        port = &platform;
        platform.set_running_processes({"bash", "Cheat Engine.exe"});
        Shell the_shell(platform, testing::test_site(), "k3y");
        shell = &the_shell;
        auto ended = platform.event_loop().run([&] { return setup_shell(the_shell); });
        EXPECT_TRUE(ended);
    }
    std::filesystem::remove_all(home);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].address, "http://ombrelune.localhost/guard.html?p=Cheat%20Engine.exe");
    EXPECT_TRUE(seen[0].allowed);
    EXPECT_TRUE(seen[0].blocked);
    EXPECT_EQ(seen[0].page, seen[0].address);
    EXPECT_FALSE(seen[0].site_allowed);
    EXPECT_EQ(seen[1].address, "http://ombrelune.localhost/index.html");
    EXPECT_TRUE(seen[1].allowed);
    EXPECT_FALSE(seen[1].blocked);
    EXPECT_EQ(seen[1].page, seen[1].address);
    EXPECT_TRUE(seen[1].site_allowed);
}

}  // namespace
}  // namespace ombrelune
