#pragma once

// The headless port: the whole contract in-process, with no window system. Windows are records
// of their state, the web view is driven by calls that stand in for a page (messages, requests,
// navigations), and whatever would reach the outside world (browser hand-off, installer start,
// process exit) is reported through hooks instead. Deterministic; used by the tests and by the
// headless driver.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/request_filters.h"

namespace ombrelune::platform::headless {

struct HeadlessOptions {
    std::optional<std::filesystem::path> roaming_data;
    std::optional<std::filesystem::path> local_data;
    std::optional<std::filesystem::path> temp;
    std::filesystem::path instance_folder;  // holds the single-instance lock file and socket
    MonitorInfo monitor{1920, 1080, 1.0};
    // Report the system's running processes (/proc) to the guard until a test sets its own list
    // with set_running_processes; off, the list starts empty.
    bool system_processes = false;

    // Everything under one folder: roaming/, local/, tmp/ and the single-instance files.
    static HeadlessOptions for_home(const std::filesystem::path& home);
};

// What the port reports instead of doing. Every hook is optional.
struct HeadlessHooks {
    // An event sent to the pages. Main thread.
    std::function<void(const std::string& name, const std::string& payload_json)> on_event;
    // A default-browser hand-off. Any thread.
    std::function<void(const std::string& address)> on_browser;
    // An installer start; its failure is the start's failure. Any thread.
    std::function<Result<void>(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments)>
        on_installer;
    // A navigation the shell started (Window::navigate), once the navigation hook has decided.
    // Main thread.
    std::function<void(const std::string& label, const std::string& address, bool allowed)>
        on_navigate;
    // The process is about to end through Processes::exit_process. Any thread.
    std::function<void(int exit_code)> on_exit;
};

// A window's state as the headless port keeps it. Sizes and positions in logical pixels.
struct WindowState {
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    double width = 0;
    double height = 0;
    double x = 0;
    double y = 0;
    double zoom = 1.0;
    std::string page;
    unsigned drags = 0;  // start_dragging calls
    // Every operation that changed the window, in order, e.g. "show", "set_fullscreen true",
    // "set_inner_size 1280x720", so that tests can check what happened before the window showed.
    std::vector<std::string> operations;
};

class HeadlessPlatform;

class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
  public:
    HeadlessWindow(HeadlessPlatform& platform, WindowConfig config);

    // Main thread, like every operation above.
    const WindowState& state() const { return m_state; }
    const WindowConfig& config() const { return m_config; }
    bool closed() const { return m_closed; }

    // A top-level navigation: runs the navigation hook and, when it allows the address, makes
    // it the current page. Returns whether it was allowed.
    bool try_navigate(const std::string& address);

    // Offers the request to the request filters (platform/request_filters.h).
    std::optional<WebResponse> intercept(const WebRequest& request) {
        return m_filters.answer(request);
    }

  private:
    bool is_open_impl() const override { return !m_closed; }
    Result<void> show_impl() override;
    Result<void> focus_impl() override;
    Result<void> minimize_impl() override;
    Result<void> unminimize_impl() override;
    Result<void> close_impl() override;
    Result<bool> is_fullscreen_impl() override { return m_state.fullscreen; }
    Result<void> set_fullscreen_impl(bool fullscreen) override;
    Result<bool> is_maximized_impl() override { return m_state.maximized; }
    Result<void> maximize_impl() override;
    Result<void> unmaximize_impl() override;
    Result<void> toggle_maximize_impl() override;
    Result<bool> is_minimized_impl() override { return m_state.minimized; }
    Result<bool> is_visible_impl() override { return m_state.visible; }
    Result<bool> is_focused_impl() override { return m_state.focused; }
    Result<void> set_inner_size_impl(double width, double height) override;
    Result<void> center_impl() override;
    Result<std::optional<MonitorInfo>> current_monitor_impl() override;
    Result<void> start_dragging_impl() override;
    Result<void> navigate_impl(const std::string& address) override;
    Result<void> set_zoom_impl(double factor) override;
    std::string page_address_impl() override { return m_state.page; }
    void add_request_filter_impl(std::string pattern, RequestHandler handler) override {
        m_filters.add(std::move(pattern), std::move(handler));
    }

    HeadlessPlatform& m_platform;
    const WindowConfig m_config;
    WindowState m_state;
    bool m_closed = false;
    RequestFilters m_filters;
};

class HeadlessEventLoop final : public EventLoop {
  public:
    Result<int> run(std::function<Result<void>()> on_start) override;
    void post(std::function<void()> task) override;
    void quit(int exit_code) override;
    bool on_main_thread() const override;

  private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::optional<int> m_exit_code;
    bool m_ended = false;
    std::atomic<std::thread::id> m_main_thread{};
};

class HeadlessPlatform final : public Platform,
                               private WebViewHost,
                               private Processes,
                               private Dialogs {
  public:
    explicit HeadlessPlatform(HeadlessOptions options, HeadlessHooks hooks = {});
    ~HeadlessPlatform() override;

    EventLoop& event_loop() override { return m_loop; }
    WebViewHost& web_views() override { return *this; }
    Processes& processes() override { return *this; }
    SingleInstance& single_instance() override { return *m_single_instance; }
    Dialogs& dialogs() override { return *this; }
    Folders folders() override;

    // Standing in for the web view and the system. Main thread unless noted.

    // A page of window `message.window_label` sends a message; the answer reaches `reply` on
    // the main thread.
    void send_ipc(IpcMessage message, IpcReply reply);

    // A request of the web view of window `label`: the carried pages' handler answers the local
    // asset origin (or "404 Not Found"), the window's request filters everything else; nothing
    // means the request goes to the network.
    std::optional<WebResponse> request(std::string_view label, const WebRequest& request);

    // The open window with that label, or null.
    std::shared_ptr<HeadlessWindow> window(std::string_view label);

    // Process names reported to the guard (from then on in place of the system's), and a failure
    // the browser hand-off should report. Any thread.
    void set_running_processes(std::vector<std::string> names);
    void set_browser_failure(std::optional<std::string> text);

    const MonitorInfo& monitor() const { return m_options.monitor; }
    unsigned runtime_missing_dialogs() const { return m_runtime_missing_dialogs; }

  private:
    friend class HeadlessWindow;

    // WebViewHost
    Result<std::shared_ptr<Window>> create_window_impl(const WindowConfig& config) override;
    std::shared_ptr<Window> find_window(std::string_view label) override;
    void emit(std::string name, std::string payload_json) override;

    // Processes
    Result<void> open_in_browser(const std::string& address) override;
    Result<void> start_installer(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments) override;
    Result<std::vector<std::string>> running_process_names() override;
    [[noreturn]] void exit_process(int exit_code) override;

    // Dialogs
    void show_runtime_missing() override { ++m_runtime_missing_dialogs; }

    void window_closed(const std::string& label);

    const HeadlessOptions m_options;
    const HeadlessHooks m_hooks;
    HeadlessEventLoop m_loop;
    std::unique_ptr<SingleInstance> m_single_instance;

    // Main thread only.
    std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> m_windows;
    unsigned m_runtime_missing_dialogs = 0;

    std::mutex m_system_mutex;                                    // guards the two below
    std::optional<std::vector<std::string>> m_running_processes;  // set by a test
    std::optional<std::string> m_browser_failure;
};

}  // namespace ombrelune::platform::headless
