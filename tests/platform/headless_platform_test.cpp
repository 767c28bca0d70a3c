#include "platform/headless/headless_platform.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/temp_dir.h"

namespace ombrelune::platform::headless {
namespace {

std::filesystem::path make_temp_folder() {
    return fixtures::make_unique_folder("headless");
}

class HeadlessTest : public ::testing::Test {
  protected:
    void SetUp() override { m_home = make_temp_folder(); }
    void TearDown() override { std::filesystem::remove_all(m_home); }

    WindowConfig main_config() {
        WindowConfig config = main_window_attributes();
        config.address = "http://ombrelune.localhost/index.html";
        return config;
    }

    std::filesystem::path m_home;
};

TEST_F(HeadlessTest, WindowKeepsItsStateAndClosingEndsTheLoop) {
    auto options = HeadlessOptions::for_home(m_home);
    options.monitor = {1920, 1080, 1.5};
    HeadlessPlatform platform(options);
    std::shared_ptr<HeadlessWindow> window;
    auto code = platform.event_loop().run([&]() -> Result<void> {
        auto created = platform.web_views().create_window(main_config());
        if (!created)
            return tl::unexpected(created.error());
        window = platform.window("main");
        const WindowState& state = window->state();
        // Centred on 1280 x 720 logical pixels: the window is larger than the monitor.
        EXPECT_EQ(state.x, -43);
        EXPECT_EQ(state.y, -24);
        EXPECT_FALSE(state.visible);

        EXPECT_TRUE(window->set_inner_size(100, 2000));
        EXPECT_EQ(state.width, 960);  // the minimum holds
        EXPECT_EQ(state.height, 2000);
        EXPECT_TRUE(window->minimize());
        EXPECT_TRUE(window->unminimize());
        EXPECT_TRUE(window->show());
        EXPECT_TRUE(window->focus());
        EXPECT_TRUE(window->toggle_maximize());
        EXPECT_EQ(window->is_maximized(), true);
        EXPECT_TRUE(window->set_fullscreen(true));
        EXPECT_EQ(window->is_fullscreen(), true);
        EXPECT_EQ(*window->current_monitor(),
                  std::optional<MonitorInfo>(MonitorInfo{1920, 1080, 1.5}));

        EXPECT_FALSE(platform.web_views().create_window(main_config()));  // one "main" only
        platform.event_loop().post([&] { EXPECT_TRUE(window->close()); });
        return {};
    });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(window->closed());
    EXPECT_EQ(window->show().error().message(), "window closed");
    EXPECT_EQ(platform.window("main"), nullptr);
}

TEST_F(HeadlessTest, NavigationHookDecidesAndRefusedPagesStay) {
    HeadlessPlatform platform(HeadlessOptions::for_home(m_home));
    std::vector<std::string> asked;
    auto config = main_config();
    // Notes every address it is asked about, then allows only those of the site. The trailing
    // slash in the prefix keeps out longer host names.
    config.navigation_hook = [&](const std::string& address) {
        asked.push_back(address);
        return address.starts_with("https://site.example/");
    };
    (void)platform.event_loop().run([&]() -> Result<void> {
        EXPECT_TRUE(platform.web_views().create_window(config));
        auto window = platform.window("main");
        EXPECT_FALSE(window->try_navigate("https://other.example/"));
        EXPECT_EQ(window->page_address(), "http://ombrelune.localhost/index.html");
        EXPECT_TRUE(window->try_navigate("https://site.example/app/"));
        EXPECT_EQ(window->page_address(), "https://site.example/app/");
        // The window is still open at this point, so the loop needs a quit to end.
        platform.event_loop().quit(3);
        return {};
    });
    // The hook is asked once for each attempt, refused ones included. The address the window was
    // created with is absent, so creating a window does not ask the hook.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"https://other.example/", "https://site.example/app/"}));
}

TEST_F(HeadlessTest, RequestsGoToCarriedPagesFiltersOrTheNetwork) {
    HeadlessPlatform platform(HeadlessOptions::for_home(m_home));
    (void)platform.event_loop().run([&]() -> Result<void> {
        platform.web_views().set_asset_handler(
            [](const WebRequest& request) -> std::optional<WebResponse> {
                if (request.address.ends_with("/index.html"))
                    return WebResponse{200, "OK", "Content-Type: text/html", std::string("<p>")};
                return std::nullopt;
            });
        EXPECT_TRUE(platform.web_views().create_window(main_config()));
        auto window = platform.window("main");
        EXPECT_TRUE(window->add_request_filter(
            "https://site.example/*", [](const WebRequest& request) -> std::optional<WebResponse> {
                if (request.method == "GET" && request.address.ends_with(".png"))
                    return WebResponse{200, "OK", "Content-Type: image/png", std::string("png")};
                return std::nullopt;
            }));

        struct Case {
            const char* method;
            const char* address;
            int status;  // 0: left to the network
        };
        const Case kCases[] = {
            {"GET", "http://ombrelune.localhost/index.html", 200},
            {"GET", "ombrelune://localhost/index.html", 200},
            {"GET", "http://ombrelune.localhost/missing.js", 404},
            {"GET", "https://site.example/a.png", 200},
            {"POST", "https://site.example/a.png", 0},
            {"GET", "https://site.example/a.js", 0},
            {"GET", "https://site.example.evil/a.png", 0},
            {"GET", "http://site.example/a.png", 0},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.address);
            auto response = platform.request("main", WebRequest{c.method, c.address});
            EXPECT_EQ(response ? response->status : 0, c.status);
        }
        EXPECT_FALSE(platform.request("other", WebRequest{"GET", "https://site.example/a.png"}));
        platform.event_loop().quit(0);
        return {};
    });
}

TEST_F(HeadlessTest, PostsFromAnyThreadRunOnTheMainThreadInOrder) {
    std::vector<std::string> events;
    HeadlessHooks hooks;
    hooks.on_event = [&](const std::string& name, const std::string& payload) {
        events.push_back(name + " " + payload);
    };
    HeadlessPlatform platform(HeadlessOptions::for_home(m_home), hooks);
    EventLoop& loop = platform.event_loop();
    // These need no lock: the posted functions change them on the main thread, one after another,
    // and the test reads them there after run has returned.
    std::vector<int> seen;
    bool all_on_main = true;
    auto code = loop.run([&]() -> Result<void> {
        std::thread producer([&] {
            EXPECT_FALSE(loop.on_main_thread());
            // The number is captured by value, since the posted function may run after the counter
            // has moved on.
            for (int i = 0; i < 100; ++i)
                loop.post([&, i] {
                    all_on_main = all_on_main && loop.on_main_thread();
                    seen.push_back(i);
                });
            platform.web_views().emit("game-patch", R"({"state":"idle"})");
            // The quit is posted too, behind the 100 functions, so they have all run before the
            // loop ends.
            loop.post([&] { loop.quit(7); });
        });
        // The main thread waits here until the producer is finished, so post and emit must not
        // wait for the main thread, or both threads would hang.
        producer.join();
        return {};
    });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 7);
    EXPECT_TRUE(all_on_main);
    ASSERT_EQ(seen.size(), 100u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(events, std::vector<std::string>{R"(game-patch {"state":"idle"})"});
    bool ran = false;
    loop.post([&] { ran = true; });  // after the end: dropped
    EXPECT_FALSE(ran);
}

// A start function that fails needs no quit: run returns at once with that error in place of an
// exit code.
TEST_F(HeadlessTest, AFailedStartEndsTheLoopWithItsError) {
    HeadlessPlatform platform(HeadlessOptions::for_home(m_home));
    auto code = platform.event_loop().run([]() -> Result<void> { return fail("no window"); });
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), "no window");
}

