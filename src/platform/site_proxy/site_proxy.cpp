#include "platform/site_proxy/site_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>

#include "base/base64.h"
#include "base/os_error.h"
#include "base/secure_random.h"
#include "platform/site_proxy/http_head.h"

namespace ombrelune::platform::posix {

namespace {

// The largest request body passed on (a game's saves and reports are far smaller).
constexpr std::size_t kLargestRequestBody = std::size_t{64} << 20;
constexpr std::size_t kPieceSize = 64 * 1024;

std::string plain_answer(int status, std::string_view reason, std::string_view extra_headers = {},
                         bool close = false) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    text += extra_headers;
    text += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(reason.size()) + "\r\n";
    if (close)
        text += "Connection: close\r\n";
    text += "\r\n";
    text += reason;
    return text;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error_text());
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

// "host:port" of a CONNECT target or an https origin, with the port always written (443 when
// the origin has none), the host lower-cased as the web view writes it.
std::optional<std::string> authority_of_origin(std::string_view origin) {
    constexpr std::string_view kHttps = "https://";
    if (!origin.starts_with(kHttps))
        return std::nullopt;
    std::string_view authority = origin.substr(kHttps.size());
    if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos)
        return std::nullopt;
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
        return std::string(authority) + ":443";
    return std::string(authority);
}

// The host and port of a CONNECT target "host:port" ("[v6]:port" for IPv6).
std::optional<std::pair<std::string, std::string>> split_authority(std::string_view authority) {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == authority.size())
        return std::nullopt;
    std::string_view host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
    return std::pair{std::string(host), std::string(port)};
}

Result<int> connect_to(std::string_view authority) {
    const auto parts = split_authority(authority);
    if (!parts)
        return fail("not a host and port: " + std::string(authority));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int code = getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found);
        code != 0)
        return fail(gai_strerror(code));
    std::string last_error = "no address";
    int fd = -1;
    for (addrinfo* address = found; address; address = address->ai_next) {
        fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0)
            break;
        last_error = last_os_error_text();
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0)
        return fail(last_error);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool has_token(std::optional<std::string_view> value, std::string_view token) {
    if (!value)
        return false;
    std::string lower(*value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(token) != std::string::npos;
}

// Why a request's body was not read: the answer to refuse it with, or status 0 when the web view
// went away before it had all arrived.
struct BodyRefusal {
    int status = 0;
    std::string_view reason;
};

// Reads the body of the request whose head is `head`, as its head frames it, from `pending` and
// what `read_more` appends to it; what follows the body stays in `pending`. A chunked body is
// joined into one, to be passed on with its length: the site then needs no support for chunks,
// and a body whose framing fails is refused before any of it has been passed on. A client that
// waits for leave to send its body is given it here.
tl::expected<std::string, BodyRefusal> read_body(const RequestHead& head, TlsServerSession& tls,
                                                 std::string& pending,
                                                 const std::function<bool()>& read_more) {
    const BodyFraming framing = body_framing(head);
    if (framing.kind == BodyFraming::Kind::Refused)
        return tl::unexpected(BodyRefusal{framing.status, framing.reason});
    if (framing.kind == BodyFraming::Kind::Length && framing.length > kLargestRequestBody)
        return tl::unexpected(BodyRefusal{413, "Content Too Large"});
    const bool has_body = framing.kind == BodyFraming::Kind::Chunked || framing.length > 0;
    if (has_body && has_token(head.header("Expect"), "100-continue") &&
        !tls.write("HTTP/1.1 100 Continue\r\n\r\n"))
        return tl::unexpected(BodyRefusal{});

    if (framing.kind == BodyFraming::Kind::Length) {
        while (pending.size() < framing.length)
            if (!read_more())
                return tl::unexpected(BodyRefusal{});
        std::string body = pending.substr(0, framing.length);
        pending.erase(0, framing.length);
        return body;
    }
    ChunkedBodyReader reader(kLargestRequestBody);
    for (;;) {
        switch (reader.take(pending)) {
            case ChunkedBodyReader::Progress::Done:
                return std::move(reader.body());
            case ChunkedBodyReader::Progress::Malformed:
                return tl::unexpected(BodyRefusal{400, "Bad Request"});
            case ChunkedBodyReader::Progress::TooLarge:
                return tl::unexpected(BodyRefusal{413, "Content Too Large"});
            case ChunkedBodyReader::Progress::NeedMore:
                if (!read_more())
                    return tl::unexpected(BodyRefusal{});
                break;
        }
    }
}

// Whether the answer whose head is `head`, to a request with `method`, ends where its head says
// (a length, chunks or no body at all) rather than when the site closes the connection.
bool framed_answer(std::string_view head, std::string_view method) {
    const auto status_text = head.substr(std::min<std::size_t>(9, head.size()), 3);
    if (method == "HEAD" || status_text == "204" || status_text == "304")
        return true;
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("\r\nconnection: close") != std::string::npos)
        return false;
    return lower.find("\r\ncontent-length:") != std::string::npos ||
           lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
}

