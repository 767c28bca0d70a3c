#pragma once

// HTTP/1.1 request heads as the loopback proxy reads them from the web view: the request line
// and the header fields, taken apart. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"

namespace ombrelune::platform::posix {

// The longest head the proxy reads; a longer one is refused.
inline constexpr std::size_t kLargestHead = 64 * 1024;

struct RequestHead {
    std::string method;
    std::string target;   // as written: "/path?query", "https://host/path" or "host:port"
    std::string version;  // "HTTP/1.1"
    std::vector<HttpHeader> headers;

    // The first field of that name (ASCII case ignored), or nothing.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Where a head ends in `bytes`: the offset just past its blank line, or nothing while the blank
// line has not arrived.
std::optional<std::size_t> head_end(std::string_view bytes);

// Takes a head apart (`text` up to and including its blank line). Nothing for a head that is not
// HTTP/1.x: no three-part request line, a field without ":", a name that is no token, or a line
// folded onto the one before.
std::optional<RequestHead> parse_request_head(std::string_view text);

// The path and query of a request target: an origin-form target as it is, the path of an
// absolute-form one ("/" when it has none). Nothing for any other form.
std::optional<std::string> target_path(std::string_view target);

// Whether two header names are the same, ASCII case ignored.
bool same_header_name(std::string_view a, std::string_view b);

// Whether a header belongs to the hop between the web view and the proxy rather than to the
// request (Proxy-Authorization, Proxy-Connection, Connection, Keep-Alive, TE, Upgrade handled
// apart): those are not passed on.
bool is_hop_header(std::string_view name);

}  // namespace ombrelune::platform::posix
