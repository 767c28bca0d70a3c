#include "platform/headless/headless_platform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#ifdef _WIN32
#include "crypto/sha256.h"
#include "platform/windows/processes.h"
#include "platform/windows/single_instance.h"
#else
#include "platform/posix/processes.h"
#include "platform/posix/single_instance.h"
#endif

namespace ombrelune::platform::headless {

namespace {

// A text shorter than the prefix is fine: substr cuts the length to what is there, and the
// comparison then fails.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The minimum is applied last, so it wins over a smaller maximum: 500 with maximum 800 and minimum
// 900 gives 900.
double clamp_dimension(double value, std::optional<double> minimum, std::optional<double> maximum) {
    if (maximum)
        value = std::min(value, *maximum);
    if (minimum)
        value = std::max(value, *minimum);
    return value;
}

// Drops a trailing ".0" so that whole numbers read naturally in the operation log: 1280.0 becomes
// 1280, while 1.5 stays. The length check keeps a bare ".0" from becoming empty.
std::string json_number(double value) {
    std::string text = json::format_double(value);
    if (text.size() > 2 && text.ends_with(".0"))
        text.resize(text.size() - 2);
    return text;
}

#ifdef _WIN32
// The path is made absolute first, so a relative and an absolute spelling of one folder give the
// same digest. Letter case is not folded: another spelling in that respect counts as another
// folder.
std::string folder_digest(const std::filesystem::path& folder) {
    const std::u8string name = std::filesystem::absolute(folder).generic_u8string();
    return to_hex(sha256(std::string_view(reinterpret_cast<const char*>(name.data()), name.size())))
        .substr(0, 16);
}

// Windows names its single-instance mutex and pipe after the key and the user, for the whole
// session; the headless port keeps one instance per instance folder, as its POSIX form does with
// the files in that folder. So the key it passes on also names the folder.
class FolderScopedInstance final : public SingleInstance {
  public:
    FolderScopedInstance(const std::filesystem::path& folder,
                         std::function<void(std::function<void()>)> post)
        : m_folder_digest(folder_digest(folder)), m_instance(std::move(post)) {}

    Result<InstanceRole> acquire(const std::string& key, std::vector<std::string> arguments,
                                 WakeHandler on_wake) override {
        return m_instance.acquire(key + "." + m_folder_digest, std::move(arguments),
                                  std::move(on_wake));
    }

