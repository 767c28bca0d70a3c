#pragma once

// The port contract: what the shell needs from the window system, the web view and the operating
// system, and nothing more. The shell (src/lib) talks only to these interfaces; each port
// (headless/, gtk/, windows/) implements them and knows nothing of the shell.
//
// Threads: the port owns one main thread, the one that calls EventLoop::run. Every Window and
// WebViewHost operation must be called on it unless its comment says "any thread". Other threads
// reach windows only through EventLoop::post. Callbacks the port makes into the shell (navigation
// hook, IPC handler, request handler, asset handler, single-instance wake) run on the main thread.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/os_error.h"
#include "base/result.h"

namespace ombrelune::platform {

// The local asset origin, from which every port serves the carried pages. Its custom-scheme form
// is "ombrelune://localhost"; web views that show custom-scheme content under an http address
// (and the headless port) use the http form "http://ombrelune.localhost".
inline constexpr std::string_view kAssetScheme = "ombrelune";
inline constexpr std::string_view kAssetHost = "ombrelune.localhost";
inline constexpr std::string_view kAssetCustomOrigin = "ombrelune://localhost";
inline constexpr std::string_view kAssetHttpOrigin = "http://ombrelune.localhost";

// ---------------------------------------------------------------------------------------------
// Event loop

class EventLoop {
  public:
    virtual ~EventLoop() = default;

    // Runs the loop on the calling thread, which becomes the main thread. `on_start` runs on the
    // loop's first turn; if it fails, run returns that error at once. Otherwise run returns the
    // exit code once the last window has closed or quit was called.
    virtual Result<int> run(std::function<Result<void>()> on_start) = 0;

    // Queues `task` to run on the main thread. Any thread. Tasks posted after the loop ended are
    // dropped.
    virtual void post(std::function<void()> task) = 0;

    // Ends the loop after the current task; run returns `exit_code`. Any thread.
    virtual void quit(int exit_code) = 0;

    // True on the main thread. Any thread.
    virtual bool on_main_thread() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Windows and their web views

// A monitor as the window system reports it: size in physical pixels and the scale factor from
// logical (device-independent) to physical pixels.
struct MonitorInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;

    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// Opaque RGB colour.
struct Color {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    friend bool operator==(const Color&, const Color&) = default;
};

// A request of the web view, as the request interception sees it.
struct WebRequest {
    std::string method;   // exactly as the web view gives it, e.g. "GET"
    std::string address;  // the full request address
};

// A response body read piece by piece, for bodies a port need not hold in memory at once. Its
// calls may block on the disk, so a port makes them off its main thread where it can; they come
// one at a time, from any thread.
class BodyStream {
  public:
    virtual ~BodyStream() = default;
    // Total length in bytes, when known.
    virtual std::optional<std::uint64_t> size() const = 0;
    // The work due before the first byte may be given out (checking a stored file against its
    // hash). An error means the body must not be used: the port then treats the request as one
    // the handler did not answer, where it still can. read() runs it first when nobody did.
    virtual Result<void> check() { return {}; }
    // Fills `buffer` from the current position; returns the number of bytes written, 0 at the
    // end, or the error that stopped reading.
    virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
    // Starts again from the first byte, for a port whose web view reads a body more than once;
    // a body that cannot says so.
    virtual Result<void> rewind() { return fail("this body cannot start again"); }
};

// A response to a web-view request. `headers` is the header text, lines separated by CR LF, no
// trailing line break. The body is either bytes held in memory or a stream.
struct WebResponse {
    int status = 200;
    std::string reason = "OK";
    std::string headers;
    std::variant<std::string, std::shared_ptr<BodyStream>> body;
};

// Answers a request, or returns nothing to pass it on: to the next request filter that matches
// it, then to the network (for the local asset origin, to the answer "not found").
using RequestHandler = std::function<std::optional<WebResponse>(const WebRequest&)>;

// Decides a top-level navigation of a window's main frame: true lets it proceed. Receives the
// target address as the web view reports it.
using NavigationHook = std::function<bool(const std::string& address)>;

// Everything the shell passes along with a message a page sent through the injected script.
struct IpcMessage {
    std::string window_label;
    // The address of the document that sent the message, when the port can tell that it is the
    // one the window shows and that the port could have served it; empty otherwise (a page that
    // is being left still runs while the window already names the next one).
    std::string page_address;
    std::string text;  // the page's message, JSON text
};

// Sends the answer text back to the page that sent a message. Any thread; the port carries it
// out on the main thread. Calling it more than once has no effect beyond the first.
using IpcReply = std::function<void(std::string answer)>;

using IpcHandler = std::function<void(IpcMessage message, IpcReply reply)>;

// The attributes of a window and the options of its web view, fixed when it is built.
struct WindowConfig {
    std::string label;
    std::string title;
    std::string address;  // the first page

