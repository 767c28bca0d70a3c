#pragma once

// The answer the GTK port passes on to the web view for a files-scheme request that it fetched
// from the game site instead (files_requests.h says when). No GTK here, so that it is tested on
// its own.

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

}  // namespace ombrelune::platform::gtk
