// The Win32 event loop: tasks from other threads run on the main thread, quit ends run with its
// code, a failed start ends it at once, and the port as a whole is built on it.

#include "platform/windows/webview2/event_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/windows/webview2/windows_platform.h"

namespace ombrelune::platform::windows::webview2 {
namespace {

TEST(Win32EventLoopTest, TasksFromAnyThreadRunOnTheMainThreadInOrderUntilQuit) {
    Win32EventLoop loop;
    std::vector<int> ran;
    bool all_on_main = true;
    loop.post([&] { ran.push_back(0); });  // before the loop runs: kept for its first turn
    std::thread poster;
    auto result = loop.run([&]() -> Result<void> {
        all_on_main = all_on_main && loop.on_main_thread();
        poster = std::thread([&] {
            all_on_main = all_on_main && !loop.on_main_thread();
            for (int i = 1; i <= 100; ++i)
                loop.post([&, i] {
                    all_on_main = all_on_main && loop.on_main_thread();
                    ran.push_back(i);
                });
            loop.quit(7);
        });
        return {};
    });
    poster.join();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, 7);
    ASSERT_EQ(ran.size(), 101u);
    for (int i = 0; i <= 100; ++i)
        EXPECT_EQ(ran[i], i);
    EXPECT_TRUE(all_on_main);

    bool late = false;
    loop.post([&] { late = true; });  // after the loop ended: dropped
    EXPECT_FALSE(late);
}

TEST(Win32EventLoopTest, FailedStartEndsTheLoopWithItsError) {
    Win32EventLoop loop;
    auto result = loop.run([]() -> Result<void> { return fail("no window"); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "no window");
}

TEST(WindowsPlatformTest, BuildsAndRunsItsLoop) {
    auto platform = make_windows_platform();
    ASSERT_TRUE(platform) << platform.error().message();
    auto& loop = (*platform)->event_loop();
    auto result = loop.run([&]() -> Result<void> {
        (*platform)->web_views().emit("game-patch", "null");  // no window: nothing to reach
        loop.quit(0);
        return {};
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 0);
    EXPECT_TRUE((*platform)->folders().local_data.has_value());
}

}  // namespace
}  // namespace ombrelune::platform::windows::webview2