    double width = 800;  // inner size, logical pixels
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;

    bool decorations = true;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
    bool visible = true;
    bool centered = false;
    bool always_on_top = false;
    bool fullscreen = false;
    bool maximized = false;
    // Windows only: window and web view see-through where the page paints nothing. The GTK port
    // always paints `background`; the headless port paints nothing.
    bool transparent = false;
    Color background;  // window and web view, so nothing white shows before the first paint

    // Web view options.
    // Windows only: extra switches for the web view's browser process, passed verbatim. The
    // GTK port's engine takes no switches and the headless port has no engine: both ignore it.
    std::string browser_arguments;
    // Windows only: the web view's own zoom keys (Ctrl +/-, Ctrl wheel). WebKitGTK has none, so
    // the GTK port behaves as if it were false whatever it says; the headless port has no keys.
    bool zoom_hotkeys = false;
    // Windows only: the web view's own handling of files dropped on it instead of the page's.
    // The GTK port always leaves a drop to the page as WebKitGTK delivers it; the headless port
    // has no drops.
    bool file_drop_handler = false;
    std::filesystem::path data_directory;  // browser data folder; created with its parents
    std::string injected_script;           // runs at document start in the top frame of every page
    NavigationHook navigation_hook;        // absent: every navigation proceeds
    // There is deliberately no new-window handler: every request to open another window is
    // marked handled and nothing opens.
};

// The shell's main window as every port, tool and test builds it.
inline constexpr std::string_view kMainWindowLabel = "main";

// The inner size it opens at, and the least it can be made, in logical pixels.
inline constexpr double kMainWindowWidth = 1366;
inline constexpr double kMainWindowHeight = 768;
inline constexpr double kMainWindowMinWidth = 960;
inline constexpr double kMainWindowMinHeight = 600;

// Painted by the window and its web view until the page paints.
inline constexpr Color kMainWindowBackground{16, 15, 24};

// The main window's attributes: label, size and minimum, frameless (the pages draw the title
// bar), built hidden and centred on its monitor, in the background colour. The shell adds the
// title, the first page, the data folder, the browser switches, the injected script and the
// navigation hook.
inline WindowConfig main_window_attributes() {
    WindowConfig config;
    config.label = std::string(kMainWindowLabel);
    config.width = kMainWindowWidth;
    config.height = kMainWindowHeight;
    config.min_width = kMainWindowMinWidth;
    config.min_height = kMainWindowMinHeight;
    config.decorations = false;
    config.visible = false;
    config.centered = true;
    config.background = kMainWindowBackground;
    return config;
}

// What every window operation answers once the window no longer exists.
inline constexpr std::string_view kWindowClosed = "window closed";

// What an operation that is for the main thread answers on any other.
inline constexpr std::string_view kNotOnMainThread = "not on the main thread";

// The largest inner width or height a window takes, in logical pixels.
inline constexpr double kLargestWindowDimension = 100000;

// True when a window may be given that inner size: finite, above zero and at most
// kLargestWindowDimension on both sides. Any thread.
inline bool valid_window_size(double width, double height) {
    return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0 &&
           width <= kLargestWindowDimension && height <= kLargestWindowDimension;
}

// True when `pattern` has the shape of a request filter (see Window::add_request_filter): not
// empty, and no "*" but, perhaps, a last one. Any thread.
inline bool valid_request_filter_pattern(std::string_view pattern) {
    return !pattern.empty() && pattern.find('*') >= pattern.size() - 1;
}

// Remembers the thread that built its owner, the port's main thread, and refuses every other.
class MainThreadCheck {
  public:
    Result<void> check() const {
        if (std::this_thread::get_id() != m_main_thread)
            return fail(std::string(kNotOnMainThread));
        return {};
    }

