#include "platform/windows/webview2/webview2_host.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "base/fs.h"

namespace ombrelune::platform::windows::webview2 {

namespace {

Result<void> check(HRESULT result, std::string_view what) {
    if (FAILED(result))
        return fail(hresult_text(what, result));
    return {};
}

// Asks an object for an optional interface. A null object or a runtime without the interface gives
// a null pointer, not an error, so callers test the result and skip the feature. The iid must be
// that of Interface, since the result is written through an untyped pointer.
template <typename Interface>
ComPtr<Interface> query(IUnknown* object, const IID& iid) {
    ComPtr<Interface> result;
    if (object != nullptr)
        object->QueryInterface(iid, reinterpret_cast<void**>(result.GetAddressOf()));
    return result;
}

}  // namespace

// One window: the Win32 window, its web view's controller and the web view's setup.
class WebView2Window final : public Window {
  public:
    explicit WebView2Window(const WindowConfig& config) : Window(config.label), m_config(config) {}
    ~WebView2Window() override { release(); }

    const WindowConfig& config() const { return m_config; }

    void apply_filters() {
        for (const auto& [pattern, handler] : m_filters)
            apply_filter(pattern, handler);
    }

    // An element of the page (a game's full-screen button, a video) entered or left full
    // screen: the window follows, and leaves full screen only if it entered it for the element.
    void follow_full_screen_element(bool contains) {
        if (!is_open_impl())
            return;
        if (contains && !m_frame->is_fullscreen()) {
            (void)m_frame->set_fullscreen(true);
            m_fullscreen_for_element = true;
        } else if (!contains && m_fullscreen_for_element) {
            m_fullscreen_for_element = false;
            (void)m_frame->set_fullscreen(false);
        }
    }

    std::unique_ptr<FramelessWindow> m_frame;
    ComPtr<ICoreWebView2Controller> m_controller;
    ComPtr<ICoreWebView2> m_core;
    std::shared_ptr<WebView> m_web_view;
    // The window's own handlers on the web view (full screen, process failures).
    std::vector<std::pair<EventRegistrationToken,
                          HRESULT (STDMETHODCALLTYPE ICoreWebView2::*)(EventRegistrationToken)>>
        m_tokens;

    void release() {
        for (const auto& [token, remove] : m_tokens)
            (m_core.Get()->*remove)(token);
        m_tokens.clear();
        m_core.Reset();
        if (m_web_view)
            m_web_view->detach();
        m_web_view.reset();
        if (m_controller)
            m_controller->Close();
        m_controller.Reset();
    }

  private:
    // The window operations are the frame's; the web view's wait for a web view, which is
    // missing only while one lost with its browser process is rebuilt.
    bool is_open_impl() const override { return m_frame && m_frame->is_open(); }
    Result<void> show_impl() override { return m_frame->show(); }
    Result<void> focus_impl() override {
        TRY(m_frame->focus());
        // The keys go to the page.
        if (m_controller)
            m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return {};
    }
    Result<void> minimize_impl() override { return m_frame->minimize(); }
    Result<void> unminimize_impl() override { return m_frame->unminimize(); }
    Result<void> close_impl() override { return m_frame->close(); }
    Result<bool> is_fullscreen_impl() override { return m_frame->is_fullscreen(); }
    Result<void> set_fullscreen_impl(bool on) override {
        // The shell's choice ends an element's full screen of the window.
        m_fullscreen_for_element = false;
        return m_frame->set_fullscreen(on);
    }
    Result<bool> is_maximized_impl() override { return m_frame->is_maximized(); }
    Result<void> maximize_impl() override { return m_frame->maximize(); }
    Result<void> unmaximize_impl() override { return m_frame->unmaximize(); }
    Result<void> toggle_maximize_impl() override { return m_frame->toggle_maximize(); }
    Result<bool> is_minimized_impl() override { return m_frame->is_minimized(); }
    Result<bool> is_visible_impl() override { return m_frame->is_visible(); }
    Result<bool> is_focused_impl() override { return m_frame->is_focused(); }
    Result<void> set_inner_size_impl(double width, double height) override {
        return m_frame->set_inner_size(width, height);
    }
    Result<void> center_impl() override { return m_frame->center(); }
    Result<std::optional<MonitorInfo>> current_monitor_impl() override {
        return m_frame->current_monitor();
    }
    Result<void> start_dragging_impl() override { return m_frame->start_dragging(); }