TEST_F(HeadlessTest, ExternalProcessesAreRecorded) {
    std::vector<std::string> opened;
    HeadlessHooks hooks;
    hooks.on_browser = [&](const std::string& address) { opened.push_back(address); };
    HeadlessPlatform platform(HeadlessOptions::for_home(m_home), hooks);
    EXPECT_TRUE(platform.processes().open_in_browser("https://a.example/"));
    // From here on opening fails with exactly this text, and the hook is not called, which is why
    // only the first address is in the list below.
    platform.set_browser_failure("O sistema não encontrou o arquivo (os error 2)");
    auto failed = platform.processes().open_in_browser("https://b.example/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "O sistema não encontrou o arquivo (os error 2)");
    EXPECT_EQ(opened, std::vector<std::string>{"https://a.example/"});

    platform.set_running_processes({"a.exe", "b"});
    EXPECT_EQ(platform.processes().running_process_names(),
              (std::vector<std::string>{"a.exe", "b"}));
    Folders folders = platform.folders();
    EXPECT_EQ(folders.local_data, m_home / "local");
    EXPECT_EQ(folders.roaming_data, m_home / "roaming");
    EXPECT_EQ(folders.temp, m_home / "tmp");
    // The temporary folder has to exist on disk; for the other two only the path is checked.
    EXPECT_TRUE(std::filesystem::is_directory(m_home / "tmp"));
}

}  // namespace
}  // namespace ombrelune::platform::headless
