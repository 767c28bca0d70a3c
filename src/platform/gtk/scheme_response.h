#pragma once

// Finishing a request of one of the port's custom schemes (the carried pages, the game files).

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "platform/platform.h"

namespace ombrelune::platform::gtk {

// Finishes `request` with `response`: its status, reason, the fields of its header text and its
// body. A stream is read on worker threads as WebKit asks for it (body_input_stream.h), its check
// first; a read that fails ends the load with its error. Main thread.
void finish_with(WebKitURISchemeRequest* request, WebResponse response);

// The same, but a stream's check runs first, on a worker, and the request is finished only once
// it has passed; when it fails, `on_refused` gets the request instead, on the main thread, to
// answer it otherwise. Bodies in memory are finished at once. Main thread.
void finish_checked(WebKitURISchemeRequest* request, WebResponse response,
                    std::function<void(WebKitURISchemeRequest* request)> on_refused);

// Finishes `request` with a load error carrying `message`. Main thread.
void finish_with_error(WebKitURISchemeRequest* request, const std::string& message);

}  // namespace ombrelune::platform::gtk
