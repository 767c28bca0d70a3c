#include "platform/gtk/site_answer.h"

#include <string>
#include <utility>

#include "base/url.h"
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

Result<WebResponse> fetch_site_answer(HttpClient& client, std::string address,
                                      std::string_view site_origin, std::stop_token stop) {
    if (client.options().follow_redirects)
        return fail("the site's client must leave redirects to the caller");
    constexpr int kMostRedirects = 5;
    for (int redirects = 0;; ++redirects) {
        auto fetched = client.get_to_string(address, kLargestFetchedFile, {}, stop);
        const bool redirect = fetched && fetched->head.status >= 300 &&
                              fetched->head.status <= 399 && fetched->head.header("location");
        if (!redirect)
            return site_answer(std::move(fetched), site_origin);
        auto next = parse_url(*fetched->head.header("location"), address);
        if (!next || next->origin() != site_origin)
            return fail("the site redirected " + address + " to another origin");
        if (redirects == kMostRedirects)
            return fail("the site redirected " + address + " too many times");
        address = next->href();
    }
}

}  // namespace ombrelune::platform::gtk
