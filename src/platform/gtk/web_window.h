#pragma once

// One window of the GTK port: a GTK window holding a WebKitGTK web view, with the window
// operations of the contract, the navigation rules, the injected scripts and the request filters
// of its web view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/request_filters.h"

namespace ombrelune::platform::gtk {

class GtkWebWindow;

// What a window needs of the port that made it. Main thread, unless noted.
class WindowOwner {
  public:
    virtual ~WindowOwner() = default;
    // The window's widgets are gone (closed by the shell, the user or the window system).
    virtual void window_closed(const std::string& label) = 0;
    // A page of the window sent `text` through the injected script; `sender` is the address of
    // the document that sent it. Answers go to `reply` in `context`.
    virtual void deliver_message(const std::shared_ptr<GtkWebWindow>& window,
                                 const std::string& sender, std::string text,
                                 WebKitScriptMessageReply* reply, JSCContext* context) = 0;
    // Whether the navigation now being decided was started by a user gesture. WebKitGTK does not
    // say whether a navigation is the main frame's or a frame's, so a frame's passes the
    // navigation rules too; without a gesture the browser is never started while it is decided,
    // so that neither a frame loading nor a page's script opens the browser by itself.
    virtual void deciding_navigation(bool by_user_gesture) = 0;
    virtual void navigation_decided() = 0;
    // A request filter for `pattern` was added to a window: its origin is to be answered by the
    // program from now on.
    virtual void request_filter_added(std::string_view pattern) = 0;
    // Answers the web view's authentication `request` when it is the port's own proxy asking;
    // false leaves it to WebKit (which then cancels it, as the port shows no dialog).
    virtual bool answer_proxy_authentication(WebKitAuthenticationRequest* request) = 0;
};

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
  public:
    GtkWebWindow(WindowOwner& owner, WindowConfig config)
        : Window(config.label), m_owner(owner), m_config(std::move(config)) {}
    ~GtkWebWindow() override { destroy_widgets(); }

    // Builds the window and its web view in `context`, loads the first page and shows it as the
    // configuration asks. Main thread.
    Result<void> build(WebKitWebContext* context);

    const RequestFilters& request_filters() const { return m_filters; }

    WebKitWebView* web_view() const { return m_web_view; }
    WebKitUserContentManager* content_manager() const { return m_content; }

  private:
    struct WindowSize {
        int width = 0;
        int height = 0;
    };

    bool is_open_impl() const override { return m_window != nullptr; }
    Result<void> show_impl() override {
        gtk_widget_show_all(GTK_WIDGET(m_window));
        gtk_window_present(m_window);
        return {};
    }
    Result<void> focus_impl() override {
        gtk_window_present_with_time(m_window, GDK_CURRENT_TIME);
        gtk_widget_grab_focus(GTK_WIDGET(m_web_view));
        return {};
    }
    Result<void> minimize_impl() override {
        gtk_window_iconify(m_window);
        m_minimized = true;
        return {};
    }
    Result<void> unminimize_impl() override {
        gtk_window_deiconify(m_window);
        m_minimized = false;
        return {};
    }
    Result<void> close_impl() override;
    Result<bool> is_fullscreen_impl() override { return m_fullscreen; }
    Result<void> set_fullscreen_impl(bool fullscreen) override {
        if (fullscreen)
            gtk_window_fullscreen(m_window);
        else
            gtk_window_unfullscreen(m_window);
        note_state_request(GDK_WINDOW_STATE_FULLSCREEN, fullscreen);
        // The window manager confirms later; until it does, report what was asked.
        m_fullscreen = fullscreen;
        return {};
    }
    Result<bool> is_maximized_impl() override { return m_maximized; }
    Result<void> maximize_impl() override {
        gtk_window_maximize(m_window);
        note_state_request(GDK_WINDOW_STATE_MAXIMIZED, true);
        m_maximized = true;
        return {};
    }
    Result<void> unmaximize_impl() override {
        gtk_window_unmaximize(m_window);
        note_state_request(GDK_WINDOW_STATE_MAXIMIZED, false);
        m_maximized = false;
        return {};
    }
    Result<void> toggle_maximize_impl() override {
        return m_maximized ? unmaximize_impl() : maximize_impl();
    }
    Result<bool> is_minimized_impl() override { return m_minimized; }
    Result<bool> is_visible_impl() override {
        return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(m_window)));
    }
    Result<bool> is_focused_impl() override {
        return static_cast<bool>(gtk_window_is_active(m_window));
    }
    Result<void> set_inner_size_impl(double width, double height) override {
        const WindowSize size{static_cast<int>(std::lround(width)),
                              static_cast<int>(std::lround(height))};
        if (m_leaving_states)
            m_deferred_size = size;
        else
            resize_to(size);
        return {};
    }
    Result<void> center_impl() override;
    Result<std::optional<MonitorInfo>> current_monitor_impl() override;
    Result<void> start_dragging_impl() override {
        if (m_last_press_button == 0)
            return fail("no mouse button is pressed");
        gtk_window_begin_move_drag(m_window, static_cast<gint>(m_last_press_button),
                                   static_cast<gint>(m_last_press_x),
                                   static_cast<gint>(m_last_press_y), m_last_press_time);
        return {};
    }
    Result<void> navigate_impl(const std::string& address) override;
    Result<void> set_zoom_impl(double factor) override {
        webkit_web_view_set_zoom_level(m_web_view, factor);
        return {};
    }
    std::string page_address_impl() override {
        const char* uri = webkit_web_view_get_uri(m_web_view);
        return uri ? uri : "";
    }
    void add_request_filter_impl(std::string pattern, RequestHandler handler) override {
        m_owner.request_filter_added(pattern);
        m_filters.add(std::move(pattern), std::move(handler));
    }

    void destroy_widgets();
    GdkMonitor* monitor() const;
    void resize_to(WindowSize size);
    void move_to_center();
    void note_state_request(GdkWindowState state, bool entering);
    void apply_deferred_geometry();

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                    gpointer data) {
        return static_cast<GtkWebWindow*>(data)->m_owner.answer_proxy_authentication(request);
    }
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

    WindowOwner& m_owner;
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
    RequestFilters m_filters;
};

}  // namespace ombrelune::platform::gtk
