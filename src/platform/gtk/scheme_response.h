#pragma once

// Finishing a request of the carried pages' custom scheme.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "platform/platform.h"

namespace ombrelune::platform::gtk {

// Finishes `request` with `response`: its status, reason, the fields of its header text and its
// body. A stream is read on worker threads as WebKit asks for it (body_input_stream.h), its check
// first; a read that fails ends the load with its error. Main thread.
void finish_with(WebKitURISchemeRequest* request, WebResponse response);

}  // namespace ombrelune::platform::gtk
