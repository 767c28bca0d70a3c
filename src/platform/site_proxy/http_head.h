#pragma once

// HTTP/1.1 requests as the loopback proxy reads them from the web view: the request line and the
// header fields taken apart, and how the body that follows is framed. Pure functions and
// single-owner objects; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"

namespace ombrelune::platform::posix {

// The longest head the proxy reads; a longer one is refused. Also the most a chunked body's
// trailer fields may take.
inline constexpr std::size_t kLargestHead = 64 * 1024;
// The longest line giving a chunk's size (with its extensions).
inline constexpr std::size_t kLargestChunkLine = 4 * 1024;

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

// How a request's body is framed by its head: a length (0 when it names none) or chunks; or
// refused, with the status and reason to answer: a length that is no number, two different
// lengths, chunks and a length together (a request read two ways by two servers could smuggle
// another one in), chunks in HTTP/1.0 (400), or a transfer coding other than chunked alone (501).
struct BodyFraming {
    enum class Kind { Length, Chunked, Refused };
    Kind kind = Kind::Length;
    std::size_t length = 0;  // Kind::Length
    int status = 0;          // Kind::Refused
    std::string_view reason;
};
BodyFraming body_framing(const RequestHead& head);

// Reads a chunked body as its bytes arrive: the chunks' data joined, in order; extensions and
// trailer fields are read and dropped. Lines must end with CR LF. One owner at a time.
class ChunkedBodyReader {
  public:
    enum class Progress {
        NeedMore,   // the body goes on past what has arrived
        Done,       // body() is whole
        Malformed,  // not chunked framing, or a line or the trailer longer than allowed
        TooLarge,   // the chunks would hold more than `largest_body` bytes
    };
    explicit ChunkedBodyReader(std::size_t largest_body) : m_largest(largest_body) {}

    // Takes what it can of the body from the front of `bytes`, leaving there what follows it.
    // Once it has said Done, Malformed or TooLarge it takes nothing more.
    Progress take(std::string& bytes);
    std::string& body() { return m_body; }

  private:
    enum class Part { SizeLine, Data, DataEnd, Trailer, Over };
    Progress take_size_line(std::string_view line);

    const std::size_t m_largest;
    Part m_part = Part::SizeLine;
    Progress m_end = Progress::NeedMore;  // how it ended, once m_part is Over
    std::size_t m_left = 0;               // bytes of the current chunk still to come
    std::size_t m_trailer = 0;            // bytes of trailer fields read
    std::string m_body;
};

// Whether two header names are the same, ASCII case ignored.
bool same_header_name(std::string_view a, std::string_view b);

// Whether a header belongs to the hop between the web view and the proxy rather than to the
// request (Proxy-Authorization, Proxy-Connection, Connection, Keep-Alive, TE, Trailer; Upgrade
// handled apart): those are not passed on. So are Transfer-Encoding and Expect: the proxy reads
// the body whole and passes it on with its length.
bool is_hop_header(std::string_view name);

}  // namespace ombrelune::platform::posix
