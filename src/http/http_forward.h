#pragma once

// Passes requests on to a site as another client sent them, over libcurl (only
// http_forward.cpp sees it): the method, headers and body unchanged, the answer's status line,
// headers and body bytes handed back as they arrived (no redirect followed, no transfer or
// content coding undone), with the certificate checked as HttpClient checks it. The GTK port's
// loopback proxy sends the web view's game-site requests on with it.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/http_client.h"

namespace ombrelune {

struct ForwardedRequest {
    std::string method;
    std::string url;  // absolute https address
    // As the client sent them, Host included; the caller leaves out what belonged to its own
    // hop (Proxy-Authorization, Connection and the like).
    std::vector<HttpHeader> headers;
    std::string body;
};

// What came back: written to on_head as the raw head ("HTTP/1.1 200 OK\r\n...\r\n\r\n" of the
// final answer, interim 1xx answers left out), then to on_body piece by piece. A callback that
// returns false stops the transfer.
struct ForwardSink {
    std::function<bool(std::string_view head)> on_head;
    std::function<bool(std::string_view bytes)> on_body;
};

// A connection to a site that has left HTTP (a WebSocket after its upgrade), its TLS checked as
// forward() checks it: bytes both ways, as they come. One thread at a time.
class HttpTunnel {
  public:
    ~HttpTunnel();
    HttpTunnel(const HttpTunnel&) = delete;
    HttpTunnel& operator=(const HttpTunnel&) = delete;

    Result<void> send(std::string_view bytes);
    // What has arrived: some bytes, "" when nothing is waiting now, nothing once the site has
    // closed the connection (or it failed).
    std::optional<std::string> receive();
    // The socket underneath, to wait on for bytes to receive.
    int socket() const { return m_socket; }

  private:
    friend class HttpForwarder;
    HttpTunnel(void* easy, int socket) : m_easy(easy), m_socket(socket) {}
    void* m_easy;
    int m_socket;
};

class HttpForwarder {
  public:
    // Uses the options' trust (system store, extra CA file), user agent unused (the client's
    // own header goes on), connect and idle timeouts; redirects are never followed.
    explicit HttpForwarder(HttpClientOptions options);
    ~HttpForwarder();
    HttpForwarder(const HttpForwarder&) = delete;
    HttpForwarder& operator=(const HttpForwarder&) = delete;

    // Sends `request` and streams the answer to `sink`. A failure before the head arrived
    // (connection, certificate) has kind Connection or Timeout; after it, after_head is set.
    // Any thread; concurrent calls use connections of their own.
    HttpResult<void> forward(const ForwardedRequest& request, const ForwardSink& sink,
                             std::stop_token stop);

    // Connects to the site of `url` (https) for bytes of the caller's own. Any thread.
    HttpResult<std::unique_ptr<HttpTunnel>> open_tunnel(const std::string& url);

  private:
    struct Handle;
    std::unique_ptr<Handle> take_handle();
    void give_back(std::unique_ptr<Handle> handle);

    const HttpClientOptions m_options;
    std::mutex m_mutex;  // guards m_idle
    std::vector<std::unique_ptr<Handle>> m_idle;
};

}  // namespace ombrelune
