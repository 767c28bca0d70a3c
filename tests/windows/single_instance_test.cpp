#include "platform/windows/single_instance.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/utf16.h"
#include "platform/windows/processes.h"
#include "test_support.h"

namespace ombrelune::platform::windows {
namespace {

using ombrelune::testing::child_program;
using ombrelune::testing::unique_name;

// Stands in for the event loop: tasks queue up until the test runs them on its own thread, the
// way the main thread would.
class FakeMainThread {
  public:
    MainThreadPoster poster() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
            m_queued.notify_all();
        };
    }

    // Runs the next task; false when none came within a minute.
    bool run_one() {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            if (!m_queued.wait_for(lock, std::chrono::minutes(1), [&] { return !m_tasks.empty(); }))
                return false;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        return true;
    }

    std::size_t pending() {
        std::lock_guard lock(m_mutex);
        return m_tasks.size();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::deque<std::function<void()>> m_tasks;
};

struct Wake {
    std::vector<std::string> arguments;
    std::string working_directory;
    std::thread::id thread;
};

class WindowsSingleInstanceTest : public ::testing::Test {
  protected:
    WakeHandler record_wakes() {
        return [this](std::vector<std::string> arguments, std::string folder) {
            m_wakes.push_back(
                {std::move(arguments), std::move(folder), std::this_thread::get_id()});
        };
    }

    const std::string m_key = unique_name("com.ombrelune.desktop.test");
    FakeMainThread m_main;
    std::vector<Wake> m_wakes;
};

TEST_F(WindowsSingleInstanceTest, SecondCopyInThisProcessWakesTheFirstOnTheMainThread) {
    WindowsSingleInstance first(m_main.poster());
    auto role = first.acquire(m_key, {"ombrelune.exe"}, record_wakes());
    ASSERT_TRUE(role) << role.error().message();
    EXPECT_EQ(*role, InstanceRole::First);

    {
        WindowsSingleInstance second(m_main.poster());
        auto second_role = second.acquire(m_key, {"ombrelune.exe", "--x", "a b"}, [](auto, auto) {
            ADD_FAILURE() << "a second copy is never woken";
        });
        ASSERT_TRUE(second_role) << second_role.error().message();
        EXPECT_EQ(*second_role, InstanceRole::Second);
    }

    ASSERT_TRUE(m_main.run_one());
    ASSERT_EQ(m_wakes.size(), 1u);
    EXPECT_EQ(m_wakes[0].arguments, (std::vector<std::string>{"ombrelune.exe", "--x", "a b"}));
    EXPECT_EQ(m_wakes[0].working_directory, from_wide(std::filesystem::current_path().native()));
    EXPECT_EQ(m_wakes[0].thread, std::this_thread::get_id());
}

TEST_F(WindowsSingleInstanceTest, SecondCopyInAnotherProcessWakesTheFirstEachTime) {
    WindowsSingleInstance first(m_main.poster());
    auto role = first.acquire(m_key, {}, record_wakes());
    ASSERT_TRUE(role) << role.error().message();
    ASSERT_EQ(*role, InstanceRole::First);

    for (const std::string argument : {"one", "tw\xC3\xB3 \"quoted\""}) {
        SCOPED_TRACE(argument);
        ombrelune::testing::ExitWatch watch;
        const std::vector<std::string> arguments = {"second-copy", m_key, argument};
        ASSERT_TRUE(start_process_detached(child_program(), arguments, watch.observer()));
        const auto ended = watch.wait();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exit.exit_code, 10u) << "10: found the first copy and handed over";

        ASSERT_TRUE(m_main.run_one());
        ASSERT_FALSE(m_wakes.empty());
        EXPECT_EQ(m_wakes.back().arguments, std::vector<std::string>{argument});
        EXPECT_FALSE(m_wakes.back().working_directory.empty());
    }
    EXPECT_EQ(m_wakes.size(), 2u);
}

TEST_F(WindowsSingleInstanceTest, LockEndsWithTheFirstCopyAndIsPerKey) {
    {
        WindowsSingleInstance first(m_main.poster());
        ASSERT_EQ(first.acquire(m_key, {}, record_wakes()), InstanceRole::First);

        WindowsSingleInstance other_application(m_main.poster());
        EXPECT_EQ(other_application.acquire(m_key + ".other", {}, record_wakes()),
                  InstanceRole::First);

        EXPECT_FALSE(first.acquire(m_key, {}, record_wakes())) << "acquire is called once";
    }
    // The first copy has ended: the next one to start is the first again.
    WindowsSingleInstance next(m_main.poster());
    EXPECT_EQ(next.acquire(m_key, {}, record_wakes()), InstanceRole::First);
    EXPECT_EQ(m_main.pending(), 0u);
    EXPECT_TRUE(m_wakes.empty());
}

}  // namespace
}  // namespace ombrelune::platform::windows
