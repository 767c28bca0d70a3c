// The smallest WebKitGTK window that shows the program's entry page, for bench/gtk_startup.sh to
// compare the program's start against: one frameless 1366x768 window with the program's
// background (window and web view, as the program has them), one web view, the carried pages
// served from FOLDER under the same custom scheme.
//   gtk_minimal_window FOLDER

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

// Set once in main before the page load begins, then read for each request. The request path is
// appended unchanged, so the slash between the two comes from the path.
std::string g_folder;

// The match is case-sensitive and the first hit wins; a name with no listed suffix is sent as
// plain bytes.
const char* content_type_for(const std::string& path) {
    auto ends = [&](const char* suffix) { return path.ends_with(suffix); };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    if (ends(".js"))
        return "text/javascript; charset=utf-8";
    if (ends(".svg"))
        return "image/svg+xml";
    if (ends(".webp"))
        return "image/webp";
    return "application/octet-stream";
}

void answer(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    gchar* contents = nullptr;
    gsize length = 0;
    // The dots are tested first, so such a path is refused before the disk is touched, even a
    // harmless name like "/a..b.js". An unreadable file ends in the same error.
    if (path.find("..") != std::string::npos ||
        !g_file_get_contents((g_folder + path).c_str(), &contents, &length, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream takes over the buffer and releases it with g_free, so contents must not be freed
    // here.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length),
                                     content_type_for(path));
    // Drops only this function's reference; the request keeps its own while the body is being
    // read.
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        g_printerr("usage: gtk_minimal_window FOLDER\n");
        return 2;
    }
    g_folder = argv[1];
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_get_default();
    // The handler must be in place before the load below, or the scheme would be unknown.
    webkit_web_context_register_uri_scheme(context, "ombrelune", answer, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "ombrelune");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Ombrelune");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 1366, 768);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #100F18; }", -1, nullptr);
    // A provider added to one widget's style context styles that widget alone, not its children.
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    GtkWidget* view = webkit_web_view_new_with_context(context);
    // The same colour as the CSS: hex 10, 0F, 18 is 16, 15, 24, scaled to 0..1. The view paints
    // its own background over the window's.
    const GdkRGBA background{16 / 255.0, 15 / 255.0, 24 / 255.0, 1.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ombrelune://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
