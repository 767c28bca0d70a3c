#include "platform/gtk/gtk_platform.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"
#include "platform/gtk/page_address.h"
#include "platform/gtk/web_extension_protocol.h"
#include "platform/local_routes.h"
#include "platform/posix/processes.h"
#include "platform/posix/single_instance.h"

extern char** environ;

namespace ombrelune::platform::gtk {

namespace {

constexpr std::string_view kWindowClosed = "window closed";
// The script world in which the bridge's message handler lives; page scripts run in the main
// world and cannot reach it.
constexpr const char* kBridgeWorld = "ombrelune-bridge";
constexpr const char* kMessageHandler = "ombrelune";

// Runs in the main world of the top frame before the page-side interface: gives it a transport
// that hands messages to the bridge world through DOM events, and passes answers back in.
constexpr const char* kMainWorldTransport = R"js((function () {
  'use strict';
  if (window.top !== window) return;
  const post = (text) =>
    document.dispatchEvent(new CustomEvent('ombrelune:post', { detail: String(text) }));
  Object.defineProperty(window, '__OMBRELUNE_TRANSPORT__', {
    value: Object.freeze({ post }), enumerable: false });
  document.addEventListener('ombrelune:answer', (event) => {
    const receive = window.__OMBRELUNE_RECEIVE__;
    if (typeof receive === 'function' && typeof event.detail === 'string') receive(event.detail);
  });
})();
)js";

// Runs in the bridge world of the top frame: relays messages to the shell and answers back. Each
// message carries the address of the document that sent it, as this world reads it: page
// scripts cannot change what the bridge world sees, and the shell holds the address against the
// page the window shows.
constexpr const char* kBridgeWorldRelay = R"js((function () {
  'use strict';
  if (window.top !== window) return;
  const handler = window.webkit.messageHandlers.ombrelune;
  document.addEventListener('ombrelune:post', (event) => {
    if (typeof event.detail !== 'string') return;
    const message = { page: document.URL, text: event.detail };
    Promise.resolve(handler.postMessage(message)).then((answer) => {
      if (typeof answer === 'string')
        document.dispatchEvent(new CustomEvent('ombrelune:answer', { detail: answer }));
    }, () => {});
  });
})();
)js";

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The web view shows the carried pages under the custom scheme; the shell may name them by their
// http form.
std::string to_web_view_address(const std::string& address) {
    const std::string http_origin = std::string(kAssetHttpOrigin) + "/";
    if (starts_with(address, http_origin))
        return std::string(kAssetCustomOrigin) + "/" + address.substr(http_origin.size());
    return address;
}

std::string error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Finishes a custom-scheme request with `response`: status, reason, the header lines of its
// header text, and its body.
void finish_with(WebKitURISchemeRequest* request, WebResponse response) {
    std::string body;
    if (auto* bytes = std::get_if<std::string>(&response.body)) {
        body = std::move(*bytes);
    } else if (auto& stream = std::get<std::shared_ptr<BodyStream>>(response.body)) {
        std::vector<std::byte> buffer(64 * 1024);
        for (;;) {
            auto got = stream->read(buffer);
            if (!got) {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                                    got.error().message().c_str());
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
                return;
            }
            if (*got == 0)
                break;
            body.append(reinterpret_cast<const char*>(buffer.data()), *got);
        }
    }
    // The stream reads the body where it lies; the bytes object owns it.
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        owned);
    const auto length = static_cast<gint64>(owned->size());
    GInputStream* input = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* scheme_response = webkit_uri_scheme_response_new(input, length);
    webkit_uri_scheme_response_set_status(
        scheme_response, static_cast<guint>(response.status),
        response.reason.empty() ? nullptr : response.reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string_view rest = response.headers;
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(scheme_response,
                                                        std::string(value).c_str());
        soup_message_headers_append(headers, name.c_str(), std::string(value).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(scheme_response, headers);  // takes it
    webkit_uri_scheme_request_finish_with_response(request, scheme_response);
    g_object_unref(scheme_response);
    g_object_unref(input);
    g_bytes_unref(bytes);
}

// The string property `name` of a script object, or nothing when it is not an object or the
// property is not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    if (!jsc_value_is_object(object))
        return std::nullopt;
    JSCValue* property = jsc_value_object_get_property(object, name);
    std::optional<std::string> text;
    if (property && jsc_value_is_string(property)) {
        char* value = jsc_value_to_string(property);
        text = value ? value : "";
        g_free(value);
    }
    if (property)
        g_object_unref(property);
    return text;
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The routes as the web-process extension reads them (a floating reference). Texts that are
// not UTF-8 cannot travel in a GVariant; such a path is left out, and the extension then never
// moves its requests.
GVariant* routes_variant(const LocalRoutes& routes) {
    auto text = [](const std::string& value) {
        return g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)
                   ? value.c_str()
                   : "";
    };
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("as"));
    for (const std::string& path : routes.paths) {
        if (g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr))
            g_variant_builder_add(&paths, "s", path.c_str());
    }
    return g_variant_new(kRoutesVariantType, text(routes.site_origin), text(routes.game_value),
                         &paths);
}

