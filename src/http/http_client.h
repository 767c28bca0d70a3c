#pragma once

// HTTP(S) GET client (libcurl underneath; only http_client.cpp sees it).
//
// One HttpClient is meant to be shared: any number of threads may call get() and
// get_to_string() on it at once. It keeps a pool of transfer handles, each holding its own
// connection(s); a request takes an idle handle (or makes one), so sequential requests reuse a
// connection and six concurrent requests use six. Name-resolution results and TLS sessions are
// shared between the handles.
//
// A request goes through these steps, each with its own failure:
//   connect (resolve, TCP, TLS handshake and certificate check), bounded by connect_timeout
//     -> HttpErrorKind::Connection, or Timeout when connect_timeout runs out;
//   response head (status line and headers of the final response; redirects are followed)
//     -> status 400..599 becomes HttpErrorKind::Status and the body is not read;
//     otherwise on_head() sees the head before any body byte;
//   body, delivered to on_body() in the chunks the network gives
//     -> a connection lost mid-way is HttpErrorKind::Other with after_head set.
// From the moment the connection is up, idle_timeout bounds every stretch of time in which no
// byte arrives (waiting for the head and between body chunks) -> HttpErrorKind::Timeout. There
// is no limit on the whole transfer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace ombrelune {

enum class HttpErrorKind {
    // Name resolution, TCP connect, TLS handshake or certificate check failed.
    Connection,
    // connect_timeout ran out while connecting, or idle_timeout while waiting for bytes.
    Timeout,
    // The final response had a status from 400 to 599.
    Status,
    // The caller asked to stop: the request's stop token or abort flag.
    Aborted,
    // get_to_string(): the body was longer than its limit.
    TooLarge,
    // Everything else: connection lost mid-response, malformed response, too many redirects,
    // a bad URL or header, an unusable libcurl.
    Other,
};

// Name of the kind ("connection", "timeout", ...), for test output and diagnostics.
std::string_view to_string(HttpErrorKind kind);

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    // For Status: the status code and the reason phrase as received (empty over HTTP/2).
    int status = 0;
    std::string reason;
    // What went wrong, in English: libcurl's error text, or e.g. "status 404 Not Found".
    std::string message;
    // True when the failure came after the response head was delivered, i.e. while the body
    // was read (callers may treat a broken body differently from no response).
    bool after_head = false;
};

template <typename T>
using HttpResult = tl::expected<T, HttpError>;

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpResponseHead {
    int status = 0;
    std::string reason;
    // In the order received; names as sent by the server. Only the final response's headers
    // (no redirect or 1xx response leaks in).
    std::vector<HttpHeader> headers;

    // Value of the first header with this name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpRequest {
    std::string url;
    // Sent in addition to the client's own (User-Agent and what libcurl always sends). A name
    // that is not an HTTP token or a value with CR, LF or NUL fails the request (Other).
    std::vector<HttpHeader> headers;
    // Called once with the final response head, before any body byte, unless the status is
    // 400..599. Returning false stops the transfer; get() then succeeds with stopped == true.
    std::function<bool(const HttpResponseHead&)> on_head;
    // Called with each piece of the body in arrival order (never empty). Returning false stops
    // the transfer; get() then succeeds with stopped == true. A callback may take its time
    // (e.g. a rate limiter's sleep); idle time is counted from its return. Must not throw.
    std::function<bool(std::string_view chunk)> on_body;
    // Either of these, when set, ends the transfer with HttpErrorKind::Aborted. The stop token
    // wakes the transfer at once; the flag is looked at least every 100 ms (and before each
    // callback), so a stalled transfer also ends promptly. Checked before connecting, too.
    std::stop_token stop;
    const std::atomic<bool>* abort_flag = nullptr;
};

struct HttpResponse {
    HttpResponseHead head;
    // Body bytes handed to on_body (or kept by get_to_string).
    std::uint64_t body_size = 0;
    // True when on_head or on_body returned false; the rest of the body was not read.
    bool stopped = false;
    // Number of new connections this request opened (0 when an existing one was reused).
    long new_connections = 0;
};

struct HttpTextResponse {
    HttpResponseHead head;
    std::string body;
};

struct HttpClientOptions {
    // Sent as User-Agent with every request; empty sends none.
    std::string user_agent{};
    // Resolve + TCP + TLS handshake.
    std::chrono::milliseconds connect_timeout{15000};
    // Longest stretch without a received byte once connected; zero disables it.
    std::chrono::milliseconds idle_timeout{30000};
    // A PEM file of certificates to trust in addition to the system's store. Tests and the
    // headless driver use it for their own CA; the desktop program never sets it.
    std::optional<std::filesystem::path> extra_ca_file{};
    // Follow up to five redirects, to https only.
    bool follow_redirects = true;
};

class HttpClient {
  public:
    // Cannot fail: if libcurl cannot be set up, every request fails with HttpErrorKind::Other.
    explicit HttpClient(HttpClientOptions options);
    // Must not run while a request of this client is in progress.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Performs a GET and streams the body to request.on_body. Blocks the calling thread until
    // the transfer ends. Any thread; concurrent calls are fine.
    HttpResult<HttpResponse> get(const HttpRequest& request);

    // A GET whose whole body is returned. A body longer than `max_size` bytes ends the transfer
    // with HttpErrorKind::TooLarge (after_head set). Any thread.
    HttpResult<HttpTextResponse> get_to_string(const std::string& url, std::size_t max_size,
                                               std::vector<HttpHeader> headers = {},
                                               std::stop_token stop = {});

    const HttpClientOptions& options() const { return m_options; }

  private:
    struct Shared;
    struct Transfer;

    std::unique_ptr<Transfer> acquire();
    void release(std::unique_ptr<Transfer> transfer);

    HttpClientOptions m_options;
    std::unique_ptr<Shared> m_shared;
};

}  // namespace ombrelune
