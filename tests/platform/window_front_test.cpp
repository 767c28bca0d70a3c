// The rules every port keeps through the contract's front (platform::Window, WebViewHost), over
// a minimal port that only records which of its parts were asked.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "fixtures/temp_dir.h"
#include "platform/platform.h"

namespace ombrelune::platform {
namespace {

class MinimalWindow final : public Window {
  public:
    explicit MinimalWindow(std::string label) : Window(std::move(label)) {}

    bool open = true;
    std::vector<std::string> calls;  // the port's parts asked, in order

  private:
    bool is_open_impl() const override { return open; }
    Result<void> show_impl() override { return note("show"); }
    Result<void> focus_impl() override { return note("focus"); }
    Result<void> minimize_impl() override { return note("minimize"); }
    Result<void> unminimize_impl() override { return note("unminimize"); }
    Result<void> close_impl() override { return note("close"); }
    Result<bool> is_fullscreen_impl() override { return answer("is_fullscreen"); }
    Result<void> set_fullscreen_impl(bool) override { return note("set_fullscreen"); }
    Result<bool> is_maximized_impl() override { return answer("is_maximized"); }
    Result<void> maximize_impl() override { return note("maximize"); }
    Result<void> unmaximize_impl() override { return note("unmaximize"); }
    Result<void> toggle_maximize_impl() override { return note("toggle_maximize"); }
    Result<bool> is_minimized_impl() override { return answer("is_minimized"); }
    Result<bool> is_visible_impl() override { return answer("is_visible"); }
    Result<bool> is_focused_impl() override { return answer("is_focused"); }
    Result<void> set_inner_size_impl(double, double) override { return note("set_inner_size"); }
    Result<void> center_impl() override { return note("center"); }
    Result<std::optional<MonitorInfo>> current_monitor_impl() override {
        calls.push_back("current_monitor");
        return std::optional<MonitorInfo>();
    }
    Result<void> start_dragging_impl() override { return note("start_dragging"); }
    Result<void> navigate_impl(const std::string&) override { return note("navigate"); }
    Result<void> set_zoom_impl(double) override { return note("set_zoom"); }
    std::string page_address_impl() override {
        calls.push_back("page_address");
        return "https://site.example/";
    }
    void add_request_filter_impl(std::string, RequestHandler) override {
        calls.push_back("add_request_filter");
    }

    Result<void> note(const char* call) {
        calls.push_back(call);
        return {};
    }
    Result<bool> answer(const char* call) {
        calls.push_back(call);
        return true;
    }
};

// "" for a success, the error text otherwise.
template <typename T>
std::string outcome(const Result<T>& result) {
    return result ? std::string() : result.error().message();
}

// Every operation the front checks for the thread and the open window, called with valid
// arguments, by the name of the port's part it leads to.
const std::vector<std::pair<std::string, std::function<std::string(Window&)>>>& operations() {
    static const std::vector<std::pair<std::string, std::function<std::string(Window&)>>> kAll = {
        {"show", [](Window& w) { return outcome(w.show()); }},
        {"focus", [](Window& w) { return outcome(w.focus()); }},
        {"minimize", [](Window& w) { return outcome(w.minimize()); }},
        {"unminimize", [](Window& w) { return outcome(w.unminimize()); }},
        {"close", [](Window& w) { return outcome(w.close()); }},
        {"is_fullscreen", [](Window& w) { return outcome(w.is_fullscreen()); }},
        {"set_fullscreen", [](Window& w) { return outcome(w.set_fullscreen(true)); }},
        {"is_maximized", [](Window& w) { return outcome(w.is_maximized()); }},
        {"maximize", [](Window& w) { return outcome(w.maximize()); }},
        {"unmaximize", [](Window& w) { return outcome(w.unmaximize()); }},
        {"toggle_maximize", [](Window& w) { return outcome(w.toggle_maximize()); }},
        {"is_minimized", [](Window& w) { return outcome(w.is_minimized()); }},
        {"is_visible", [](Window& w) { return outcome(w.is_visible()); }},
        {"is_focused", [](Window& w) { return outcome(w.is_focused()); }},
        {"set_inner_size", [](Window& w) { return outcome(w.set_inner_size(1366, 768)); }},
        {"center", [](Window& w) { return outcome(w.center()); }},
        {"current_monitor", [](Window& w) { return outcome(w.current_monitor()); }},
        {"start_dragging", [](Window& w) { return outcome(w.start_dragging()); }},
        {"navigate", [](Window& w) { return outcome(w.navigate("https://site.example/")); }},
        {"set_zoom", [](Window& w) { return outcome(w.set_zoom(1.25)); }},
    };
    return kAll;
}

TEST(WindowFront, EveryOperationReachesThePortOnlyOnAnOpenWindowOnItsThread) {
    for (const auto& [name, call] : operations()) {
        SCOPED_TRACE(name);
        MinimalWindow window("main");
        EXPECT_EQ(call(window), "");
        EXPECT_EQ(window.calls, std::vector<std::string>{name});

        window.calls.clear();
        std::string elsewhere;
        std::thread([&] { elsewhere = call(window); }).join();
        EXPECT_EQ(elsewhere, "not on the main thread");

        window.open = false;
        EXPECT_EQ(call(window), kWindowClosed);
        EXPECT_TRUE(window.calls.empty());
    }
}

TEST(WindowFront, PageAddressIsEmptyWhereTheWindowCannotBeAsked) {
    MinimalWindow window("main");
    EXPECT_EQ(window.page_address(), "https://site.example/");
    std::string elsewhere = "unset";
    std::thread([&] { elsewhere = window.page_address(); }).join();
    EXPECT_EQ(elsewhere, "");
    window.open = false;
    EXPECT_EQ(window.page_address(), "");
    EXPECT_EQ(window.calls, std::vector<std::string>{"page_address"});
}

TEST(WindowFront, SizesAndZoomFactorsOutsideTheirRangeNeverReachThePort) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    struct SizeCase {
        double width, height;
        bool valid;
    };
    const SizeCase kSizes[] = {
        {1, 1, true},
        {100000, 100000, true},
        {0, 600, false},
        {960, 0, false},
        {-1, 600, false},
        {100000.5, 600, false},
        {960, 100001, false},
        {kNaN, 600, false},
        {960, kInfinity, false},
        {-kInfinity, 600, false},
    };
    for (const SizeCase& c : kSizes) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        MinimalWindow window("main");
        EXPECT_EQ(outcome(window.set_inner_size(c.width, c.height)),
                  c.valid ? "" : "invalid window size");
        EXPECT_EQ(window.calls.size(), c.valid ? 1u : 0u);
    }
    for (const double factor : {0.0, -0.0, -1.0, kNaN, kInfinity, -kInfinity}) {
        SCOPED_TRACE(factor);
        MinimalWindow window("main");
        EXPECT_EQ(outcome(window.set_zoom(factor)), "invalid zoom factor");
        EXPECT_TRUE(window.calls.empty());
    }
    // A closed window says so before it judges the arguments.
    MinimalWindow closed("main");
    closed.open = false;
    EXPECT_EQ(outcome(closed.set_zoom(0)), kWindowClosed);
    EXPECT_EQ(outcome(closed.set_inner_size(0, 0)), kWindowClosed);
}