  private:
    std::string m_folder_digest;
    windows::WindowsSingleInstance m_instance;
};
#endif

}  // namespace

// Only fills in paths and creates nothing on disk. The monitor and system_processes keep their
// defaults.
HeadlessOptions HeadlessOptions::for_home(const std::filesystem::path& home) {
    HeadlessOptions options;
    options.roaming_data = home / "roaming";
    options.local_data = home / "local";
    options.temp = home / "tmp";
    options.instance_folder = home;
    return options;
}

// ---------------------------------------------------------------------------------------------
// Window

HeadlessWindow::HeadlessWindow(HeadlessPlatform& platform, WindowConfig config)
    : Window(config.label), m_platform(platform), m_config(std::move(config)) {
    m_state.visible = m_config.visible;
    m_state.fullscreen = m_config.fullscreen;
    m_state.maximized = m_config.maximized;
    m_state.width = clamp_dimension(m_config.width, m_config.min_width, m_config.max_width);
    m_state.height = clamp_dimension(m_config.height, m_config.min_height, m_config.max_height);
    m_state.page = m_config.address;
    if (m_config.centered)
        (void)center();
}

Result<void> HeadlessWindow::show_impl() {
    m_state.operations.push_back("show");
    m_state.visible = true;
    return {};
}

Result<void> HeadlessWindow::focus_impl() {
    m_state.operations.push_back("focus");
    m_state.focused = true;
    return {};
}

Result<void> HeadlessWindow::minimize_impl() {
    m_state.operations.push_back("minimize");
    m_state.minimized = true;
    m_state.focused = false;
    return {};
}

Result<void> HeadlessWindow::unminimize_impl() {
    m_state.operations.push_back("unminimize");
    m_state.minimized = false;
    return {};
}

Result<void> HeadlessWindow::close_impl() {
    // The platform drops its reference below; stay alive until this call returns.
    auto keep_alive = shared_from_this();
    m_closed = true;
    m_state.visible = false;
    m_state.focused = false;
    m_platform.window_closed(m_config.label);
    return {};
}

Result<void> HeadlessWindow::set_fullscreen_impl(bool fullscreen) {
    m_state.operations.push_back(fullscreen ? "set_fullscreen true" : "set_fullscreen false");
    m_state.fullscreen = fullscreen;
    return {};
}

Result<void> HeadlessWindow::maximize_impl() {
    m_state.operations.push_back("maximize");
    m_state.maximized = true;
    return {};
}

Result<void> HeadlessWindow::unmaximize_impl() {
    m_state.operations.push_back("unmaximize");
    m_state.maximized = false;
    return {};
}

Result<void> HeadlessWindow::toggle_maximize_impl() {
    m_state.operations.push_back("toggle_maximize");
    m_state.maximized = !m_state.maximized;
    return {};
}

Result<void> HeadlessWindow::set_inner_size_impl(double width, double height) {
    m_state.operations.push_back("set_inner_size " + json_number(width) + "x" +
                                 json_number(height));
    m_state.width = clamp_dimension(width, m_config.min_width, m_config.max_width);
    m_state.height = clamp_dimension(height, m_config.min_height, m_config.max_height);
    return {};
}

Result<void> HeadlessWindow::center_impl() {
    m_state.operations.push_back("center");
    const MonitorInfo& monitor = m_platform.monitor();
    double scale = monitor.scale > 0 ? monitor.scale : 1.0;
    m_state.x = std::round((monitor.width / scale - m_state.width) / 2);
    m_state.y = std::round((monitor.height / scale - m_state.height) / 2);
    return {};
}

Result<std::optional<MonitorInfo>> HeadlessWindow::current_monitor_impl() {
    return std::optional<MonitorInfo>(m_platform.monitor());
}

Result<void> HeadlessWindow::start_dragging_impl() {
    ++m_state.drags;
    return {};
}

Result<void> HeadlessWindow::navigate_impl(const std::string& address) {
    bool allowed = try_navigate(address);
    if (m_platform.m_hooks.on_navigate)
        m_platform.m_hooks.on_navigate(m_config.label, address, allowed);
    return {};
}

Result<void> HeadlessWindow::set_zoom_impl(double factor) {
    m_state.operations.push_back("set_zoom " + json_number(factor));
    m_state.zoom = factor;
    return {};
}

bool HeadlessWindow::try_navigate(const std::string& address) {
    if (m_closed)
        return false;
    // Without a navigation hook every address is allowed. The first page, taken from the
    // configuration in the constructor, does not pass through here.
    if (m_config.navigation_hook && !m_config.navigation_hook(address))
        return false;
    m_state.page = address;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Event loop

Result<int> HeadlessEventLoop::run(std::function<Result<void>()> on_start) {
    // Set before on_start runs, so that on_main_thread() already holds true inside it.
    m_main_thread = std::this_thread::get_id();
    auto end = [this] {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            // Set under the same lock that empties the queue, so no post can slip in between and
            // leave behind a task that never runs.
            m_ended = true;
            dropped.swap(m_tasks);
        }
        // The dropped tasks are destroyed here, outside the lock, in case they post.
    };
    // Tasks posted during on_start wait in the queue until the loop below; if it fails, they are
    // dropped unrun.
    if (auto started = on_start(); !started) {
        end();
        return tl::unexpected(started.error());
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            // The condition is tested before waiting, so a post or quit made earlier, even within
            // on_start, is not missed.
            m_wake.wait(lock, [this] { return m_exit_code || !m_tasks.empty(); });
            // Quitting goes ahead of queued work: with three tasks waiting, none of them runs any
            // more.
            if (m_exit_code) {
                int code = *m_exit_code;
                // end() locks the same mutex, which is not recursive, so holding it here would
                // deadlock.
                lock.unlock();
                end();
                return code;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Runs without the lock, so a task may itself call post() or quit().
        task();
    }
}

void HeadlessEventLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        // After the loop has ended, tasks are dropped silently; callers get no sign of it.
        if (m_ended)
            return;
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void HeadlessEventLoop::quit(int exit_code) {
    {
        std::lock_guard lock(m_mutex);
        // The first code wins: quit(3) followed by quit(0) makes run() return 3.
        if (!m_exit_code)
            m_exit_code = exit_code;
    }
    m_wake.notify_one();
}

// Before run() the stored id is the default one, which matches no running thread, so the answer is
// false everywhere.
bool HeadlessEventLoop::on_main_thread() const {
    return m_main_thread.load() == std::this_thread::get_id();
}

// ---------------------------------------------------------------------------------------------
// Platform

HeadlessPlatform::HeadlessPlatform(HeadlessOptions options, HeadlessHooks hooks)
    : m_options(std::move(options)), m_hooks(std::move(hooks)) {
    // Of the configured folders only the temporary one is created here, and a failure to do so
    // does not stop the start.
    if (m_options.temp) {
        std::error_code ignored;
        std::filesystem::create_directories(*m_options.temp, ignored);
    }
    auto post = [this](std::function<void()> task) { m_loop.post(std::move(task)); };
#ifdef _WIN32
    m_single_instance = std::make_unique<FolderScopedInstance>(m_options.instance_folder, post);
#else
    m_single_instance =
        std::make_unique<posix::PosixSingleInstance>(m_options.instance_folder, post);
#endif
}

// The explicit reset also puts the listener's end ahead of the windows and handlers, which are
// declared after it and would otherwise be destroyed first.
HeadlessPlatform::~HeadlessPlatform() {
    // The listener of the single instance posts to the loop; stop it before the loop goes.
    m_single_instance.reset();
}

Folders HeadlessPlatform::folders() {
    return Folders{m_options.roaming_data, m_options.local_data, m_options.temp};
}

void HeadlessPlatform::send_ipc(IpcMessage message, IpcReply reply) {
    if (!ipc_handler())
        return;
    // Answers reach the page on the main thread, once, as a web view delivers them.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    IpcReply on_main = [this, answered, reply = std::move(reply)](std::string answer) {
        if (answered->exchange(true))
            return;
        m_loop.post([reply, answer = std::move(answer)] { reply(answer); });
    };
    ipc_handler()(std::move(message), std::move(on_main));
}

std::optional<WebResponse> HeadlessPlatform::request(std::string_view label,
                                                     const WebRequest& request) {
    auto window = this->window(label);
    if (!window)
        return std::nullopt;
    const bool local = starts_with(request.address, std::string(kAssetHttpOrigin) + "/") ||
                       starts_with(request.address, std::string(kAssetCustomOrigin) + "/");
    if (local) {
        if (asset_handler()) {
            if (auto response = asset_handler()(request))
                return response;
        }
        return WebResponse{404, "Not Found", "", std::string()};
    }
    return window->intercept(request);
}

std::shared_ptr<HeadlessWindow> HeadlessPlatform::window(std::string_view label) {
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second;
}

void HeadlessPlatform::set_running_processes(std::vector<std::string> names) {
    std::lock_guard lock(m_system_mutex);
    m_running_processes = std::move(names);
}

void HeadlessPlatform::set_browser_failure(std::optional<std::string> text) {
    std::lock_guard lock(m_system_mutex);
    m_browser_failure = std::move(text);
}

Result<std::shared_ptr<Window>> HeadlessPlatform::create_window_impl(const WindowConfig& config) {
    auto window = std::make_shared<HeadlessWindow>(*this, config);
    m_windows.emplace(config.label, window);
    return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> HeadlessPlatform::find_window(std::string_view label) {
    return window(label);
}

// The hook runs later from the loop, not inside this call, and events arrive in the order they
// were queued.
void HeadlessPlatform::emit(std::string name, std::string payload_json) {
    m_loop.post([this, name = std::move(name), payload = std::move(payload_json)] {
        if (m_hooks.on_event)
            m_hooks.on_event(name, payload);
    });
}

Result<void> HeadlessPlatform::open_in_browser(const std::string& address) {
    {
        // The lock is released before the hook runs, so the hook may call set_browser_failure()
        // without deadlock. While a failure is set, the hook is not called.
        std::lock_guard lock(m_system_mutex);
        if (m_browser_failure)
            return fail(*m_browser_failure);
    }
    if (m_hooks.on_browser)
        m_hooks.on_browser(address);
    return {};
}

Result<void> HeadlessPlatform::start_installer(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments) {
    if (m_hooks.on_installer)
        return m_hooks.on_installer(program, arguments);
    return {};
}

Result<std::vector<std::string>> HeadlessPlatform::running_process_names() {
    {
        std::lock_guard lock(m_system_mutex);
        // An empty list set by a test counts as set and is returned as it is; the system is asked
        // only while no list was ever given.
        if (m_running_processes)
            return *m_running_processes;
    }
    if (m_options.system_processes) {
#ifdef _WIN32
        return windows::WindowsProcesses().running_process_names();
#else
        return posix::running_process_names();
#endif
    }
    return std::vector<std::string>();
}

void HeadlessPlatform::exit_process(int exit_code) {
    if (m_hooks.on_exit)
        m_hooks.on_exit(exit_code);
    // Only the output streams: flushing every stream would also wait for the lock of standard
    // input, which a thread blocked reading it holds.
    std::fflush(stdout);
    std::fflush(stderr);
    // Skips atexit handlers and static destructors, so whatever must still happen belongs in the
    // hook above.
    std::_Exit(exit_code);
}

// `label` belongs to the closing window itself and stays valid through the erase only because
// close() holds a reference. The code 0 has no effect if quit() was called earlier.
void HeadlessPlatform::window_closed(const std::string& label) {
    m_windows.erase(label);
    if (m_windows.empty())
        m_loop.quit(0);
}

}  // namespace ombrelune::platform::headless
