#pragma once

// Finishing a request of one of the port's custom schemes (the carried pages, the game files).

#include <webkit2/webkit2.h>

#include <string>

#include "platform/platform.h"

namespace ombrelune::platform::gtk {

// Finishes `request` with `response`: its status, reason, the fields of its header text and its
// body (a stream is read whole first; a read that fails finishes the request with its error).
// Main thread.
void finish_with(WebKitURISchemeRequest* request, WebResponse response);

// Finishes `request` with a load error carrying `message`. Main thread.
void finish_with_error(WebKitURISchemeRequest* request, const std::string& message);

}  // namespace ombrelune::platform::gtk