// The host of an https origin, without its port.
std::string_view origin_host(std::string_view origin) {
    constexpr std::string_view kHttps = "https://";
    if (!starts_with(origin, kHttps))
        return {};
    std::string_view authority = origin.substr(kHttps.size());
    if (starts_with(authority, "["))
        return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

// The largest answer the port fetches from the site in place of a stored file; no file of a
// valid manifest comes near it.
constexpr std::size_t kLargestFetchedFile = std::size_t{1} << 28;

class GtkPlatform;

// ---------------------------------------------------------------------------------------------
// Event loop: GLib's default main context.

class GtkEventLoop final : public EventLoop {
  public:
    Result<int> run(std::function<Result<void>()> on_start) override {
        m_main_thread = std::this_thread::get_id();
        m_loop = g_main_loop_new(nullptr, FALSE);
        std::optional<Error> start_error;
        post([&] {
            if (auto started = on_start(); !started) {
                start_error = started.error();
                quit(1);
            }
        });
        {
            std::lock_guard lock(m_mutex);
            if (!m_exit_code)
                m_running = true;
        }
        if (m_running)
            g_main_loop_run(m_loop);
        m_ended = true;
        g_main_loop_unref(m_loop);
        m_loop = nullptr;
        if (start_error)
            return tl::unexpected(*start_error);
        std::lock_guard lock(m_mutex);
        return m_exit_code.value_or(0);
    }

    void post(std::function<void()> task) override {
        if (m_ended)
            return;
        auto* heap = new std::function<void()>(std::move(task));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* self_task = static_cast<std::function<void()>*>(data);
                (*self_task)();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    void quit(int exit_code) override {
        std::lock_guard lock(m_mutex);
        if (!m_exit_code)
            m_exit_code = exit_code;
        if (m_running && m_loop)
            g_main_loop_quit(m_loop);  // thread-safe in GLib
    }

    bool on_main_thread() const override {
        return m_main_thread.load() == std::this_thread::get_id();
    }

  private:
    std::mutex m_mutex;
    std::optional<int> m_exit_code;
    bool m_running = false;
    GMainLoop* m_loop = nullptr;
    std::atomic<bool> m_ended{false};
    std::atomic<std::thread::id> m_main_thread{};
};

// ---------------------------------------------------------------------------------------------
// Window

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
  public:
    GtkWebWindow(GtkPlatform& platform, WindowConfig config)
        : m_platform(platform), m_config(std::move(config)) {}
    ~GtkWebWindow() override { destroy_widgets(); }

    Result<void> build(WebKitWebContext* context);

    const std::string& label() const override { return m_config.label; }

    Result<void> show() override {
        TRY(check_open());
        gtk_widget_show_all(GTK_WIDGET(m_window));
        gtk_window_present(m_window);
        return {};
    }
    Result<void> focus() override {
        TRY(check_open());
        gtk_window_present_with_time(m_window, GDK_CURRENT_TIME);
        gtk_widget_grab_focus(GTK_WIDGET(m_web_view));
        return {};
    }
    Result<void> minimize() override {
        TRY(check_open());
        gtk_window_iconify(m_window);
        m_minimized = true;
        return {};
    }
    Result<void> unminimize() override {
        TRY(check_open());
        gtk_window_deiconify(m_window);
        m_minimized = false;
        return {};
    }
    Result<void> close() override;
    Result<bool> is_fullscreen() override {
        TRY(check_open());
        return m_fullscreen;
    }
    Result<void> set_fullscreen(bool fullscreen) override {
        TRY(check_open());
        if (fullscreen)
            gtk_window_fullscreen(m_window);
        else
            gtk_window_unfullscreen(m_window);
        note_state_request(GDK_WINDOW_STATE_FULLSCREEN, fullscreen);
        // The window manager confirms later; until it does, report what was asked.
        m_fullscreen = fullscreen;
        return {};
    }
    Result<bool> is_maximized() override {
        TRY(check_open());
        return m_maximized;
    }
    Result<void> maximize() override {
        TRY(check_open());
        gtk_window_maximize(m_window);
        note_state_request(GDK_WINDOW_STATE_MAXIMIZED, true);
        m_maximized = true;
        return {};
    }
    Result<void> unmaximize() override {
        TRY(check_open());
        gtk_window_unmaximize(m_window);
        note_state_request(GDK_WINDOW_STATE_MAXIMIZED, false);
        m_maximized = false;
        return {};
    }
    Result<void> toggle_maximize() override {
        TRY(check_open());
        return m_maximized ? unmaximize() : maximize();
    }
    Result<bool> is_minimized() override {
        TRY(check_open());
        return m_minimized;
    }
    Result<bool> is_visible() override {
        TRY(check_open());
        return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(m_window)));
    }
    Result<bool> is_focused() override {
        TRY(check_open());
        return static_cast<bool>(gtk_window_is_active(m_window));
    }
    Result<void> set_inner_size(double width, double height) override {
        TRY(check_open());
        if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0 ||
            width > 100000 || height > 100000)
            return fail("invalid window size");
        const WindowSize size{static_cast<int>(std::lround(width)),
                              static_cast<int>(std::lround(height))};
        if (m_leaving_states)
            m_deferred_size = size;
        else
            resize_to(size);
        return {};
    }
    Result<void> center() override;
    Result<std::optional<MonitorInfo>> current_monitor() override;
    Result<void> start_dragging() override {
        TRY(check_open());
        if (m_last_press_button == 0)
            return fail("no mouse button is pressed");
        gtk_window_begin_move_drag(m_window, static_cast<gint>(m_last_press_button),
                                   static_cast<gint>(m_last_press_x),
                                   static_cast<gint>(m_last_press_y), m_last_press_time);
        return {};
    }
    Result<void> navigate(const std::string& address) override {
        TRY(check_open());
        webkit_web_view_load_uri(m_web_view, to_web_view_address(address).c_str());
        return {};
    }
    Result<void> set_zoom(double factor) override {
        TRY(check_open());
        if (!std::isfinite(factor) || factor <= 0)
            return fail("invalid zoom factor");
        webkit_web_view_set_zoom_level(m_web_view, factor);
        return {};
    }
    std::string page_address() override {
        if (!m_web_view)
            return {};
        const char* uri = webkit_web_view_get_uri(m_web_view);
        return uri ? uri : "";
    }
    void add_request_filter(std::string pattern, RequestHandler handler) override {
        m_filters.emplace_back(std::move(pattern), std::move(handler));
    }
    void set_local_routes(std::shared_ptr<const LocalRoutes> routes) override;

    // The first filter whose pattern (an origin followed by "/*") covers `address` answers it, or
    // nothing when none does or it leaves the request alone. Main thread.
    std::optional<WebResponse> intercept(const WebRequest& request) {
        for (auto& [pattern, handler] : m_filters) {
            const std::string_view prefix = std::string_view(pattern).substr(0, pattern.size() - 1);
            if (pattern.ends_with('*') && starts_with(request.address, prefix))
                return handler(request);
        }
        return std::nullopt;
    }

    WebKitWebView* web_view() const { return m_web_view; }
    WebKitUserContentManager* content_manager() const { return m_content; }

  private:
    struct WindowSize {
        int width = 0;
        int height = 0;
    };

    Result<void> check_open() const {
        if (!m_window)
            return fail(std::string(kWindowClosed));
        return {};
    }
    void destroy_widgets();
    GdkMonitor* monitor() const;
    void resize_to(WindowSize size);
    void move_to_center();
    void note_state_request(GdkWindowState state, bool entering);
    void apply_deferred_geometry();

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;  // no new windows, whatever asked for one
    }
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->m_window_state = event->new_window_state;
        self->m_fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
        self->m_maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
        self->m_minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
        if (self->m_leaving_states && !(event->new_window_state & self->m_leaving_states))
            self->apply_deferred_geometry();
        return FALSE;
    }
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (self->m_asked_size && self->m_asked_size->width == event->width &&
            self->m_asked_size->height == event->height)
            self->m_asked_size.reset();
        return FALSE;
    }
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->m_last_press_button = event->button;
        self->m_last_press_x = event->x_root;
        self->m_last_press_y = event->y_root;
        self->m_last_press_time = event->time;
        return FALSE;
    }
    static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
        static_cast<GtkWebWindow*>(data)->m_last_press_button = 0;
        return FALSE;
    }
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data);

    GtkPlatform& m_platform;
    const WindowConfig m_config;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_web_view = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    bool m_fullscreen = false;
    bool m_maximized = false;
    bool m_minimized = false;
    // The state as the window system last reported it.
    int m_window_state = 0;
    // Full screen or the maximised state, asked to end while the window system still shows it.
    // Until it has ended, a size or position would go to the full-screen or maximised window and
    // be undone when the window manager restores the earlier geometry, so they wait.
    int m_leaving_states = 0;
    std::optional<WindowSize> m_deferred_size;
    bool m_deferred_center = false;
    // The size last asked for, until the window system reports it: resizing is asynchronous,
    // and centring right after it must place the new size, not the old one.
    std::optional<WindowSize> m_asked_size;
    guint m_last_press_button = 0;
    double m_last_press_x = 0;
    double m_last_press_y = 0;
    guint32 m_last_press_time = 0;
    std::vector<std::pair<std::string, RequestHandler>> m_filters;
};