  private:
    const std::thread::id m_main_thread = std::this_thread::get_id();
};

// A window and its web view. The public operations check what holds on every port (the calling
// thread, that the window is still open, the arguments) and hand what passes to the port's
// `*_impl`, which does only the port's own part and may take those checks as passed.
class Window {
  public:
    virtual ~Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Any thread (the label never changes).
    const std::string& label() const { return m_label; }

    // The operations below fail with "not on the main thread" when called from another thread,
    // with kWindowClosed once the window no longer exists and otherwise with the window system's
    // text. Main thread only: the thread that built the window.
    Result<void> show() {
        TRY(usable());
        return show_impl();
    }
    Result<void> focus() {
        TRY(usable());
        return focus_impl();
    }
    Result<void> minimize() {
        TRY(usable());
        return minimize_impl();
    }
    Result<void> unminimize() {
        TRY(usable());
        return unminimize_impl();
    }
    // Destroys the window and its web view.
    Result<void> close() {
        TRY(usable());
        return close_impl();
    }
    Result<bool> is_fullscreen() {
        TRY(usable());
        return is_fullscreen_impl();
    }
    Result<void> set_fullscreen(bool fullscreen) {
        TRY(usable());
        return set_fullscreen_impl(fullscreen);
    }
    Result<bool> is_maximized() {
        TRY(usable());
        return is_maximized_impl();
    }
    Result<void> maximize() {
        TRY(usable());
        return maximize_impl();
    }
    Result<void> unmaximize() {
        TRY(usable());
        return unmaximize_impl();
    }
    Result<void> toggle_maximize() {
        TRY(usable());
        return toggle_maximize_impl();
    }
    Result<bool> is_minimized() {
        TRY(usable());
        return is_minimized_impl();
    }
    Result<bool> is_visible() {
        TRY(usable());
        return is_visible_impl();
    }
    Result<bool> is_focused() {
        TRY(usable());
        return is_focused_impl();
    }
    // Logical pixels; fails with "invalid window size" unless valid_window_size holds.
    Result<void> set_inner_size(double width, double height) {
        TRY(usable());
        if (!valid_window_size(width, height))
            return fail("invalid window size");
        return set_inner_size_impl(width, height);
    }
    // On the window's current monitor.
    Result<void> center() {
        TRY(usable());
        return center_impl();
    }
    // The monitor the window is on; nothing when the window system reports none.
    Result<std::optional<MonitorInfo>> current_monitor() {
        TRY(usable());
        return current_monitor_impl();
    }
    Result<void> start_dragging() {
        TRY(usable());
        return start_dragging_impl();
    }

    // Web view operations.
    // Passes the navigation hook.
    Result<void> navigate(const std::string& address) {
        TRY(usable());
        return navigate_impl(address);
    }
    // Fails with "invalid zoom factor" unless `factor` is finite and above zero.
    Result<void> set_zoom(double factor) {
        TRY(usable());
        if (!std::isfinite(factor) || factor <= 0)
            return fail("invalid zoom factor");
        return set_zoom_impl(factor);
    }
    // The address of the page shown now; empty when the window is closed or the call comes from
    // another thread.
    std::string page_address() { return usable() ? page_address_impl() : std::string(); }

