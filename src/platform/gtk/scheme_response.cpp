/*
 * Turns a finished or failed answer into the one finishing call that a custom-scheme request gets.
 * A body held as a string is moved, a stream is drained into memory first, and the bytes then go
 * to WebKit behind an input stream together with status, reason and headers. A read failure leaves
 * through the error path before any response object exists.
 */
#include "platform/gtk/scheme_response.h"

#include <libsoup/soup.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/gtk/header_text.h"
#include "platform/gtk/piece_stream.h"

namespace ombrelune::platform::gtk {

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void finish_with(WebKitURISchemeRequest* request, WebResponse response) {
    std::string body;
    if (auto* bytes = std::get_if<std::string>(&response.body)) {
        body = std::move(*bytes);
    } else if (auto& stream = std::get<std::shared_ptr<BodyStream>>(response.body)) {
        // One 64 KiB buffer serves each read; a read of 0 bytes marks the end, so a short read
        // just loops again.
        std::vector<std::byte> buffer(64 * 1024);
        for (;;) {
            auto got = stream->read(buffer);
            if (!got) {
                // Bytes already collected are dropped. The return matters: falling through would
                // finish the request a second time.
                finish_with_error(request, got.error().message());
                return;
            }
            if (*got == 0)
                break;
            body.append(reinterpret_cast<const char*>(buffer.data()), *got);
        }
    }
    // The stream reads the body where it lies; the bytes object owns it.
    auto* owned = new std::string(std::move(body));
    // The pointer is taken from the heap string, after the move, since moving a short string
    // changes where its characters lie.
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        owned);
    const auto length = static_cast<gint64>(owned->size());
    GInputStream* input = new_piece_stream(bytes);
    WebKitURISchemeResponse* scheme_response = webkit_uri_scheme_response_new(input, length);
    webkit_uri_scheme_response_set_status(
        scheme_response, static_cast<guint>(response.status),
        response.reason.empty() ? nullptr : response.reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const HeaderField& field : parse_header_text(response.headers)) {
        // The content type is set on the response as well as appended to the headers. Appending,
        // unlike replacing, keeps repeated fields.
        if (same_header_name(field.name, "Content-Type"))
            webkit_uri_scheme_response_set_content_type(scheme_response, field.value.c_str());
        soup_message_headers_append(headers, field.name.c_str(), field.value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(scheme_response, headers);  // takes it
    webkit_uri_scheme_request_finish_with_response(request, scheme_response);
    g_object_unref(scheme_response);
    g_object_unref(input);
    g_bytes_unref(bytes);
}

}  // namespace ombrelune::platform::gtk