// ---------------------------------------------------------------------------------------------
// Platform

class GtkPlatform final : public Platform, private WebViewHost, private Processes, private Dialogs {
  public:
    explicit GtkPlatform(GtkOptions options) : m_options(std::move(options)) {
        std::filesystem::path folder;
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
            folder = runtime;
        else
            folder = g_get_tmp_dir();
        m_single_instance = std::make_unique<posix::PosixSingleInstance>(
            folder, [this](std::function<void()> task) { m_loop.post(std::move(task)); });
    }
    ~GtkPlatform() override { m_single_instance.reset(); }

    EventLoop& event_loop() override { return m_loop; }
    WebViewHost& web_views() override { return *this; }
    Processes& processes() override { return *this; }
    SingleInstance& single_instance() override { return *m_single_instance; }
    Dialogs& dialogs() override { return *this; }
    Folders folders() override {
        Folders folders;
        auto from = [](const char* variable,
                       const char* below_home) -> std::optional<std::filesystem::path> {
            if (const char* value = std::getenv(variable); value && *value == '/')
                return std::filesystem::path(value);
            if (const char* home = std::getenv("HOME"); home && *home == '/')
                return std::filesystem::path(home) / below_home;
            return std::nullopt;
        };
        folders.roaming_data = from("XDG_CONFIG_HOME", ".config");
        folders.local_data = from("XDG_DATA_HOME", ".local/share");
        std::error_code error;
        auto temp = std::filesystem::temp_directory_path(error);
        if (!error)
            folders.temp = temp;
        return folders;
    }

