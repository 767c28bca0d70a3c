#pragma once

// Fetching an offered installer whole into memory; nothing reaches the disk before its
// signature has been checked.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/http_client.h"

namespace ombrelune::update {

// The standard reason phrase of an HTTP status code ("Not Found"); empty for unknown codes.
std::string_view http_reason_phrase(int status);

// "Download request failed with status: 404 Not Found". The standard phrase is used, so that
// the text is the same over HTTP/2 (which sends none) and whatever a server writes; for codes
// without one, the phrase the server sent.
std::string download_status_text(int status, std::string_view received_reason);

// GETs `url` with "Accept: application/octet-stream" and returns the body. Fails with
// download_status_text for a final status outside 200..299, with the client's description of
// a network failure, and when the body (or its announced Content-Length) exceeds `max_size`.
// Blocks; any thread.
Result<std::string> download_installer(HttpClient& client, const std::string& url,
                                       std::size_t max_size);

}  // namespace ombrelune::update
