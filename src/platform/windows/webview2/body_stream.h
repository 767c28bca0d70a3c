#pragma once

// A streamed response body as the IStream the SDK reads a response's content from: read from the
// shell's stream as the SDK asks for it, never held whole in memory. The SDK reads content on a
// thread of its own, so the stream marshals by the free-threaded marshaler (and says it is
// agile): any thread calls it directly, and calls are taken one at a time.

#include <memory>

#include "platform/platform.h"
#include "platform/windows/webview2/com.h"

namespace ombrelune::platform::windows::webview2 {

// A stream over `body` (whose check, when nobody ran it, runs at the first read). Reads give its
// bytes in order; when reading `body` fails, the bytes before the failure are given first and
// the next read fails with STG_E_READFAULT. It seeks to where it stands (the SDK asks where that
// is with a seek of 0 from the current position) and back to its start, which the SDK does
// before it reads, when `body` can start again (BodyStream::rewind); nowhere else. It tells its
// size when `body` knows it. Any thread.
ComPtr<IStream> new_body_stream(std::shared_ptr<BodyStream> body);

}  // namespace ombrelune::platform::windows::webview2