    Result<void> navigate_impl(const std::string& address) override {
        if (!m_web_view)
            return fail(std::string(kWindowClosed));
        return m_web_view->navigate(address);
    }
    Result<void> set_zoom_impl(double factor) override {
        if (!m_controller)
            return fail(std::string(kWindowClosed));
        return check(m_controller->put_ZoomFactor(factor), "put_ZoomFactor");
    }
    std::string page_address_impl() override {
        return m_web_view ? m_web_view->page_address() : "";
    }
    void add_request_filter_impl(std::string pattern, RequestHandler handler) override {
        // Kept for a web view rebuilt after its browser process was lost.
        m_filters.emplace_back(pattern, handler);
        apply_filter(pattern, std::move(handler));
    }

    void apply_filter(std::string pattern, RequestHandler handler) {
        // A filter the web view refused would never be asked; nothing else can be done here.
        if (m_web_view)
            (void)m_web_view->add_request_filter(std::move(pattern), std::move(handler));
    }

    WindowConfig m_config;
    std::vector<std::pair<std::string, RequestHandler>> m_filters;
    bool m_fullscreen_for_element = false;
};

// The posting function given to m_web_views captures the loop itself, not this host, so the loop
// must outlive any use of it.
WebView2Host::WebView2Host(Win32EventLoop& loop, Dialogs& dialogs,
                           std::filesystem::path loader_folder)
    : m_loop(loop),
      m_dialogs(dialogs),
      m_loader_folder(std::move(loader_folder)),
      m_web_views([&loop](std::function<void()> task) { loop.post(std::move(task)); }) {}

// With the loader already set, create_window skips load_loader, and the empty folder passed on
// here is not used.
WebView2Host::WebView2Host(Win32EventLoop& loop, Dialogs& dialogs, Loader loader)
    : WebView2Host(loop, dialogs, std::filesystem::path()) {
    m_loader = loader;
}

// Callers may still share ownership of a window, so clearing the map would not be enough to close
// the controllers; they are released explicitly.
WebView2Host::~WebView2Host() {
    for (auto& [label, window] : m_windows)
        window->release();
}

std::shared_ptr<Window> WebView2Host::find_window(std::string_view label) {
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second;
}

void WebView2Host::emit(std::string name, std::string payload_json) {
    m_web_views.emit(std::move(name), std::move(payload_json));
}

// Called from the frame's destroyed event. A label that is not registered is normal: a window
// whose creation failed before registration also ends here, and it must not quit the loop.
void WebView2Host::window_gone(const std::string& label) {
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return;
    // The window's own last message brought us here, maybe from inside one of the web view's
    // event handlers (a page's close button): the controller is closed on a later turn, and the
    // window object kept until then.
    auto window = found->second;
    // The local copy keeps the window alive past this erase, and with it the frame whose event is
    // still being handled.
    m_windows.erase(found);
    m_web_views.remove(label);
    m_loop.post([window] { window->release(); });
    if (m_windows.empty())
        m_loop.quit(0);
}

Result<std::shared_ptr<Window>> WebView2Host::create_window_impl(const WindowConfig& config) {
    if (!m_loader) {
        TRY_ASSIGN(Loader loader, load_loader(m_loader_folder));
        m_loader = loader;
    }
    auto options = EnvironmentOptions::make(to_wide(config.browser_arguments));
    if (!runtime_version(*m_loader, options.Get())) {
        m_dialogs.show_runtime_missing();
        return fail("WebView2 runtime missing");
    }
    if (config.data_directory.empty())
        return fail("no browser data folder");

    auto window = std::make_shared<WebView2Window>(config);
    std::weak_ptr<WebView2Window> weak = window;
    FramelessWindow::Events events;
    events.resized = [weak](RECT area) {
        if (auto live = weak.lock(); live && live->m_controller)
            live->m_controller->put_Bounds(area);
    };
    events.focused = [weak] {
        if (auto live = weak.lock(); live && live->m_controller)
            live->m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    };
    // Dialogs and accessibility of the web view place themselves by the window.
    events.moved = [weak] {
        if (auto live = weak.lock(); live && live->m_controller)
            live->m_controller->NotifyParentWindowPositionChanged();
    };
    events.destroyed = [this, label = config.label] { window_gone(label); };
    TRY_ASSIGN(window->m_frame, FramelessWindow::create(config, std::move(events)));

    TRY(build_web_view(*window, options.Get()));
    m_windows[config.label] = window;

    TRY(window->navigate(config.address));
    if (config.fullscreen)
        TRY(window->set_fullscreen(true));
    else if (config.maximized)
        TRY(window->maximize());
    if (config.visible)
        TRY(window->show());
    return std::shared_ptr<Window>(window);
}

Result<void> WebView2Host::build_web_view(WebView2Window& window,
                                          ICoreWebView2EnvironmentOptions* options) {
    const WindowConfig& config = window.config();
    // The web view paints the window's colour until the page does (transparent: nothing).
    const COREWEBVIEW2_COLOR background{static_cast<BYTE>(config.transparent ? 0 : 255),
                                        config.background.red, config.background.green,
                                        config.background.blue};
    // The environment and then the controller complete through the message loop.
    std::optional<Result<ComPtr<ICoreWebView2Environment>>> environment;
    TRY(create_environment(*m_loader, config.data_directory, options, background,
                           [&environment](Result<ComPtr<ICoreWebView2Environment>> made) {
                               environment = std::move(made);
                           }));
    if (!m_loop.dispatch_until([&] { return environment.has_value(); }))
        return fail("the program is ending");
    TRY_ASSIGN(ComPtr<ICoreWebView2Environment> env, std::move(*environment));

    std::optional<Result<ComPtr<ICoreWebView2Controller>>> controller;
    auto completed = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [&controller](HRESULT result, ICoreWebView2Controller* made) -> HRESULT {
            if (FAILED(result) || made == nullptr)
                controller = fail(hresult_text("the web view could not be created",
                                               FAILED(result) ? result : E_POINTER));
            else
                controller = ComPtr<ICoreWebView2Controller>(made);
            return S_OK;
        });
    TRY(check(env->CreateCoreWebView2Controller(window.m_frame->handle(), completed.Get()),
              "CreateCoreWebView2Controller"));
    if (!m_loop.dispatch_until([&] { return controller.has_value(); }))
        return fail("the program is ending");
    TRY_ASSIGN(window.m_controller, std::move(*controller));

