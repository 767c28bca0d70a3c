#include "platform/windows/webview2/webview2_host.h"

#include <cmath>

#include "base/fs.h"

namespace ombrelune::platform::windows::webview2 {

namespace {

Result<void> check(HRESULT result, std::string_view what) {
    if (FAILED(result))
        return fail(hresult_text(what, result));
    return {};
}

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
    explicit WebView2Window(std::string label) : m_label(std::move(label)) {}
    ~WebView2Window() override { release(); }

    const std::string& label() const override { return m_label; }

    Result<void> show() override {
        return frame().and_then([](auto* f) { return f->show(); });
    }
    Result<void> focus() override {
        TRY_ASSIGN(auto* window, frame());
        TRY(window->focus());
        // The keys go to the page.
        if (m_controller)
            m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return {};
    }
    Result<void> minimize() override {
        return with([](auto& f) { return f.minimize(); });
    }
    Result<void> unminimize() override {
        return with([](auto& f) { return f.unminimize(); });
    }
    Result<void> close() override {
        return with([](auto& f) { return f.close(); });
    }
    Result<bool> is_fullscreen() override {
        return with([](auto& f) { return f.is_fullscreen(); });
    }
    Result<void> set_fullscreen(bool on) override {
        return with([on](auto& f) { return f.set_fullscreen(on); });
    }
    Result<bool> is_maximized() override {
        return with([](auto& f) { return f.is_maximized(); });
    }
    Result<void> maximize() override {
        return with([](auto& f) { return f.maximize(); });
    }
    Result<void> unmaximize() override {
        return with([](auto& f) { return f.unmaximize(); });
    }
    Result<void> toggle_maximize() override {
        return with([](auto& f) { return f.toggle_maximize(); });
    }
    Result<bool> is_minimized() override {
        return with([](auto& f) { return f.is_minimized(); });
    }
    Result<bool> is_visible() override {
        return with([](auto& f) { return f.is_visible(); });
    }
    Result<bool> is_focused() override {
        return with([](auto& f) { return f.is_focused(); });
    }
    Result<void> set_inner_size(double width, double height) override {
        return with([=](auto& f) { return f.set_inner_size(width, height); });
    }
    Result<void> center() override {
        return with([](auto& f) { return f.center(); });
    }
    Result<std::optional<MonitorInfo>> current_monitor() override {
        return with([](auto& f) { return f.current_monitor(); });
    }
    Result<void> start_dragging() override {
        return with([](auto& f) { return f.start_dragging(); });
    }

    Result<void> navigate(const std::string& address) override {
        if (!m_web_view)
            return fail("window closed");
        return m_web_view->navigate(address);
    }
    Result<void> set_zoom(double factor) override {
        if (!m_controller)
            return fail("window closed");
        if (!std::isfinite(factor) || factor <= 0)
            return fail("invalid zoom factor");
        return check(m_controller->put_ZoomFactor(factor), "put_ZoomFactor");
    }
    std::string page_address() override { return m_web_view ? m_web_view->page_address() : ""; }
    void add_request_filter(std::string pattern, RequestHandler handler) override {
        // A filter the web view refused would never be asked; nothing else can be done here.
        if (m_web_view)
            (void)m_web_view->add_request_filter(std::move(pattern), std::move(handler));
    }

    std::unique_ptr<FramelessWindow> m_frame;
    ComPtr<ICoreWebView2Controller> m_controller;
    std::shared_ptr<WebView> m_web_view;

    void release() {
        if (m_web_view)
            m_web_view->detach();
        m_web_view.reset();
        if (m_controller)
            m_controller->Close();
        m_controller.Reset();
    }

  private:
    Result<FramelessWindow*> frame() {
        if (!m_frame || !m_frame->is_open())
            return fail("window closed");
        return m_frame.get();
    }
    template <typename Operation>
    auto with(Operation operation) -> decltype(operation(std::declval<FramelessWindow&>())) {
        TRY_ASSIGN(auto* window, frame());
        return operation(*window);
    }