bool header_text_has(std::string_view text, std::string_view name) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ("\r\n" + lower).find("\r\n" + std::string(name) + ":") != std::string::npos;
}

}  // namespace

struct SiteProxy::Connection {
    int fd = -1;
    int upstream = -1;  // a tunnel's other end; guarded by the proxy's mutex
    std::atomic<bool> done{false};
    std::jthread thread;
    ~Connection() {
        if (thread.joinable()) {
            thread.request_stop();
            thread.join();
        }
        if (fd >= 0)
            ::close(fd);
    }
};

SiteProxy::SiteProxy(SiteProxyOptions options, int listener, std::uint16_t port, std::string user,
                     std::string password)
    : m_options(std::move(options)),
      m_listener(listener),
      m_port(port),
      m_user(std::move(user)),
      m_password(std::move(password)),
      m_expected_authorization("Basic " + encode_base64(m_user + ":" + m_password)),
      m_forwarder(m_options.forwarding) {}

Result<std::unique_ptr<SiteProxy>> SiteProxy::start(SiteProxyOptions options) {
    auto user = secure_random_hex(8);
    auto password = secure_random_hex(24);
    if (!user || !password)
        return fail(user ? password.error() : user.error());
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return fail(last_os_error_text());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        auto error = fail(last_os_error_text());
        ::close(listener);
        return error;
    }
    std::unique_ptr<SiteProxy> proxy(new SiteProxy(std::move(options), listener,
                                                   ntohs(address.sin_port), std::move(*user),
                                                   std::move(*password)));
    if (::pipe2(proxy->m_wake, O_CLOEXEC) != 0)
        return fail(last_os_error_text());
    proxy->m_accepting =
        std::jthread([raw = proxy.get()](std::stop_token stop) { raw->accept_loop(stop); });
    return proxy;
}