    window.m_controller->put_Bounds(window.m_frame->web_view_area());
    if (auto controller2 = query<ICoreWebView2Controller2>(window.m_controller.Get(),
                                                           IID_ICoreWebView2Controller2))
        controller2->put_DefaultBackgroundColor(background);
    if (auto controller4 = query<ICoreWebView2Controller4>(window.m_controller.Get(),
                                                           IID_ICoreWebView2Controller4))
        controller4->put_AllowExternalDrop(config.file_drop_handler ? TRUE : FALSE);

    ComPtr<ICoreWebView2> core;
    TRY(check(window.m_controller->get_CoreWebView2(&core), "get_CoreWebView2"));
    // Drag regions: the pages mark them with app-region, which moves the window.
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(core->get_Settings(&settings))) {
        if (auto settings9 =
                query<ICoreWebView2Settings9>(settings.Get(), IID_ICoreWebView2Settings9))
            settings9->put_IsNonClientRegionSupportEnabled(TRUE);
    }

    WebViewOptions view_options;
    view_options.label = config.label;
    view_options.injected_script = config.injected_script;
    view_options.navigation_hook = config.navigation_hook;
    view_options.asset_handler = asset_handler();
    view_options.zoom_hotkeys = config.zoom_hotkeys;
    MessageSink sink = [this](IpcMessage message, IpcReply reply) {
        if (ipc_handler())
            ipc_handler()(std::move(message), std::move(reply));
    };
    TRY_ASSIGN(
        window.m_web_view,
        WebView::attach(core, env, std::move(view_options), std::move(sink),
                        [this](std::function<void()> task) { m_loop.post(std::move(task)); }));
    TRY(watch_web_view(window, core));
    m_web_views.add(window.m_web_view);
    window.apply_filters();
    return {};
}