    // Called by a window whose widgets are gone.
    void window_closed(const std::string& label) {
        m_windows.erase(label);
        if (m_windows.empty())
            m_loop.quit(0);
    }

    std::shared_ptr<GtkWebWindow> window_of(WebKitWebView* view) {
        for (auto& [label, window] : m_windows)
            if (view && window->web_view() == view)
                return window;
        return nullptr;
    }

    std::shared_ptr<GtkWebWindow> window_of(WebKitUserContentManager* manager) {
        for (auto& [label, window] : m_windows)
            if (window->content_manager() == manager)
                return window;
        return nullptr;
    }

    // Hands a message of the document at `sender` to the shell, with the page address the port
    // vouches for (page_address.h).
    void deliver_message(const std::shared_ptr<GtkWebWindow>& window, const std::string& sender,
                         std::string text, WebKitScriptMessageReply* reply, JSCContext* context) {
        if (!m_ipc_handler)
            return;
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        // Both references are dropped on the main thread, once, whoever answers.
        struct Pending {
            Pending(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
            Pending(const Pending&) = delete;
            Pending& operator=(const Pending&) = delete;
            ~Pending() {
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            }
            WebKitScriptMessageReply* reply;
            JSCContext* context;
        };
        auto pending = std::make_shared<Pending>(reply, context);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        IpcReply answer = [this, pending, answered](std::string text) mutable {
            if (answered->exchange(true))
                return;
            m_loop.post([pending, text = std::move(text)] {
                JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
                webkit_script_message_reply_return_value(pending->reply, value);
                g_object_unref(value);
            });
        };
        m_ipc_handler(
            IpcMessage{window->label(), vouched_page_address(sender, window->page_address()),
                       std::move(text)},
            std::move(answer));
    }

    // Answers a request to the carried pages' custom scheme.
    void answer_asset_request(WebKitURISchemeRequest* request) {
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        WebRequest web_request{method ? method : "GET", webkit_uri_scheme_request_get_uri(request)};
        std::optional<WebResponse> response;
        if (m_asset_handler)
            response = m_asset_handler(web_request);
        if (!response)
            response = WebResponse{404, "Not Found", "Content-Type: text/plain", std::string()};
        finish_with(request, std::move(*response));
    }

    // Answers a request to the files scheme: a game site request the web-process extension
    // moved here because the local file server would answer it. The server decides again with
    // the stored file in hand; when it declines after all (the file failed its check and was
    // deleted, or the install data changed meanwhile), the site's own answer is fetched and
    // passed on.
    void answer_files_request(WebKitURISchemeRequest* request) {
        try {
            const char* uri = webkit_uri_scheme_request_get_uri(request);
            std::optional<std::string> original;
            if (m_routes && uri)
                original = from_scheme_address(kFilesScheme, m_routes->site_origin, uri);
            if (!original) {
                finish_with(request, WebResponse{404, "Not Found", "Content-Type: text/plain",
                                                 std::string()});
                return;
            }
            const char* method = webkit_uri_scheme_request_get_http_method(request);
            if (method && std::string_view(method) != "GET") {
                finish_with(request, WebResponse{405, "Method Not Allowed",
                                                 "Content-Type: text/plain", std::string()});
                return;
            }
            std::optional<WebResponse> response;
            if (auto window = window_of(webkit_uri_scheme_request_get_web_view(request)))
                response = window->intercept(WebRequest{"GET", *original});
            if (response) {
                finish_with(request, std::move(*response));
                return;
            }
            fetch_from_site(request, std::move(*original), m_routes->site_origin);
        } catch (const std::exception& error) {
            finish_with_error(request, error.what());
        }
    }

    // The routes of the local file server, for every web process of the context. Any thread.
    void publish_routes(std::shared_ptr<const LocalRoutes> routes) {
        auto apply = [this, routes = std::move(routes)]() mutable {
            m_routes = std::move(routes);
            if (m_context && m_routes)
                webkit_web_context_send_message_to_all_extensions(
                    m_context, webkit_user_message_new(kRoutesMessage, routes_variant(*m_routes)));
        };
        if (m_loop.on_main_thread())
            apply();
        else
            m_loop.post(std::move(apply));
    }

  private:
    // WebViewHost
    void set_asset_handler(RequestHandler handler) override {
        m_asset_handler = std::move(handler);
    }
    void set_ipc_handler(IpcHandler handler) override { m_ipc_handler = std::move(handler); }
    Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
    std::shared_ptr<Window> find_window(std::string_view label) override {
        auto found = m_windows.find(label);
        return found == m_windows.end() ? nullptr : found->second;
    }
    void emit(std::string name, std::string payload_json) override {
        std::string message =
            "{\"event\":" + json::quote(name) + ",\"payload\":" + payload_json + "}";
        std::string script = "window.__OMBRELUNE_RECEIVE__ && window.__OMBRELUNE_RECEIVE__(" +
                             json::quote(message) + ");";
        m_loop.post([this, script = std::move(script)] {
            for (auto& [label, window] : m_windows) {
                if (window->web_view())
                    webkit_web_view_evaluate_javascript(window->web_view(), script.c_str(), -1,
                                                        nullptr, nullptr, nullptr, nullptr,
                                                        nullptr);
            }
        });
    }

    // Processes
    Result<void> open_in_browser(const std::string& address) override {
        return posix::open_in_browser(address);
    }
    Result<void> start_installer(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments) override {
        return spawn_and_reap(program.string(), arguments);
    }
    // By the program's own name: the kernel's short name is cut at 15 characters, too short
    // for the names the guard looks for.
    Result<std::vector<std::string>> running_process_names() override {
        return posix::running_process_names();
    }
    [[noreturn]] void exit_process(int exit_code) override {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exit_code);
    }