SiteProxy::~SiteProxy() {
    m_stop.request_stop();
    if (m_accepting.joinable()) {
        m_accepting.request_stop();
        const char byte = 0;
        (void)!::write(m_wake[1], &byte, 1);
        m_accepting.join();
    }
    {
        std::lock_guard lock(m_mutex);
        for (const auto& connection : m_connections) {
            ::shutdown(connection->fd, SHUT_RDWR);
            if (connection->upstream >= 0)
                ::shutdown(connection->upstream, SHUT_RDWR);
        }
    }
    // Joined one by one outside the lock: a connection that sets its upstream takes it.
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    connections.clear();
    ::close(m_listener);
    for (int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

std::string SiteProxy::address() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

Result<void> SiteProxy::intercept(std::string_view origin,
                                  std::shared_ptr<const TlsIdentity> identity) {
    auto authority = authority_of_origin(origin);
    if (!authority || !identity)
        return fail("not an https origin: " + std::string(origin));
    std::lock_guard lock(m_mutex);
    m_sites[*authority] = Site{std::string(origin), std::move(identity)};
    return {};
}

std::optional<SiteProxy::Site> SiteProxy::site_for(std::string_view authority) {
    std::lock_guard lock(m_mutex);
    const auto found = m_sites.find(authority);
    if (found == m_sites.end())
        return std::nullopt;
    return found->second;
}

void SiteProxy::set_upstream(Connection& connection, int fd) {
    std::lock_guard lock(m_mutex);
    connection.upstream = fd;
    // Closing already: the tunnel must not start.
    if (m_stop.stop_requested() && fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void SiteProxy::reap_finished() {
    std::vector<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(m_mutex);
        auto first_done =
            std::stable_partition(m_connections.begin(), m_connections.end(),
                                  [](const auto& connection) { return !connection->done.load(); });
        std::move(first_done, m_connections.end(), std::back_inserter(finished));
        m_connections.erase(first_done, m_connections.end());
    }
}

void SiteProxy::accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> watched{pollfd{m_listener, POLLIN, 0}, pollfd{m_wake[0], POLLIN, 0}};
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
            return;
        if (watched[1].revents || stop.stop_requested())
            return;
        if (!(watched[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        reap_finished();
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection& raw = *connection;
        {
            std::lock_guard lock(m_mutex);
            m_connections.push_back(std::move(connection));
        }
        try {
            raw.thread = std::jthread([this, &raw, token = m_stop.get_token()] {
                serve(raw, token);
                // The web view learns at once that the connection is over; the descriptor
                // itself is closed once the thread is joined.
                ::shutdown(raw.fd, SHUT_RDWR);
                raw.done = true;
            });
        } catch (const std::system_error&) {
            ::shutdown(fd, SHUT_RDWR);
            raw.done = true;
        }
    }
}

void SiteProxy::serve(Connection& connection, std::stop_token stop) {
    std::string pending;
    std::array<char, 16 * 1024> buffer;
    while (!stop.stop_requested()) {
        std::optional<std::size_t> end;
        while (!(end = head_end(pending))) {
            if (pending.size() > kLargestHead)
                return;
            const ssize_t got = ::recv(connection.fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                return;
            pending.append(buffer.data(), static_cast<std::size_t>(got));
        }
        const auto head = parse_request_head(std::string_view(pending).substr(0, *end));
        pending.erase(0, *end);
        if (!head) {
            (void)write_all(connection.fd, plain_answer(400, "Bad Request", {}, true));
            return;
        }
        const auto authorization = head->header("Proxy-Authorization");
        if (!authorization || !constant_time_equal(*authorization, m_expected_authorization)) {
            if (!write_all(connection.fd,
                           plain_answer(407, "Proxy Authentication Required",
                                        "Proxy-Authenticate: Basic realm=\"Ombrelune\"\r\n")))
                return;
            continue;
        }
        if (head->method != "CONNECT") {
            (void)write_all(connection.fd, plain_answer(405, "Method Not Allowed", {}, true));
            return;
        }
        // Nothing may follow a CONNECT before its answer.
        if (!pending.empty())
            return;
        if (const auto site = site_for(head->target)) {
            if (write_all(connection.fd, "HTTP/1.1 200 Connection Established\r\n\r\n"))
                serve_site(connection, *site, stop);
        } else {
            tunnel(connection, head->target, stop);
        }
        return;
    }
}

void SiteProxy::tunnel(Connection& connection, std::string_view authority, std::stop_token stop) {
    auto upstream = connect_to(authority);
    if (!upstream) {
        (void)write_all(connection.fd, plain_answer(502, "Bad Gateway", {}, true));
        return;
    }
    set_upstream(connection, *upstream);
    if (write_all(connection.fd, "HTTP/1.1 200 Connection Established\r\n\r\n")) {
        std::array<char, kPieceSize> buffer;
        std::array<pollfd, 2> ends{pollfd{connection.fd, POLLIN, 0}, pollfd{*upstream, POLLIN, 0}};
        bool open = true;
        while (open && !stop.stop_requested()) {
            if (::poll(ends.data(), ends.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            for (std::size_t side = 0; side < 2 && open; ++side) {
                if (!ends[side].revents)
                    continue;
                const ssize_t got = ::recv(ends[side].fd, buffer.data(), buffer.size(), 0);
                open = got > 0 &&
                       write_all(ends[1 - side].fd,
                                 std::string_view(buffer.data(), static_cast<std::size_t>(got)))
                           .has_value();
            }
        }
    }
    set_upstream(connection, -1);
    ::close(*upstream);
}

void SiteProxy::pass_upgrade(Connection& connection, TlsServerSession& tls, const Site& site,
                             std::string request, std::stop_token stop) {
    auto tunnel = m_forwarder.open_tunnel(site.origin + "/");
    if (!tunnel || !(*tunnel)->send(request))
        return;
    HttpTunnel& upstream = **tunnel;
    std::array<char, kPieceSize> buffer;
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> ends{pollfd{connection.fd, POLLIN, 0},
                                   pollfd{upstream.socket(), POLLIN, 0}};
        if (!tls.has_buffered_bytes() && ::poll(ends.data(), ends.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (tls.has_buffered_bytes() || ends[0].revents) {
            auto got = tls.read(buffer);
            if (!got || *got == 0 || !upstream.send(std::string_view(buffer.data(), *got)))
                return;
        }
        if (ends[1].revents) {
            // Everything that has arrived, which may be more than the socket showed.
            for (;;) {
                auto bytes = upstream.receive();
                if (!bytes)
                    return;
                if (bytes->empty())
                    break;
                if (!tls.write(*bytes))
                    return;
            }
        }
    }
}

void SiteProxy::serve_site(Connection& connection, const Site& site, std::stop_token stop) {
    auto session = TlsServerSession::accept(*site.identity, connection.fd);
    if (!session)
        return;
    TlsServerSession& tls = **session;
    std::string pending;
    std::array<char, 16 * 1024> buffer;
    const std::function<bool()> read_more = [&]() -> bool {
        auto got = tls.read(buffer);
        if (!got || *got == 0)
            return false;
        pending.append(buffer.data(), *got);
        return true;
    };
    while (!stop.stop_requested()) {
        std::optional<std::size_t> end;
        while (!(end = head_end(pending))) {
            if (pending.size() > kLargestHead || !read_more())
                return;
        }
        auto head = parse_request_head(std::string_view(pending).substr(0, *end));
        pending.erase(0, *end);
        const auto path = head ? target_path(head->target) : std::nullopt;
        if (!head || !path) {
            (void)tls.write(plain_answer(400, "Bad Request", {}, true));
            return;
        }
        auto body = read_body(*head, tls, pending, read_more);
        if (!body) {
            if (body.error().status != 0)
                (void)tls.write(plain_answer(body.error().status, body.error().reason, {}, true));
            return;
        }
        // Whatever the request line or its Host field name, the request goes to this site: the
        // web view reached this session by asking for it.
        const std::string address = site.origin + *path;
        const bool client_keeps_open =
            head->version == "HTTP/1.1" && !has_token(head->header("Connection"), "close");

        if (head->header("Upgrade")) {
            std::string request = head->method + " " + *path + " " + head->version + "\r\n";
            for (const HttpHeader& header : head->headers)
                if (!same_header_name(header.name, "Proxy-Authorization") &&
                    !same_header_name(header.name, "Proxy-Connection"))
                    request += header.name + ": " + header.value + "\r\n";
            request += "\r\n" + *body + pending;
            pass_upgrade(connection, tls, site, std::move(request), stop);
            return;
        }

        std::optional<WebResponse> local;
        if (m_options.answer_locally)
            local = m_options.answer_locally(WebRequest{head->method, address}, stop);
        if (local) {
            if (auto* stream = std::get_if<std::shared_ptr<BodyStream>>(&local->body);
                stream && (!*stream || !(*stream)->check()))
                local.reset();  // the stored file failed its check: the site answers instead
        }
        if (local) {
            std::string text = "HTTP/1.1 " + std::to_string(local->status) + " " + local->reason +
                               "\r\n" + local->headers;
            if (!local->headers.empty())
                text += "\r\n";
            std::optional<std::uint64_t> size;
            if (const auto* bytes = std::get_if<std::string>(&local->body))
                size = bytes->size();
            else
                size = std::get<std::shared_ptr<BodyStream>>(local->body)->size();
            if (!header_text_has(local->headers, "content-length") && size)
                text += "Content-Length: " + std::to_string(*size) + "\r\n";
            const bool keep_open = client_keeps_open && size.has_value();
            if (!keep_open)
                text += "Connection: close\r\n";
            text += "\r\n";
            if (head->method == "HEAD") {
                if (!tls.write(text) || !keep_open)
                    return;
                continue;
            }
            if (const auto* bytes = std::get_if<std::string>(&local->body)) {
                text += *bytes;
                if (!tls.write(text))
                    return;
            } else {
                if (!tls.write(text))
                    return;
                BodyStream& stream = *std::get<std::shared_ptr<BodyStream>>(local->body);
                std::string piece(kPieceSize, '\0');
                for (;;) {
                    auto got = stream.read(std::as_writable_bytes(std::span(piece)));
                    if (!got)
                        return;  // the web view sees the body cut short
                    if (*got == 0)
                        break;
                    if (!tls.write(std::string_view(piece).substr(0, *got)))
                        return;
                }
            }
            if (!keep_open)
                return;
            continue;
        }

        ForwardedRequest forwarded{head->method, address, {}, std::move(*body)};
        for (HttpHeader& header : head->headers)
            if (!is_hop_header(header.name))
                forwarded.headers.push_back(std::move(header));
        bool written = false;
        bool framed = false;
        const ForwardSink sink{
            [&](std::string_view answer_head) {
                written = true;
                framed = framed_answer(answer_head, head->method);
                return tls.write(answer_head).has_value();
            },
            [&](std::string_view bytes) { return tls.write(bytes).has_value(); }};
        // A site that cannot be reached (or whose certificate fails) ends the session with no
        // answer at all: the web view then sees the network failure it would have seen
        // without the proxy, rather than an answer that passes for the site's.
        const auto outcome = m_forwarder.forward(forwarded, sink, stop);
        if (!outcome) {
            if (!stop.stop_requested())
                std::fprintf(stderr, "ombrelune: %s %s could not be passed on to the site: %s\n",
                             forwarded.method.c_str(), forwarded.url.c_str(),
                             outcome.error().message.c_str());
            return;
        }
        if (!written || !framed || !client_keeps_open)
            return;
    }
}

}  // namespace ombrelune::platform::posix
