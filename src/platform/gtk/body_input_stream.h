#pragma once

// A streamed response body (a large stored file) handed to WebKit without holding up the main
// thread: the body is read on GIO's worker threads a large piece at a time, and WebKit's reads,
// on the main thread, take it from memory in pieces that fit inside one message to the web
// process (piece_stream.h).

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace ombrelune::platform::gtk {

// How much of the body one trip to a worker thread reads.
inline constexpr gsize kBodyFillSize = 1024 * 1024;

// A new stream over `body`; the caller owns the returned reference. Blocking reads read the body
// on the calling thread; asynchronous reads complete at once from what was read ahead, and go to
// a worker thread of GIO's only to read the next piece. Every read gives at most
// kInlinePieceSize bytes; a failed read of the body fails the stream's read with its text.
GInputStream* new_body_input_stream(std::shared_ptr<BodyStream> body);

}  // namespace ombrelune::platform::gtk