    // Starts `program` (looked up on PATH) and waits for it on a thread of its own.
    static Result<void> spawn_and_reap(const std::string& program,
                                       const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        int code = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
        if (code != 0)
            return fail(error_text(code));
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return {};
    }

    // Dialogs
    void show_runtime_missing() override {
        const char* text =
            "O Ombrelune precisa do WebKitGTK para abrir. Instale o pacote libwebkit2gtk-4.1-0 "
            "e abra o Ombrelune de novo.";
        std::fprintf(stderr, "%s\n", text);
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_OK, "%s", text);
        gtk_window_set_title(GTK_WINDOW(dialog), "Ombrelune");
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }

    WebKitWebContext* web_context(const std::filesystem::path& data_directory);

    // Fetches `address` from the game site on a thread of its own and finishes `request` with
    // the site's answer on the main thread, as the web view would have had it, plus the header
    // that lets the page's module scripts and fetches read it under the files scheme.
    void fetch_from_site(WebKitURISchemeRequest* request, std::string address,
                         std::string site_origin) {
        if (!m_site_client) {
            // Trusting what the web view trusts: the system's authorities, and the certificate
            // of a demo or test build for its one host.
            HttpClientOptions options;
            if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
                if (const char* agent =
                        webkit_settings_get_user_agent(webkit_web_view_get_settings(view)))
                    options.user_agent = agent;
            if (m_options.trusted_certificate && !m_options.trusted_host.empty() &&
                origin_host(site_origin) == m_options.trusted_host)
                options.extra_ca_file = *m_options.trusted_certificate;
            m_site_client = std::make_shared<HttpClient>(std::move(options));
        }
        struct Fetched {
            WebKitURISchemeRequest* request;
            std::optional<WebResponse> response;
            std::string error;
        };
        g_object_ref(request);
        std::thread([client = m_site_client, request, address = std::move(address),
                     origin = std::move(site_origin)] {
            auto fetched = new Fetched{request, std::nullopt, {}};
            try {
                auto answer = client->get_to_string(address, kLargestFetchedFile);
                const std::string allow_origin = "Access-Control-Allow-Origin: " + origin;
                if (answer) {
                    std::string headers;
                    for (const HttpHeader& header : answer->head.headers) {
                        for (const char* passed : {"Content-Type", "Cache-Control",
                                                   "Content-Language", "Last-Modified"}) {
                            if (g_ascii_strcasecmp(header.name.c_str(), passed) == 0)
                                headers += header.name + ": " + header.value + "\r\n";
                        }
                    }
                    headers += "Content-Length: " + std::to_string(answer->body.size()) + "\r\n" +
                               allow_origin;
                    fetched->response = WebResponse{answer->head.status, answer->head.reason,
                                                    std::move(headers), std::move(answer->body)};
                } else if (answer.error().kind == HttpErrorKind::Status) {
                    fetched->response = WebResponse{answer.error().status, answer.error().reason,
                                                    allow_origin, std::string()};
                } else {
                    fetched->error = answer.error().message;
                }
            } catch (const std::exception& error) {
                fetched->error = error.what();
            }
            // Straight to GLib's main context, which outlives the port object.
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    auto* done = static_cast<Fetched*>(data);
                    if (done->response)
                        finish_with(done->request, std::move(*done->response));
                    else
                        finish_with_error(done->request, done->error);
                    return G_SOURCE_REMOVE;
                },
                fetched,
                [](gpointer data) {
                    auto* done = static_cast<Fetched*>(data);
                    g_object_unref(done->request);
                    delete done;
                });
        }).detach();
    }

    // Called when WebKitGTK is about to start a web process: where the extension lies, and the
    // routes it starts with.
    void initialize_web_extensions(WebKitWebContext* context) {
        if (m_extension_folder.empty())
            return;
        webkit_web_context_set_web_extensions_directory(context, m_extension_folder.c_str());
        webkit_web_context_set_web_extensions_initialization_user_data(
            context, routes_variant(m_routes ? *m_routes : LocalRoutes{}));
    }

    const GtkOptions m_options;
    GtkEventLoop m_loop;
    std::unique_ptr<SingleInstance> m_single_instance;
    WebKitWebContext* m_context = nullptr;

    // Main thread only.
    std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> m_windows;
    RequestHandler m_asset_handler;
    IpcHandler m_ipc_handler;
    std::shared_ptr<const LocalRoutes> m_routes;
    std::string m_extension_folder;  // empty: no extension, every request goes to the network
    std::shared_ptr<HttpClient> m_site_client;
};