    // Adds an interception for requests whose address matches `pattern`: an address that may
    // end in "*", which stands for any rest (usually an origin followed by "/*"); without the
    // "*" it matches that one address. Every request of every kind (documents, scripts, images,
    // media, fetches) is offered to the handlers of the filters it matches, in the order they
    // were added, until one answers; a request that none answers goes to the network. The
    // handlers run on the main thread and must not add filters. (platform/request_filters.h
    // keeps this rule for every port.) Fails with "invalid request filter pattern" for any other
    // pattern, and off the main thread; a closed window takes the filter and never asks it.
    Result<void> add_request_filter(std::string pattern, RequestHandler handler) {
        TRY(m_main_thread.check());
        if (!valid_request_filter_pattern(pattern))
            return fail("invalid request filter pattern");
        add_request_filter_impl(std::move(pattern), std::move(handler));
        return {};
    }

  protected:
    // Built on the thread that is to use it, the port's main thread.
    explicit Window(std::string label) : m_label(std::move(label)) {}

  private:
    // Whether the window and its web view still exist. Main thread.
    virtual bool is_open_impl() const = 0;

    // The port's part of each operation above: called on the main thread, on an open window,
    // with arguments that passed the checks.
    virtual Result<void> show_impl() = 0;
    virtual Result<void> focus_impl() = 0;
    virtual Result<void> minimize_impl() = 0;
    virtual Result<void> unminimize_impl() = 0;
    virtual Result<void> close_impl() = 0;
    virtual Result<bool> is_fullscreen_impl() = 0;
    virtual Result<void> set_fullscreen_impl(bool fullscreen) = 0;
    virtual Result<bool> is_maximized_impl() = 0;
    virtual Result<void> maximize_impl() = 0;
    virtual Result<void> unmaximize_impl() = 0;
    virtual Result<void> toggle_maximize_impl() = 0;
    virtual Result<bool> is_minimized_impl() = 0;
    virtual Result<bool> is_visible_impl() = 0;
    virtual Result<bool> is_focused_impl() = 0;
    virtual Result<void> set_inner_size_impl(double width, double height) = 0;
    virtual Result<void> center_impl() = 0;
    virtual Result<std::optional<MonitorInfo>> current_monitor_impl() = 0;
    virtual Result<void> start_dragging_impl() = 0;
    virtual Result<void> navigate_impl(const std::string& address) = 0;
    virtual Result<void> set_zoom_impl(double factor) = 0;
    virtual std::string page_address_impl() = 0;
    // Also called on a closed window.
    virtual void add_request_filter_impl(std::string pattern, RequestHandler handler) = 0;

    Result<void> usable() const {
        TRY(m_main_thread.check());
        if (!is_open_impl())
            return fail(std::string(kWindowClosed));
        return {};
    }

    const std::string m_label;
    MainThreadCheck m_main_thread;  // its thread fixed when built
};

// Builds windows and carries what reaches all of them. The public operations check what holds
// on every port and hand the rest to the port's `*_impl`.
class WebViewHost {
  public:
    virtual ~WebViewHost() = default;

    // Serves the carried pages: called for every request to the local asset origin, in either of
    // its forms (custom scheme or http). A request it leaves unanswered gets "404 Not Found".
    // Set before the first window is built. Main thread.
    void set_asset_handler(RequestHandler handler) { m_asset_handler = std::move(handler); }

    // Receives every message that pages send through the injected script. Main thread.
    void set_ipc_handler(IpcHandler handler) { m_ipc_handler = std::move(handler); }

    // Builds a window and its web view, after creating the configuration's data directory with
    // its parents. Fails off the main thread, when the label is empty or taken, the size is not
    // a valid window size, the folder cannot be made (with the system's text), or with the
    // port's text when the window or its web view cannot be built. Main thread.
    Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) {
        TRY(m_main_thread.check());
        if (config.label.empty())
            return fail("a window needs a label");
        if (find_window(config.label))
            return fail("a window labelled `" + config.label + "` already exists");
        if (!valid_window_size(config.width, config.height))
            return fail("invalid window size");
        if (!config.data_directory.empty()) {
            std::error_code error;
            std::filesystem::create_directories(config.data_directory, error);
            if (error)
                return fail(os_error_text(error.value()));
        }
        return create_window_impl(config);
    }

