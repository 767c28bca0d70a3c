#include "platform/gtk/scheme_response.h"

#include <libsoup/soup.h>

#include <memory>
#include <optional>
#include <utility>

#include "platform/gtk/body_input_stream.h"
#include "platform/gtk/piece_stream.h"
#include "platform/gtk_logic/header_text.h"

namespace ombrelune::platform::gtk {

namespace {

// Finishes `request` with the head of `response` and `input` as its body (the caller keeps its
// reference), `length` bytes long or -1 when unknown.
void finish_with_input(WebKitURISchemeRequest* request, const WebResponse& response,
                       GInputStream* input, gint64 length) {
    WebKitURISchemeResponse* scheme_response = webkit_uri_scheme_response_new(input, length);
    webkit_uri_scheme_response_set_status(
        scheme_response, static_cast<guint>(response.status),
        response.reason.empty() ? nullptr : response.reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const HeaderField& field : parse_header_text(response.headers)) {
        if (same_header_name(field.name, "Content-Type"))
            webkit_uri_scheme_response_set_content_type(scheme_response, field.value.c_str());
        soup_message_headers_append(headers, field.name.c_str(), field.value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(scheme_response, headers);  // takes it
    webkit_uri_scheme_request_finish_with_response(request, scheme_response);
    g_object_unref(scheme_response);
}

gint64 length_of(const BodyStream& body) {
    const auto size = body.size();
    return size ? static_cast<gint64>(*size) : -1;
}

}  // namespace

void finish_with(WebKitURISchemeRequest* request, WebResponse response) {
    if (auto* stream = std::get_if<std::shared_ptr<BodyStream>>(&response.body);
        stream && *stream) {
        GInputStream* input = new_body_input_stream(*stream);
        finish_with_input(request, response, input, length_of(**stream));
        g_object_unref(input);
        return;
    }
    std::string* body = std::get_if<std::string>(&response.body);
    // The stream reads the body where it lies; the bytes object owns it.
    auto* owned = body ? new std::string(std::move(*body)) : new std::string();
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        owned);
    GInputStream* input = new_piece_stream(bytes);
    finish_with_input(request, response, input, static_cast<gint64>(g_bytes_get_size(bytes)));
    g_object_unref(input);
    g_bytes_unref(bytes);
}

}  // namespace ombrelune::platform::gtk
