// The GTK port's web-process extension: WebKitGTK loads it into every web process of the
// program's web context. The UI process has no way to answer an https request itself, so here,
// in each page's `send-request`, the subresource requests to the game site that the local file
// server would answer are moved to the files scheme, which the UI process serves. Everything
// else goes on to the network untouched, and so do
// - the documents of frames: a frame's document moved to another scheme would change the
//   frame's origin;
// - requests without fetch metadata (no Sec-Fetch-Dest), which are the loads of audio and video
//   elements: their media pipeline cannot play from a custom scheme. Games that fetch their
//   sounds (for the Web Audio interface or a blob: address) get them from disk.
//
// Everything here runs on the web process's main thread.

#include <webkit2/webkit-web-extension.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "lib/local_routes.h"
#include "platform/gtk/web_extension_protocol.h"

namespace {

using ombrelune::LocalRoutes;
namespace gtk = ombrelune::platform::gtk;

// The routes the UI process sent last; nothing is rewritten until some arrive.
std::shared_ptr<const LocalRoutes>& current_routes() {
    static std::shared_ptr<const LocalRoutes> routes;
    return routes;
}

// The routes in the shell's snapshot; nothing for anything else.
std::shared_ptr<const LocalRoutes> routes_from(GVariant* data) {
    if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE(gtk::kSnapshotVariantType)))
        return nullptr;
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(data, &size, 1));
    auto routes = ombrelune::decode_local_routes(std::string_view(bytes ? bytes : "", size));
    if (!routes)
        return nullptr;
    return std::make_shared<const LocalRoutes>(std::move(*routes));
}

// A subresource that the files scheme can carry, by the fetch metadata WebKit gives the
// request: not the main resource of a frame (top-level or not), and not a request without the
// metadata.
bool is_movable(WebKitURIRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* destination =
        headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    if (!destination)
        return false;
    const std::string_view kind = destination;
    return kind != "document" && kind != "iframe" && kind != "frame" && kind != "embed" &&
           kind != "object";
}

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    try {
        const std::shared_ptr<const LocalRoutes> routes = current_routes();
        const char* uri = webkit_uri_request_get_uri(request);
        const char* method = webkit_uri_request_get_http_method(request);
        if (!routes || !uri || (method && std::string_view(method) != "GET") ||
            !is_movable(request))
            return FALSE;
        if (!ombrelune::routes_answer(*routes, uri))
            return FALSE;
        if (auto mapped = gtk::to_files_address(uri))
            webkit_uri_request_set_uri(request, mapped->c_str());
    } catch (const std::exception&) {
        // Out of memory: the request goes to the network as it is.
    }
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

gboolean on_user_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
    if (std::string_view(webkit_user_message_get_name(message)) != gtk::kSnapshotMessage)
        return FALSE;
    try {
        if (auto routes = routes_from(webkit_user_message_get_parameters(message)))
            current_routes() = std::move(routes);
    } catch (const std::exception&) {
        // Out of memory: the routes stay as they were.
    }
    return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
    try {
        current_routes() = routes_from(const_cast<GVariant*>(data));
    } catch (const std::exception&) {
        // Nothing is rewritten until the next routes arrive.
    }
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(extension, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}
