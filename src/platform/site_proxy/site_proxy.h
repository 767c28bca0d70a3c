#pragma once

// The loopback proxy through which a web view reaches the network, so that the program answers
// the web view's requests to the game site itself at the site's own origin, as if the site had
// sent the answers. The web view's https connections arrive as CONNECT requests:
//   - to an intercepted origin (the game site): the proxy ends TLS itself with a certificate made
//     for that host alone (the web view is told to accept it for that host only), reads each
//     request, offers it to `answer_locally` (the local file server) and sends what that declines
//     on to the site exactly as the web view wrote it, handing the site's answer back byte for
//     byte, redirects included, with the certificate of the site checked by the forwarder;
//   - to any other host: a plain tunnel to that host and port; the bytes are never read.
// Only the program that started it may use it: every CONNECT must carry the per-run credential
// (Basic proxy authentication, which the web view answers itself when asked), and it listens on
// 127.0.0.1 alone. Nothing but CONNECT is accepted, so that it serves no plain http request for
// anyone. No GTK here: it builds and is tested without a display.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "http/http_client.h"
#include "http/http_forward.h"
#include "platform/platform.h"
#include "tls/tls_server.h"

namespace ombrelune::platform::posix {

struct SiteProxyOptions {
    // Answers a request of an intercepted origin from the program, or nothing to send it on.
    // Called on the proxy's threads, several at once; may wait for its answer, but should give
    // up once `stop` is requested (the proxy is closing).
    std::function<std::optional<WebResponse>(const WebRequest& request, std::stop_token stop)>
        answer_locally;
    // How requests are sent on to the site: trust (an extra CA file for demo and test sites)
    // and timeouts.
    HttpClientOptions forwarding;
};

class SiteProxy {
  public:
    // Listens on 127.0.0.1 on a port the system picks, with a fresh credential.
    static Result<std::unique_ptr<SiteProxy>> start(SiteProxyOptions options);
    // Stops listening, ends every connection and waits for their threads.
    ~SiteProxy();
    SiteProxy(const SiteProxy&) = delete;
    SiteProxy& operator=(const SiteProxy&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>", the address to give the web view.
    std::string address() const;
    // The credential to answer the proxy's authentication with. Any thread.
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }

    // From now on CONNECT requests for the origin "https://host[:port]" end here with
    // `identity` (made for that host). Any thread.
    Result<void> intercept(std::string_view origin, std::shared_ptr<const TlsIdentity> identity);

  private:
    struct Connection;
    struct Site {
        std::string origin;
        std::shared_ptr<const TlsIdentity> identity;
    };

    SiteProxy(SiteProxyOptions options, int listener, std::uint16_t port, std::string user,
              std::string password);
    void accept_loop(std::stop_token stop);
    void serve(Connection& connection, std::stop_token stop);
    std::optional<Site> site_for(std::string_view authority);
    void serve_site(Connection& connection, const Site& site, std::stop_token stop);
    void tunnel(Connection& connection, std::string_view authority, std::stop_token stop);
    // Passes a request that leaves HTTP (a WebSocket's upgrade) on to the site and relays the
    // bytes both ways until either side closes.
    void pass_upgrade(Connection& connection, TlsServerSession& tls, const Site& site,
                      std::string request, std::stop_token stop);
    void set_upstream(Connection& connection, int fd);
    void reap_finished();

    const SiteProxyOptions m_options;
    const int m_listener;
    int m_wake[2] = {-1, -1};  // written to wake the accept loop when closing
    const std::uint16_t m_port;
    const std::string m_user;
    const std::string m_password;
    const std::string m_expected_authorization;  // "Basic " + base64(user:password)
    HttpForwarder m_forwarder;

    std::mutex m_mutex;                                // guards m_sites and m_connections
    std::map<std::string, Site, std::less<>> m_sites;  // by CONNECT authority "host:port"
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::stop_source m_stop;
    std::jthread m_accepting;  // last: started once everything above exists
};

}  // namespace ombrelune::platform::posix
