/*
 * Converts a fetch result from the site into the response handed to the web view, building the
 * header text line by line. The allowed origin is present in both successful and error-status
 * answers.
 */
#include "platform/gtk/site_answer.h"

#include <string>
#include <utility>

#include "platform/gtk/header_text.h"

namespace ombrelune::platform::gtk {

Result<WebResponse> site_answer(HttpResult<HttpTextResponse> fetched,
                                std::string_view site_origin) {
    // No line break at the end: this field either stands alone or comes last in the header text.
    const std::string allow_origin = "Access-Control-Allow-Origin: " + std::string(site_origin);
    if (!fetched) {
        if (fetched.error().kind == HttpErrorKind::Status)
            return WebResponse{fetched.error().status, fetched.error().reason, allow_origin,
                               std::string()};
        return fail(fetched.error().message);
    }
    std::string headers;
    for (const HttpHeader& header : fetched->head.headers) {
        for (std::string_view passed :
             {"Content-Type", "Cache-Control", "Content-Language", "Last-Modified"}) {
            if (same_header_name(header.name, passed))
                headers += header.name + ": " + header.value + "\r\n";
        }
    }
    // The size must be read before the body is moved below; a body of 5 bytes gives
    // "Content-Length: 5".
    headers += "Content-Length: " + std::to_string(fetched->body.size()) + "\r\n" + allow_origin;
    return WebResponse{fetched->head.status, std::move(fetched->head.reason), std::move(headers),
                       std::move(fetched->body)};
}

}  // namespace ombrelune::platform::gtk