WebKitWebContext* GtkPlatform::web_context(const std::filesystem::path& data_directory) {
    if (m_context)
        return m_context;
    std::string data =
        data_directory.empty() ? std::string() : (data_directory / "webview").string();
    std::string cache =
        data_directory.empty() ? std::string() : (data_directory / "webview-cache").string();
    WebKitWebsiteDataManager* manager =
        data.empty()
            ? webkit_website_data_manager_new(nullptr)
            : webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                              "base-cache-directory", cache.c_str(), nullptr);
    m_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    webkit_web_context_register_uri_scheme(
        m_context, std::string(kAssetScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            static_cast<GtkPlatform*>(data)->answer_asset_request(request);
        },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        m_context, kFilesScheme,
        [](WebKitURISchemeRequest* request, gpointer data) {
            static_cast<GtkPlatform*>(data)->answer_files_request(request);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    for (const std::string& scheme : {std::string(kAssetScheme), std::string(kFilesScheme)}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }

    // The web-process extension lies in a folder beside the program.
    std::error_code error_code;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error_code);
    if (!error_code) {
        const auto folder = program.parent_path() / kWebExtensionFolder;
        if (std::filesystem::is_directory(folder, error_code))
            m_extension_folder = folder.string();
    }
    g_signal_connect(m_context, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext* context, gpointer data) {
                         static_cast<GtkPlatform*>(data)->initialize_web_extensions(context);
                     }),
                     this);

    if (m_options.trusted_certificate && !m_options.trusted_host.empty()) {
        GError* error = nullptr;
        GTlsCertificate* certificate =
            g_tls_certificate_new_from_file(m_options.trusted_certificate->c_str(), &error);
        if (certificate) {
            webkit_web_context_allow_tls_certificate_for_host(m_context, certificate,
                                                              m_options.trusted_host.c_str());
            g_object_unref(certificate);
        } else {
            std::fprintf(stderr, "ombrelune: cannot read %s: %s\n",
                         m_options.trusted_certificate->c_str(), error->message);
            g_error_free(error);
        }
    }
    return m_context;
}