Result<void> WebView2Host::watch_web_view(WebView2Window& window, ComPtr<ICoreWebView2> core) {
    window.m_core = core;
    const std::string label = window.label();
    EventRegistrationToken token{};
    auto full_screen = make_handler<ICoreWebView2ContainsFullScreenElementChangedEventHandler>(
        IID_ICoreWebView2ContainsFullScreenElementChangedEventHandler,
        [this, label](ICoreWebView2* sender, IUnknown*) -> HRESULT {
            BOOL contains = FALSE;
            auto found = m_windows.find(label);
            if (found != m_windows.end() && sender != nullptr &&
                SUCCEEDED(sender->get_ContainsFullScreenElement(&contains)))
                found->second->follow_full_screen_element(contains != FALSE);
            return S_OK;
        });
    TRY(check(core->add_ContainsFullScreenElementChanged(full_screen.Get(), &token),
              "add_ContainsFullScreenElementChanged"));
    window.m_tokens.emplace_back(token, &ICoreWebView2::remove_ContainsFullScreenElementChanged);

    auto failed = make_handler<ICoreWebView2ProcessFailedEventHandler>(
        IID_ICoreWebView2ProcessFailedEventHandler,
        [this, label](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* arguments) -> HRESULT {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            if (arguments == nullptr || FAILED(arguments->get_ProcessFailedKind(&kind)))
                return S_OK;
            // WebView2.idl: the runtime brings the other processes back itself, and an
            // unresponsive page may answer again; a lost page shows an error page, a lost
            // browser closes the web view ("The app has to recreate a new WebView").
            const bool page_lost = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
            const bool browser_lost =
                kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
            // Not from inside the web view's own event: the web view may be replaced.
            if (page_lost || browser_lost)
                m_loop.post([this, label, browser_lost] { recover(label, browser_lost); });
            return S_OK;
        });
    TRY(check(core->add_ProcessFailed(failed.Get(), &token), "add_ProcessFailed"));
    window.m_tokens.emplace_back(token, &ICoreWebView2::remove_ProcessFailed);
    return {};
}

void WebView2Host::recover(const std::string& label, bool browser_gone) {
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return;
    std::shared_ptr<WebView2Window> window = found->second;
    if (browser_gone) {
        // The runtime has closed the web view: a new environment and controller take its place.
        m_web_views.remove(label);
        window->release();
        auto options = EnvironmentOptions::make(to_wide(window->config().browser_arguments));
        auto rebuilt = build_web_view(*window, options.Get());
        if (!m_windows.contains(label)) {
            window->release();  // closed while the new web view was being made
            return;
        }
        if (!rebuilt) {
            // Nothing can be shown: end as if the player closed the window, not left blank.
            std::fprintf(stderr, "the web view could not be rebuilt: %s\n",
                         rebuilt.error().message().c_str());
            (void)window->close();
            return;
        }
    }
    (void)window->navigate(window->config().address);
}

}  // namespace ombrelune::platform::windows::webview2
