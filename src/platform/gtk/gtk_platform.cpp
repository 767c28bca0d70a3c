#include "platform/gtk/gtk_platform.h"

// The port as a whole: the web context with the carried pages' custom scheme and the loopback
// proxy that answers the game site, the windows, the bridge's messages and events, and the
// operating system services.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <utility>

#include "base/json.h"
#include "platform/gtk/event_loop.h"
#include "platform/gtk/runtime_missing_dialog.h"
#include "platform/gtk/scheme_response.h"
#include "platform/gtk/web_window.h"
#include "platform/gtk/window_icons.h"
#include "platform/gtk_logic/page_address.h"
#include "platform/posix/processes.h"
#include "platform/posix/single_instance.h"
#include "platform/site_proxy/site_proxy.h"
#include "tls/tls_server.h"

namespace ombrelune::platform::gtk {

namespace {

class GtkPlatform final : public Platform,
                          private WebViewHost,
                          private Processes,
                          private Dialogs,
                          private WindowOwner {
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
    // Installed from the .deb that the build's package target makes.
    PackageKind package_kind() const override { return PackageKind::DebianPackage; }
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

    // WindowOwner
    void window_closed(const std::string& label) override {
        m_windows.erase(label);
        if (m_windows.empty())
            m_loop.quit(0);
    }

    // Hands a message of the document at `sender` to the shell, with the page address the port
    // vouches for (page_address.h).
    void deliver_message(const std::shared_ptr<GtkWebWindow>& window, const std::string& sender,
                         std::string text, WebKitScriptMessageReply* reply,
                         JSCContext* context) override {
        if (!ipc_handler())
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
        ipc_handler()(
            IpcMessage{window->label(), vouched_page_address(sender, window->page_address()),
                       std::move(text)},
            std::move(answer));
    }

    // Answers a request to the carried pages' custom scheme.
    void answer_asset_request(WebKitURISchemeRequest* request) {
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        WebRequest web_request{method ? method : "GET", webkit_uri_scheme_request_get_uri(request)};
        std::optional<WebResponse> response;
        if (asset_handler())
            response = asset_handler()(web_request);
        if (!response)
            response = WebResponse{404, "Not Found", "Content-Type: text/plain", std::string()};
        finish_with(request, std::move(*response));
    }

    // The request filters of the windows answer the request when one of them covers it; this is
    // what the proxy asks of the main thread for each request of an intercepted origin.
    std::optional<WebResponse> answer_from_filters(const WebRequest& request) {
        for (auto& [label, window] : m_windows)
            if (window->request_filters().covers(request.address))
                return window->request_filters().answer(request);
        return std::nullopt;
    }

    // The same from one of the proxy's threads: the question goes to the main thread, and the
    // thread waits for its answer, or gives up when the proxy closes (or the loop has ended and
    // dropped the question, which breaks the promise).
    std::optional<WebResponse> answer_on_main_thread(const WebRequest& request,
                                                     std::stop_token stop) {
        auto promise = std::make_shared<std::promise<std::optional<WebResponse>>>();
        auto answer = promise->get_future();
        m_loop.post([this, promise, request] {
            try {
                promise->set_value(answer_from_filters(request));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        promise.reset();
        while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            if (stop.stop_requested())
                return std::nullopt;
        try {
            return answer.get();
        } catch (const std::exception&) {
            return std::nullopt;  // the request goes to the site
        }
    }

    // A filter "https://host[:port]/*" makes its origin one the proxy answers: a certificate for
    // that host alone, which the web view accepts for that host alone.
    void request_filter_added(std::string_view pattern) override {
        if (!m_proxy || !pattern.starts_with("https://") || !pattern.ends_with("/*"))
            return;
        std::string origin(pattern.substr(0, pattern.size() - 2));
        if (std::find(m_intercepted_origins.begin(), m_intercepted_origins.end(), origin) !=
            m_intercepted_origins.end())
            return;
        // The host without its port (and an IPv6 address without its brackets).
        std::string_view host = std::string_view(origin).substr(8);
        if (host.starts_with('['))
            host = host.substr(1, host.find(']') - 1);
        else
            host = host.substr(0, host.find(':'));
        auto identity = TlsIdentity::make_for_host(host);
        if (!identity) {
            std::fprintf(stderr, "ombrelune: %s is served from the network only: %s\n",
                         origin.c_str(), identity.error().message().c_str());
            return;
        }
        GTlsCertificate* certificate =
            g_tls_certificate_new_from_pem((*identity)->certificate_pem().c_str(), -1, nullptr);
        if (!certificate || !m_proxy->intercept(origin, *identity)) {
            std::fprintf(stderr, "ombrelune: %s is served from the network only\n", origin.c_str());
            if (certificate)
                g_object_unref(certificate);
            return;
        }
        const std::string host_text(host);
        webkit_web_context_allow_tls_certificate_for_host(m_context, certificate,
                                                          host_text.c_str());
        g_object_unref(certificate);
        m_intercepted_origins.push_back(std::move(origin));
    }

    void deciding_navigation(bool by_user_gesture) override {
        m_deciding_gestureless_navigation = !by_user_gesture;
    }
    void navigation_decided() override { m_deciding_gestureless_navigation = false; }

    // The proxy's question alone gets its credential: WebKit names the proxy's host and port.
    bool answer_proxy_authentication(WebKitAuthenticationRequest* request) override {
        const char* host = webkit_authentication_request_get_host(request);
        if (!m_proxy || !webkit_authentication_request_is_for_proxy(request) || !host ||
            webkit_authentication_request_get_port(request) != m_proxy->port() ||
            std::string_view(host) != "127.0.0.1")
            return false;
        WebKitCredential* credential =
            webkit_credential_new(m_proxy->user().c_str(), m_proxy->password().c_str(),
                                  WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
        webkit_authentication_request_authenticate(request, credential);
        webkit_credential_free(credential);
        return true;
    }

  private:
    // WebViewHost
    Result<std::shared_ptr<Window>> create_window_impl(const WindowConfig& config) override;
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
        if (m_loop.on_main_thread() && m_deciding_gestureless_navigation)
            return fail("a navigation that no user gesture started does not open the browser");
        return posix::open_in_browser(address);
    }
    Result<void> start_installer(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments) override {
        return posix::start_program(program.string(), arguments);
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

    // Dialogs
    void show_runtime_missing() override { show_runtime_missing_dialog(); }

    WebKitWebContext* web_context(const std::filesystem::path& data_directory);

    const GtkOptions m_options;
    GtkEventLoop m_loop;
    std::unique_ptr<SingleInstance> m_single_instance;
    WebKitWebContext* m_context = nullptr;

    // Main thread only.
    std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> m_windows;
    bool m_deciding_gestureless_navigation = false;
    // The web view's way to the network when game files are served; the origins it answers.
    // Last, so that it closes first: its threads wait on the main thread's answers.
    std::vector<std::string> m_intercepted_origins;
    std::unique_ptr<posix::SiteProxy> m_proxy;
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
    if (m_options.serve_game_files) {
        posix::SiteProxyOptions proxy_options;
        proxy_options.answer_locally = [this](const WebRequest& request, std::stop_token stop) {
            return answer_on_main_thread(request, std::move(stop));
        };
        // The forwarder trusts what the web view would have trusted for the site: the system's
        // authorities, and the demo build's own certificate.
        proxy_options.forwarding.extra_ca_file = m_options.trusted_certificate;
        if (auto proxy = posix::SiteProxy::start(std::move(proxy_options))) {
            m_proxy = std::move(*proxy);
            const std::string address = m_proxy->address();
            WebKitNetworkProxySettings* proxy_settings =
                webkit_network_proxy_settings_new(nullptr, nullptr);
            for (const char* scheme : {"https", "wss"})
                webkit_network_proxy_settings_add_proxy_for_scheme(proxy_settings, scheme,
                                                                   address.c_str());
            webkit_website_data_manager_set_network_proxy_settings(
                manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy_settings);
            webkit_network_proxy_settings_free(proxy_settings);
        } else {
            std::fprintf(stderr, "ombrelune: game files come from the network: %s\n",
                         proxy.error().message().c_str());
        }
    }
    m_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    webkit_web_context_register_uri_scheme(
        m_context, std::string(kAssetScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            static_cast<GtkPlatform*>(data)->answer_asset_request(request);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    const std::string asset_scheme(kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme.c_str());

    // Through the proxy the web view sees the proxy's certificate for the site, never the
    // site's own.
    if (m_options.trusted_certificate && !m_options.trusted_host.empty() && !m_proxy) {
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

Result<std::shared_ptr<Window>> GtkPlatform::create_window_impl(const WindowConfig& config) {
#ifdef OMBRELUNE_WEBKIT_PROCESS
    // The web view starts its content in helper programs; without them nothing would ever show.
    if (!std::filesystem::exists(OMBRELUNE_WEBKIT_PROCESS)) {
        show_runtime_missing();
        return fail("the WebKitGTK runtime is missing");
    }
#endif
    auto window = std::make_shared<GtkWebWindow>(static_cast<WindowOwner&>(*this), config);
    TRY(window->build(web_context(config.data_directory)));
    m_windows.emplace(config.label, window);
    return std::shared_ptr<Window>(window);
}

}  // namespace

namespace {

// Every window's icon, in each embedded size; a size that does not decode is left out.
void set_default_window_icons() {
    GList* icons = nullptr;
    for (std::span<const unsigned char> png : window_icon_pngs()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr)
            continue;
        const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
        // Closed in every case: a loader dropped unclosed complains on stderr.
        const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
        if (written && closed) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                icons = g_list_append(icons, g_object_ref(pixbuf));
        }
        g_object_unref(loader);
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

}  // namespace

Result<std::unique_ptr<Platform>> make_gtk_platform(GtkOptions options) {
    // The program name before GTK starts, which takes the application id from it; the class
    // after, since starting sets it to the program name with a capital first letter.
    if (!options.application_id.empty())
        g_set_prgname(options.application_id.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
    if (!options.application_id.empty())
        gdk_set_program_class(options.application_id.c_str());
    set_default_window_icons();
    return std::unique_ptr<Platform>(std::make_unique<GtkPlatform>(std::move(options)));
}

}  // namespace ombrelune::platform::gtk