Result<std::shared_ptr<Window>> GtkPlatform::create_window(const WindowConfig& config) {
    if (config.label.empty())
        return fail("a window needs a label");
    if (m_windows.contains(config.label))
        return fail("a window labelled `" + config.label + "` already exists");
#ifdef OMBRELUNE_WEBKIT_PROCESS
    // The web view starts its content in helper programs; without them nothing would ever show.
    if (!std::filesystem::exists(OMBRELUNE_WEBKIT_PROCESS)) {
        show_runtime_missing();
        return fail("the WebKitGTK runtime is missing");
    }
#endif
    if (!config.data_directory.empty()) {
        std::error_code error;
        std::filesystem::create_directories(config.data_directory, error);
        if (error)
            return fail(error.message() + " (os error " + std::to_string(error.value()) + ")");
    }
    auto window = std::make_shared<GtkWebWindow>(*this, config);
    TRY(window->build(web_context(config.data_directory)));
    m_windows.emplace(config.label, window);
    return std::shared_ptr<Window>(window);
}

// ---------------------------------------------------------------------------------------------
// Window, continued

void GtkWebWindow::set_local_routes(std::shared_ptr<const LocalRoutes> routes) {
    m_platform.publish_routes(std::move(routes));
}

Result<void> GtkWebWindow::build(WebKitWebContext* context) {
    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    if (!m_window)
        return fail("cannot create a window");
    gtk_window_set_title(m_window, m_config.title.c_str());
    gtk_window_set_decorated(m_window, m_config.decorations);
    gtk_window_set_resizable(m_window, m_config.resizable);
    gtk_window_set_deletable(m_window, m_config.closable);
    gtk_window_set_keep_above(m_window, m_config.always_on_top);
    gtk_window_set_default_size(m_window, static_cast<int>(std::lround(m_config.width)),
                                static_cast<int>(std::lround(m_config.height)));
    GdkGeometry geometry{};
    int hints = 0;
    if (m_config.min_width || m_config.min_height) {
        geometry.min_width = static_cast<int>(std::lround(m_config.min_width.value_or(0)));
        geometry.min_height = static_cast<int>(std::lround(m_config.min_height.value_or(0)));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (m_config.max_width || m_config.max_height) {
        geometry.max_width = static_cast<int>(std::lround(m_config.max_width.value_or(100000)));
        geometry.max_height = static_cast<int>(std::lround(m_config.max_height.value_or(100000)));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
        gtk_window_set_geometry_hints(m_window, nullptr, &geometry,
                                      static_cast<GdkWindowHints>(hints));

    // Nothing white before the first paint: the window and the web view share the background.
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%02X%02X%02X", m_config.background.red,
                  m_config.background.green, m_config.background.blue);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = std::string("window { background-color: ") + colour + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(m_window)),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    // The page-side interface: top frame only, at document start; its message handler lives in a
    // world of its own so that neither page scripts nor any frame reach it directly.
    m_content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        m_content, kMessageHandler, kBridgeWorld);
    g_signal_connect(m_content, "script-message-with-reply-received::ombrelune",
                     G_CALLBACK(on_script_message), this);
    auto add_script = [this](const std::string& source, const char* world) {
        WebKitUserScript* script =
            world ? webkit_user_script_new_for_world(
                        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
                  : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                           nullptr);
        webkit_user_content_manager_add_script(m_content, script);
        webkit_user_script_unref(script);
    };
    add_script(kBridgeWorldRelay, kBridgeWorld);
    add_script(kMainWorldTransport, nullptr);
    if (!m_config.injected_script.empty())
        add_script(m_config.injected_script, nullptr);

    m_web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", m_content, nullptr));
    g_object_unref(m_content);  // the web view holds it
    if (!m_web_view)
        return fail("cannot create the web view");
    GdkRGBA background{m_config.background.red / 255.0, m_config.background.green / 255.0,
                       m_config.background.blue / 255.0, 1.0};
    webkit_web_view_set_background_color(m_web_view, &background);
    WebKitSettings* settings = webkit_web_view_get_settings(m_web_view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);

    g_signal_connect(m_web_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_web_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_web_view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(m_web_view, "button-release-event", G_CALLBACK(on_button_release), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_web_view));
    gtk_widget_show(GTK_WIDGET(m_web_view));
    gtk_widget_realize(GTK_WIDGET(m_window));

    if (m_config.fullscreen)
        (void)set_fullscreen(true);
    if (m_config.maximized)
        (void)maximize();
    if (m_config.centered)
        (void)center();
    webkit_web_view_load_uri(m_web_view, to_web_view_address(m_config.address).c_str());
    if (m_config.visible)
        (void)show();
    return {};
}

