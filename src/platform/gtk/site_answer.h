#pragma once

// The answer the GTK port passes on to the web view for a files-scheme request that it fetched
// from the game site instead (files_requests.h says when). No GTK here, so that it is tested on
// its own.

#include <stop_token>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/result.h"
#include "platform/platform.h"

namespace ombrelune::platform::gtk {

// The largest answer the port fetches from the site in place of a stored file; no file of a
// valid manifest comes near it.
inline constexpr std::size_t kLargestFetchedFile = std::size_t{1} << 28;

// What the web view gets for the site's answer `fetched`: the site's status, reason and body
// with those of its headers that describe the body (Content-Type, Cache-Control,
// Content-Language, Last-Modified), the body's length, and "Access-Control-Allow-Origin:
// `site_origin`", which lets the page's module scripts and fetches read it under the files
// scheme. A status from 400 to 599 is passed on the same way, without a body. Any other failure
// gives the client's text. Any thread.
Result<WebResponse> site_answer(HttpResult<HttpTextResponse> fetched, std::string_view site_origin);

// Fetches `address` from the game site with `client`, which must not follow redirects itself
// (HttpClientOptions::follow_redirects false), and gives site_answer's answer. A redirect is
// followed, up to five, only to an address of `site_origin`; one that leads anywhere else fails
// the request with a text that says so, as the page would read that origin's answer under
// the site's CORS header. Any thread.
Result<WebResponse> fetch_site_answer(HttpClient& client, std::string address,
                                      std::string_view site_origin, std::stop_token stop);

}  // namespace ombrelune::platform::gtk