    // The open window with that label, or nothing. Main thread.
    virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;

    // Sends an event to every page of every web view; `payload_json` is one JSON value. Any
    // thread: the port delivers it on the main thread.
    virtual void emit(std::string name, std::string payload_json) = 0;

  protected:
    // Built on the thread that is to run the event loop, the port's main thread.
    WebViewHost() = default;

    // The handlers as last set; empty until then. Main thread.
    const RequestHandler& asset_handler() const { return m_asset_handler; }
    const IpcHandler& ipc_handler() const { return m_ipc_handler; }

  private:
    // The port's part of create_window, with a configuration that passed its checks.
    virtual Result<std::shared_ptr<Window>> create_window_impl(const WindowConfig& config) = 0;

    MainThreadCheck m_main_thread;  // its thread fixed when built
    RequestHandler m_asset_handler;
    IpcHandler m_ipc_handler;
};

// ---------------------------------------------------------------------------------------------
// Operating system services

// The user's base folders (not yet joined with the application identifier). Each may be absent
// when the system cannot name it.
struct Folders {
    std::optional<std::filesystem::path> roaming_data;  // roaming application data / config home
    std::optional<std::filesystem::path> local_data;    // local application data / data home
    std::optional<std::filesystem::path> temp;          // the system temporary folder
};

class Processes {
  public:
    virtual ~Processes() = default;

    // Opens `address` in the user's default browser: starts the system's hand-off program and
    // waits for it on a thread of its own. Returns at once; fails with the operating system's
    // text when the program cannot be started. Any thread.
    virtual Result<void> open_in_browser(const std::string& address) = 0;

    // Starts an installer with its arguments; fails with the operating system's text. Any thread.
    virtual Result<void> start_installer(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments) = 0;

    // The names of the running processes' executables. Any thread.
    virtual Result<std::vector<std::string>> running_process_names() = 0;

    // Ends the process at once with `exit_code`, without waiting for other threads. Any thread.
    [[noreturn]] virtual void exit_process(int exit_code) = 0;
};

// Called in the first copy when a later copy starts: that copy's arguments and working folder.
using WakeHandler =
    std::function<void(std::vector<std::string> arguments, std::string working_directory)>;

enum class InstanceRole { First, Second };

class SingleInstance {
  public:
    virtual ~SingleInstance() = default;

    // Claims the single-instance lock for `key` (the application identifier, plus whatever else
    // separates one user's copies). In the first copy returns First and from then on calls
    // `on_wake` on the main thread whenever a later copy starts. In a later copy hands its
    // arguments to the first and returns Second; the caller then exits with code 0. Fails when
    // neither can be done. Called once, from the thread that will run the event loop.
    virtual Result<InstanceRole> acquire(const std::string& key, std::vector<std::string> arguments,
                                         WakeHandler on_wake) = 0;
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // The blocking error dialog shown when the web view's runtime is missing. Main thread.
    virtual void show_runtime_missing() = 0;
};

// How the program of a port is installed, which decides what its self-update takes from the
// release feed and how it hands a verified installer to the system.
enum class PackageKind {
    // An installer program or package started in passive mode (the Windows program, and the
    // headless port, which models it).
    WindowsInstaller,
    // A Debian package handed to the system's package installer with the user's consent.
    DebianPackage,
};

// ---------------------------------------------------------------------------------------------
// The port as a whole

class Platform {
  public:
    virtual ~Platform() = default;

    virtual EventLoop& event_loop() = 0;
    virtual WebViewHost& web_views() = 0;
    virtual Processes& processes() = 0;
    virtual SingleInstance& single_instance() = 0;
    virtual Dialogs& dialogs() = 0;
    virtual Folders folders() = 0;  // any thread
    // Any thread.
    virtual PackageKind package_kind() const { return PackageKind::WindowsInstaller; }
};

}  // namespace ombrelune::platform