TEST(WindowFront, RequestFiltersTakeOnlyPatternsEveryPortReadsAlike) {
    struct Case {
        const char* pattern;
        bool valid;
    };
    static constexpr Case kCases[] = {
        {"https://site.example/*", true},
        {"https://site.example/exact.txt", true},
        {"*", true},
        {"", false},
        {"https://*.site.example/*", false},  // one port would read the inner "*" as any text
        {"https://site.example/**", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pattern);
        MinimalWindow window("main");
        EXPECT_EQ(outcome(window.add_request_filter(c.pattern, {})),
                  c.valid ? "" : "invalid request filter pattern");
        EXPECT_EQ(window.calls.size(), c.valid ? 1u : 0u);
    }
    MinimalWindow window("main");
    std::string elsewhere;
    std::thread([&] {
        elsewhere = outcome(window.add_request_filter("https://a.example/*", {}));
    }).join();
    EXPECT_EQ(elsewhere, "not on the main thread");
    // A closed window keeps what it is given, as a port that rebuilds its web view must.
    window.open = false;
    EXPECT_EQ(outcome(window.add_request_filter("https://a.example/*", {})), "");
    EXPECT_EQ(window.calls, std::vector<std::string>{"add_request_filter"});
}

class MinimalHost final : public WebViewHost {
  public:
    std::vector<std::string> built;  // labels, in order

    std::shared_ptr<Window> find_window(std::string_view label) override {
        auto found = m_windows.find(std::string(label));
        return found == m_windows.end() ? nullptr : found->second;
    }
    void emit(std::string, std::string) override {}

  private:
    Result<std::shared_ptr<Window>> create_window_impl(const WindowConfig& config) override {
        built.push_back(config.label);
        auto window = std::make_shared<MinimalWindow>(config.label);
        m_windows[config.label] = window;
        return std::shared_ptr<Window>(window);
    }

    std::map<std::string, std::shared_ptr<Window>> m_windows;
};

TEST(WebViewHostFront, BuildsOnlyWindowsWithAFreeLabelASizeAndTheirDataFolder) {
    const std::filesystem::path folder = fixtures::make_unique_folder("front");
    std::ofstream(folder / "occupied") << "a file where a folder should go";
    const auto config = [&](std::string label, double width, std::filesystem::path data) {
        WindowConfig made;
        made.label = std::move(label);
        made.width = width;
        made.data_directory = std::move(data);
        return made;
    };
    struct Case {
        const char* name;
        WindowConfig config;
        const char* error;  // "" when the window is built
    };
    const Case kCases[] = {
        {"first window, folder made with its parents", config("main", 1366, folder / "a" / "b"),
         ""},
        {"no data folder", config("other", 800, {}), ""},
        {"label taken", config("main", 1366, {}), "a window labelled `main` already exists"},
        {"no label", config("", 1366, {}), "a window needs a label"},
        {"invalid size", config("third", 0, {}), "invalid window size"},
        {"folder in the way", config("fourth", 800, folder / "occupied" / "data"), nullptr},
    };
    MinimalHost host;
    std::vector<std::string> expected_built;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto made = host.create_window(c.config);
        if (c.error && *c.error == '\0') {
            ASSERT_TRUE(made) << made.error().message();
            EXPECT_EQ((*made)->label(), c.config.label);
            expected_built.push_back(c.config.label);
        } else {
            ASSERT_FALSE(made);
            if (c.error)
                EXPECT_EQ(made.error().message(), c.error);
            else
                EXPECT_FALSE(made.error().message().empty());  // the system's text
        }
        EXPECT_EQ(host.built, expected_built);
    }
    std::string elsewhere;
    std::thread([&] { elsewhere = outcome(host.create_window(config("fifth", 800, {}))); }).join();
    EXPECT_EQ(elsewhere, "not on the main thread");
    EXPECT_EQ(host.built, expected_built);
    EXPECT_TRUE(std::filesystem::is_directory(folder / "a" / "b"));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ombrelune::platform
