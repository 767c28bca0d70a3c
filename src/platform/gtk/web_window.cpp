#include "platform/gtk/web_window.h"

#include <cstdio>
#include <utility>

#include "platform/gtk/injected_scripts.h"
#include "platform/gtk_logic/page_address.h"

namespace ombrelune::platform::gtk {

namespace {

// The web view shows the carried pages under the custom scheme; the shell may name them by their
// http form.
std::string to_web_view_address(const std::string& address) {
    // The slash is part of the prefix so that a longer host or port beginning with the same text
    // does not match. What follows it, path and query, is carried over unchanged.
    const std::string http_origin = std::string(kAssetHttpOrigin) + "/";
    if (address.starts_with(http_origin))
        return std::string(kAssetCustomOrigin) + "/" + address.substr(http_origin.size());
    return address;
}

// The string property `name` of a script object, or nothing when it is not an object or the
// property is not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    if (!jsc_value_is_object(object))
        return std::nullopt;
    JSCValue* property = jsc_value_object_get_property(object, name);
    std::optional<std::string> text;
    if (property && jsc_value_is_string(property)) {
        // JavaScriptCore hands over a newly allocated string, so it is copied and then freed with
        // GLib's own function.
        char* value = jsc_value_to_string(property);
        text = value ? value : "";
        g_free(value);
    }
    if (property)
        g_object_unref(property);
    return text;
}

}  // namespace

Result<void> GtkWebWindow::navigate_impl(const std::string& address) {
    webkit_web_view_load_uri(m_web_view, to_web_view_address(address).c_str());
    return {};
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
    auto add_script = [this](std::string_view text, const char* world) {
        const std::string source(text);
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
    g_signal_connect(m_web_view, "authenticate", G_CALLBACK(on_authenticate), this);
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

// The fields are cleared and the window's handlers disconnected before the destroy call. Otherwise
// the destroy signal would run the handler for outside closing and the owner would be told twice.
// A second call finds no window and returns.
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

Result<void> GtkWebWindow::close_impl() {
    auto keep_alive = shared_from_this();
    destroy_widgets();
    m_owner.window_closed(m_config.label);
    return {};
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
    // The window system or the user closed the window.
    auto* self = static_cast<GtkWebWindow*>(data);
    // Same precaution as in the close method. GTK is already tearing the widgets down here, so the
    // pointers are only forgotten, not destroyed.
    auto keep_alive = self->shared_from_this();
    self->m_window = nullptr;
    self->m_web_view = nullptr;
    self->m_content = nullptr;
    self->m_owner.window_closed(self->m_config.label);
}

// Tries the monitor under the window, then the primary one, then the first in the list, because
// some displays, such as Wayland ones, name no primary. Null means there is none. The display owns
// the result, so callers must not release it.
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

Result<void> GtkWebWindow::center_impl() {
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
    // GTK resizes asynchronously, so the window's reported size can still be the old one. The
    // asked size is kept for centring right after a resize.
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
    // The work area's own offset counts: an area at 0,30 of 1920 by 1050 puts a 1280 by 720 window
    // at 320,195.
    gtk_window_move(m_window, area.x + (area.width - size.width) / 2,
                    area.y + (area.height - size.height) / 2);
}

// Records what a request to enter or leave a state means for waiting geometry. Leaving counts only
// for states the window currently has; for another, no change would come to end the wait.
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
    // Size goes before position, because the resize updates the asked size from which the centre
    // is computed.
    if (m_deferred_size)
        resize_to(*m_deferred_size);
    m_deferred_size.reset();
    if (std::exchange(m_deferred_center, false))
        move_to_center();
}

Result<std::optional<MonitorInfo>> GtkWebWindow::current_monitor_impl() {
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
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!self->m_config.navigation_hook)
        return FALSE;
    // The http form of the local asset origin would be fetched from the network here, from
    // whatever answers on loopback, and the page it brought would pass for a carried one. The
    // shell names carried pages by that form (navigate turns it into the custom scheme); a page
    // or a redirect asking for it is refused before the rules see it.
    if (uri && is_http_asset_address(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    self->m_owner.deciding_navigation(webkit_navigation_action_is_user_gesture(action));
    const bool allowed = uri && self->m_config.navigation_hook(uri);
    self->m_owner.navigation_decided();
    if (allowed)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean GtkWebWindow::on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    (void)manager;
    // Both properties must be strings. A value such as {page: "a", text: 5} yields no text and is
    // not delivered.
    std::optional<std::string> sender = string_property(value, "page");
    std::optional<std::string> message = string_property(value, "text");
    if (!sender || !message)
        return FALSE;
    // The reply object goes along with the message, so the answer is given through the owner and
    // not by this handler's return value.
    self->m_owner.deliver_message(self->shared_from_this(), *sender, std::move(*message), reply,
                                  jsc_value_get_context(value));
    return TRUE;
}

}  // namespace ombrelune::platform::gtk