void GtkWebWindow::destroy_widgets() {
    if (!m_window)
        return;
    GtkWindow* window = m_window;
    m_window = nullptr;
    m_web_view = nullptr;
    m_content = nullptr;
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(GTK_WIDGET(window));
}

Result<void> GtkWebWindow::close() {
    TRY(check_open());
    auto keep_alive = shared_from_this();
    destroy_widgets();
    m_platform.window_closed(m_config.label);
    return {};
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
    // The window system or the user closed the window.
    auto* self = static_cast<GtkWebWindow*>(data);
    auto keep_alive = self->shared_from_this();
    self->m_window = nullptr;
    self->m_web_view = nullptr;
    self->m_content = nullptr;
    self->m_platform.window_closed(self->m_config.label);
}

GdkMonitor* GtkWebWindow::monitor() const {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window));
    GdkMonitor* found =
        gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
    if (!found)
        found = gdk_display_get_primary_monitor(display);
    if (!found && gdk_display_get_n_monitors(display) > 0)
        found = gdk_display_get_monitor(display, 0);
    return found;
}

Result<void> GtkWebWindow::center() {
    TRY(check_open());
    if (!monitor())
        return fail("no monitor");
    if (m_leaving_states)
        m_deferred_center = true;
    else
        move_to_center();
    return {};
}

void GtkWebWindow::resize_to(WindowSize size) {
    gtk_window_resize(m_window, size.width, size.height);
    m_asked_size = size;
}

void GtkWebWindow::move_to_center() {
    GdkMonitor* found = monitor();
    if (!found)
        return;
    GdkRectangle area;
    gdk_monitor_get_workarea(found, &area);
    WindowSize size;
    if (m_asked_size)
        size = *m_asked_size;
    else
        gtk_window_get_size(m_window, &size.width, &size.height);
    gtk_window_move(m_window, area.x + (area.width - size.width) / 2,
                    area.y + (area.height - size.height) / 2);
}

void GtkWebWindow::note_state_request(GdkWindowState state, bool entering) {
    if (entering) {
        // Whatever waited for the window to leave would now land on the new state.
        m_leaving_states = 0;
        m_deferred_size.reset();
        m_deferred_center = false;
    } else if (m_window_state & state) {
        m_leaving_states |= state;
    }
}

void GtkWebWindow::apply_deferred_geometry() {
    m_leaving_states = 0;
    if (m_deferred_size)
        resize_to(*m_deferred_size);
    m_deferred_size.reset();
    if (std::exchange(m_deferred_center, false))
        move_to_center();
}

Result<std::optional<MonitorInfo>> GtkWebWindow::current_monitor() {
    TRY(check_open());
    GdkMonitor* found = monitor();
    if (!found)
        return std::optional<MonitorInfo>();
    GdkRectangle geometry;
    gdk_monitor_get_geometry(found, &geometry);
    int scale = gdk_monitor_get_scale_factor(found);
    if (scale < 1)
        scale = 1;
    return std::optional<MonitorInfo>(MonitorInfo{
        static_cast<std::uint32_t>(geometry.width * scale),
        static_cast<std::uint32_t>(geometry.height * scale), static_cast<double>(scale)});
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    if (!self->m_config.navigation_hook)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // The http form of the local asset origin would be fetched from the network here, from
    // whatever answers on loopback, and the page it brought would pass for a carried one. The
    // shell names carried pages by that form (navigate turns it into the custom scheme); a page
    // or a redirect asking for it is refused before the rules see it.
    if (uri && is_http_asset_address(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (uri && self->m_config.navigation_hook(uri))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean GtkWebWindow::on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    (void)manager;
    std::optional<std::string> sender = string_property(value, "page");
    std::optional<std::string> message = string_property(value, "text");
    if (!sender || !message)
        return FALSE;
    self->m_platform.deliver_message(self->shared_from_this(), *sender, std::move(*message), reply,
                                     jsc_value_get_context(value));
    return TRUE;
}

}  // namespace

Result<std::unique_ptr<Platform>> make_gtk_platform(GtkOptions options) {
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
    return std::unique_ptr<Platform>(std::make_unique<GtkPlatform>(std::move(options)));
}

}  // namespace ombrelune::platform::gtk