    std::string m_label;
};

WebView2Host::WebView2Host(Win32EventLoop& loop, Dialogs& dialogs,
                           std::filesystem::path loader_folder)
    : m_loop(loop),
      m_dialogs(dialogs),
      m_loader_folder(std::move(loader_folder)),
      m_web_views([&loop](std::function<void()> task) { loop.post(std::move(task)); }) {}

WebView2Host::WebView2Host(Win32EventLoop& loop, Dialogs& dialogs, Loader loader)
    : WebView2Host(loop, dialogs, std::filesystem::path()) {
    m_loader = loader;
}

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

void WebView2Host::window_gone(const std::string& label) {
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return;
    // The window's own last message brought us here, maybe from inside one of the web view's
    // event handlers (a page's close button): the controller is closed on a later turn, and the
    // window object kept until then.
    auto window = found->second;
    m_windows.erase(found);
    m_web_views.remove(label);
    m_loop.post([window] { window->release(); });
    if (m_windows.empty())
        m_loop.quit(0);
}

Result<std::shared_ptr<Window>> WebView2Host::create_window(const WindowConfig& config) {
    if (m_windows.contains(config.label))
        return fail("a window labelled \"" + config.label + "\" exists");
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

    auto window = std::make_shared<WebView2Window>(config.label);
    std::weak_ptr<WebView2Window> weak = window;
    FramelessWindow::Events events;
    events.resized = [weak](RECT client) {
        if (auto live = weak.lock(); live && live->m_controller)
            live->m_controller->put_Bounds(client);
    };
    events.destroyed = [this, label = config.label] { window_gone(label); };
    TRY_ASSIGN(window->m_frame, FramelessWindow::create(config, std::move(events)));

    // The web view paints the window's colour until the page does (transparent: nothing).
    const COREWEBVIEW2_COLOR background{static_cast<BYTE>(config.transparent ? 0 : 255),
                                        config.background.red, config.background.green,
                                        config.background.blue};
    // The environment and then the controller complete through the message loop.
    std::optional<Result<ComPtr<ICoreWebView2Environment>>> environment;
    TRY(create_environment(*m_loader, config.data_directory, options.Get(), background,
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
    TRY(check(env->CreateCoreWebView2Controller(window->m_frame->handle(), completed.Get()),
              "CreateCoreWebView2Controller"));
    if (!m_loop.dispatch_until([&] { return controller.has_value(); }))
        return fail("the program is ending");
    TRY_ASSIGN(window->m_controller, std::move(*controller));

    RECT client;
    GetClientRect(window->m_frame->handle(), &client);
    window->m_controller->put_Bounds(client);
    if (auto controller2 = query<ICoreWebView2Controller2>(window->m_controller.Get(),
                                                           IID_ICoreWebView2Controller2))
        controller2->put_DefaultBackgroundColor(background);
    if (auto controller4 = query<ICoreWebView2Controller4>(window->m_controller.Get(),
                                                           IID_ICoreWebView2Controller4))
        controller4->put_AllowExternalDrop(config.file_drop_handler ? TRUE : FALSE);

    ComPtr<ICoreWebView2> core;
    TRY(check(window->m_controller->get_CoreWebView2(&core), "get_CoreWebView2"));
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
    view_options.asset_handler = m_asset_handler;
    view_options.zoom_hotkeys = config.zoom_hotkeys;
    MessageSink sink = [this](IpcMessage message, IpcReply reply) {
        if (m_ipc_handler)
            m_ipc_handler(std::move(message), std::move(reply));
    };
    TRY_ASSIGN(
        window->m_web_view,
        WebView::attach(core, env, std::move(view_options), std::move(sink),
                        [this](std::function<void()> task) { m_loop.post(std::move(task)); }));
    m_web_views.add(window->m_web_view);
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

}  // namespace ombrelune::platform::windows::webview2
