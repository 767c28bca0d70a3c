// The loopback proxy of the desktop port, driven by libcurl as the web view's stand-in (a client
// that speaks to its proxy with CONNECT and checks the certificate it is shown), against real
// HTTPS servers on loopback.

#include "platform/site_proxy/site_proxy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "fixtures/https_server.h"
#include "platform/site_proxy/http_head.h"

namespace ombrelune::platform::posix {
namespace {

// A body stream over a text, whose check passes or fails as told.
class TextStream final : public BodyStream {
  public:
    TextStream(std::string text, bool sound) : m_text(std::move(text)), m_sound(sound) {}
    std::optional<std::uint64_t> size() const override { return m_text.size(); }
    Result<void> check() override {
        if (!m_sound)
            return fail("damaged");
        return {};
    }
    Result<std::size_t> read(std::span<std::byte> buffer) override {
        const std::size_t count = std::min(buffer.size(), m_text.size() - m_offset);
        std::memcpy(buffer.data(), m_text.data() + m_offset, count);
        m_offset += count;
        return count;
    }

  private:
    std::string m_text;
    bool m_sound;
    std::size_t m_offset = 0;
};

// What the program would answer from disk: paths of the site with their bodies; every request
// it is asked about is noted.
struct LocalFiles {
    std::mutex mutex;
    std::map<std::string, WebResponse> answers;  // by path
    std::vector<WebRequest> asked;

    std::optional<WebResponse> answer(const WebRequest& request, std::string_view origin) {
        std::lock_guard lock(mutex);
        asked.push_back(request);
        if (request.method != "GET" || !request.address.starts_with(origin))
            return std::nullopt;
        const auto found = answers.find(request.address.substr(origin.size()));
        if (found == answers.end())
            return std::nullopt;
        return found->second;
    }
};

struct Exchange {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string head;
    std::string body;
};

struct ClientOptions {
    std::string method = "GET";
    std::string body;
    std::vector<std::string> headers;
    std::string request_target;             // empty: the URL's own
    std::optional<std::string> credential;  // "user:password"; nothing sends none
    std::string trusted_pem;                // the certificate the client accepts
    std::filesystem::path trusted_file;     // or a CA file
};

size_t collect(char* data, size_t size, size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

// One request through the proxy, as the web view makes it: CONNECT, then TLS, then HTTP/1.1.
Exchange through(const SiteProxy& proxy, const std::string& url, const ClientOptions& options) {
    Exchange exchange;
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const std::string& header : options.headers)
        headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.address().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (options.credential) {
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, options.credential->c_str());
    }
    curl_blob blob{const_cast<char*>(options.trusted_pem.data()), options.trusted_pem.size(),
                   CURL_BLOB_COPY};
    if (!options.trusted_pem.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    else
        curl_easy_setopt(easy, CURLOPT_CAINFO, options.trusted_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    if (options.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, options.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body.size()));
    } else if (options.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    }
    if (!options.request_target.empty())
        curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, options.request_target.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange.head);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange.body);
    exchange.code = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &exchange.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return exchange;
}

// A raw exchange with the proxy itself: `request` sent as it is, the first answer's status.
int proxy_status(const SiteProxy& proxy, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(proxy.port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char answer[256] = {};
    const ssize_t got = ::recv(fd, answer, sizeof answer - 1, 0);
    ::close(fd);
    if (got < 12)
        return 0;
    return std::atoi(answer + 9);
}

class SiteProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto identity = TlsIdentity::make_for_host("127.0.0.1");
        ASSERT_TRUE(identity) << identity.error().message();
        m_identity = *identity;
        start_proxy(m_site.ca_file());
    }

    void start_proxy(std::optional<std::filesystem::path> site_ca,
                     std::optional<std::string> origin = std::nullopt) {
        m_proxy.reset();
        SiteProxyOptions options;
        options.answer_locally = [this](const WebRequest& request, std::stop_token) {
            return m_files.answer(request, m_site.origin());
        };
        options.forwarding.extra_ca_file = std::move(site_ca);
        auto proxy = SiteProxy::start(std::move(options));
        ASSERT_TRUE(proxy) << proxy.error().message();
        m_proxy = std::move(*proxy);
        ASSERT_TRUE(m_proxy->intercept(origin.value_or(m_site.origin()), m_identity));
    }

    ClientOptions web_view() const {
        ClientOptions options;
        options.credential = m_proxy->user() + ":" + m_proxy->password();
        options.trusted_pem = m_identity->certificate_pem();
        return options;
    }

    fixtures::HttpsServer m_site;
    LocalFiles m_files;
    std::shared_ptr<const TlsIdentity> m_identity;
    std::unique_ptr<SiteProxy> m_proxy;
};

TEST_F(SiteProxyTest, AnswersFromTheProgramAtTheSitesOwnOriginWhatItCanAndPassesTheRestOn) {
    m_files.answers["/img/a.png"] =
        WebResponse{200, "OK", "Content-Type: image/png\r\nContent-Length: 4", std::string("PNG!")};
    m_files.answers["/big.bin"] =
        WebResponse{200, "OK", "Content-Type: application/octet-stream",
                    std::make_shared<TextStream>(std::string(200'000, 'x'), true)};
    m_files.answers["/damaged.bin"] =
        WebResponse{200, "OK", "Content-Type: application/octet-stream",
                    std::make_shared<TextStream>("bad", false)};
    m_site.set_fallback({.body = "from the site"});

    struct Case {
        std::string path;
        std::string body;
        bool from_site;
    } cases[] = {
        {"/img/a.png", "PNG!", false},
        {"/big.bin", std::string(200'000, 'x'), false},
        {"/damaged.bin", "from the site", true},  // its check failed: the site answers
        {"/not/installed.js", "from the site", true},
    };
    for (const Case& c : cases) {
        m_site.clear_requests();
        const Exchange exchange = through(*m_proxy, m_site.url(c.path), web_view());
        ASSERT_EQ(exchange.code, CURLE_OK) << c.path << ": " << curl_easy_strerror(exchange.code);
        EXPECT_EQ(exchange.status, 200) << c.path;
        EXPECT_EQ(exchange.body, c.body) << c.path;
        EXPECT_EQ(m_site.requests_for(c.path).size(), c.from_site ? 1u : 0u) << c.path;
    }
    std::lock_guard lock(m_files.mutex);
    ASSERT_FALSE(m_files.asked.empty());
    EXPECT_EQ(m_files.asked.front().address, m_site.url("/img/a.png"));
}

TEST_F(SiteProxyTest, PassesRequestsOnAsTheWebViewSentThemAndAnswersBackUnchanged) {
    m_site.reply("/api/save", {.status = 201,
                               .headers = {{"Set-Cookie", "session=42; Secure"}, {"X-Site", "yes"}},
                               .body = "saved"});
    ClientOptions options = web_view();
    options.method = "POST";
    options.body = std::string("{\"score\":7}\0tail", 16);
    options.headers = {"Cookie: player=ana", "Content-Type: application/json",
                       "X-Requested-With: game"};
    const Exchange exchange = through(*m_proxy, m_site.url("/api/save?slot=2"), options);
    ASSERT_EQ(exchange.code, CURLE_OK) << curl_easy_strerror(exchange.code);
    EXPECT_EQ(exchange.status, 201);
    EXPECT_EQ(exchange.body, "saved");
    EXPECT_NE(exchange.head.find("Set-Cookie: session=42; Secure\r\n"), std::string::npos);
    EXPECT_NE(exchange.head.find("X-Site: yes\r\n"), std::string::npos);

    const auto seen = m_site.requests_for("/api/save");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/save?slot=2");
    EXPECT_EQ(seen[0].body, options.body);
    EXPECT_EQ(seen[0].header("Cookie"), "player=ana");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("X-Requested-With"), "game");
    EXPECT_FALSE(seen[0].header("Proxy-Authorization"));
    EXPECT_FALSE(seen[0].header("User-Agent")) << "nothing the web view did not send";
}

// A redirect of the site reaches the web view as a redirect: the proxy never follows one, so no
// other origin's body is handed to the page under the site's origin.
TEST_F(SiteProxyTest, ARedirectToAnotherOriginComesBackAsItIsAndIsNotFollowed) {
    // The other origin is the same server under another name, so that the forwarder would
    // trust it and could have fetched it.
    const std::string elsewhere = "https://localhost:" + std::to_string(m_site.port());
    m_site.reply("/secret.js", {.body = "another origin's secret"});
    m_site.reply("/moved.js", {.status = 302, .headers = {{"Location", elsewhere + "/secret.js"}}});
    const Exchange exchange = through(*m_proxy, m_site.url("/moved.js"), web_view());
    ASSERT_EQ(exchange.code, CURLE_OK);
    EXPECT_EQ(exchange.status, 302);
    EXPECT_NE(exchange.head.find("Location: " + elsewhere + "/secret.js"), std::string::npos);
    EXPECT_EQ(exchange.body.find("secret"), std::string::npos);
    EXPECT_TRUE(m_site.requests_for("/secret.js").empty());
}

// Inside the site's session every request goes to the site, whatever its request line or Host
// field names: a page cannot steer the forwarder to a host of its choosing.
TEST_F(SiteProxyTest, RequestsInTheSitesSessionGoToTheSiteWhateverTheyName) {
    fixtures::HttpsServer elsewhere;
    m_site.set_fallback({.body = "site"});
    struct Case {
        const char* what;
        std::string target;
        std::vector<std::string> headers;
    } cases[] = {
        {"an absolute target", elsewhere.url("/secret"), {}},
        {"another Host", "/secret", {"Host: 127.0.0.1:" + std::to_string(elsewhere.port())}},
    };
    for (const Case& c : cases) {
        ClientOptions options = web_view();
        options.request_target = c.target;
        options.headers = c.headers;
        const Exchange exchange = through(*m_proxy, m_site.url("/secret"), options);
        ASSERT_EQ(exchange.code, CURLE_OK) << c.what;
        EXPECT_EQ(exchange.body, "site") << c.what;
    }
    EXPECT_EQ(m_site.requests_for("/secret").size(), 2u);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(SiteProxyTest, OtherHostsAreTunnelledUntouchedWithTheirOwnCertificate) {
    fixtures::HttpsServer elsewhere;
    elsewhere.set_fallback({.body = "elsewhere"});
    ClientOptions options = web_view();
    // The proxy's certificate does not pass for another host...
    const Exchange refused = through(*m_proxy, elsewhere.url("/x"), options);
    EXPECT_NE(refused.code, CURLE_OK);
    // ... the host's own does, since the bytes are that host's.
    options.trusted_pem.clear();
    options.trusted_file = elsewhere.ca_file();
    const Exchange exchange = through(*m_proxy, elsewhere.url("/x"), options);
    ASSERT_EQ(exchange.code, CURLE_OK) << curl_easy_strerror(exchange.code);
    EXPECT_EQ(exchange.body, "elsewhere");
    std::lock_guard lock(m_files.mutex);
    for (const WebRequest& asked : m_files.asked)
        EXPECT_FALSE(asked.address.starts_with(elsewhere.origin()));
}

// The forwarder checks the site's certificate as the web view would have: a site whose
// certificate no trusted authority signed gets nothing, and the web view no answer, as if the
// site could not be reached.
TEST_F(SiteProxyTest, TheSitesCertificateIsCheckedWhenPassingRequestsOn) {
    start_proxy(std::nullopt);
    m_site.set_fallback({.body = "site"});
    const Exchange exchange = through(*m_proxy, m_site.url("/api"), web_view());
    EXPECT_EQ(exchange.code, CURLE_GOT_NOTHING);
    EXPECT_TRUE(m_site.requests().empty());
}

// A site that speaks TLS and, after an upgrade answer, echoes what it gets: a WebSocket server
// as far as the proxy can tell. Its certificate is a TlsIdentity of its own, written out as the
// forwarder's CA file.
class EchoSite {
  public:
    EchoSite() {
        m_identity = TlsIdentity::make_for_host("127.0.0.1").value();
        m_ca_file = std::filesystem::temp_directory_path() /
                    ("echo-site-" + std::to_string(::getpid()) + ".pem");
        std::ofstream(m_ca_file) << m_identity->certificate_pem();
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 4);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve_one(); });
    }
    ~EchoSite() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
        std::filesystem::remove(m_ca_file);
    }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    const std::filesystem::path& ca_file() const { return m_ca_file; }
    std::string head() {
        std::lock_guard lock(m_mutex);
        return m_head;
    }

  private:
    void serve_one() {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        if (auto session = TlsServerSession::accept(*m_identity, fd)) {
            std::string received;
            char buffer[4096];
            while (received.find("\r\n\r\n") == std::string::npos) {
                auto got = (*session)->read(buffer);
                if (!got || *got == 0)
                    break;
                received.append(buffer, *got);
            }
            {
                std::lock_guard lock(m_mutex);
                m_head = received.substr(0, received.find("\r\n\r\n") + 4);
            }
            (void)(*session)->write(
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\n\r\n");
            for (;;) {
                auto got = (*session)->read(buffer);
                if (!got || *got == 0 || !(*session)->write("echo:" + std::string(buffer, *got)))
                    break;
            }
        }
        ::close(fd);
    }

    std::shared_ptr<const TlsIdentity> m_identity;
    std::filesystem::path m_ca_file;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    std::string m_head;
    std::thread m_thread;
};

// What a raw client connection receives until `expected` has arrived or the peer is gone.
std::string receive_until(CURL* easy, std::string_view expected) {
    std::string received;
    for (int round = 0; round < 20000 && received.find(expected) == std::string::npos; ++round) {
        char buffer[4096];
        size_t got = 0;
        const CURLcode code = curl_easy_recv(easy, buffer, sizeof buffer, &got);
        if (code == CURLE_AGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (code != CURLE_OK || got == 0)
            break;
        received.append(buffer, got);
    }
    return received;
}

// A TLS session with the proxy for `origin`, as the web view opens one, for bytes written by
// hand: the proxy's CONNECT and the TLS handshake are done, HTTP is the caller's.
class RawSession {
  public:
    RawSession(const SiteProxy& proxy, const TlsIdentity& identity, const std::string& origin)
        : m_easy(curl_easy_init()), m_pem(identity.certificate_pem()) {
        curl_blob blob{m_pem.data(), m_pem.size(), CURL_BLOB_COPY};
        const std::string credential = proxy.user() + ":" + proxy.password();
        curl_easy_setopt(m_easy, CURLOPT_URL, (origin + "/").c_str());
        curl_easy_setopt(m_easy, CURLOPT_PROXY, proxy.address().c_str());
        curl_easy_setopt(m_easy, CURLOPT_PROXYUSERPWD, credential.c_str());
        curl_easy_setopt(m_easy, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(m_easy, CURLOPT_CONNECT_ONLY, 1L);
        m_code = curl_easy_perform(m_easy);
    }
    ~RawSession() { curl_easy_cleanup(m_easy); }
    RawSession(const RawSession&) = delete;
    RawSession& operator=(const RawSession&) = delete;

    bool open() const { return m_code == CURLE_OK; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            size_t sent = 0;
            const CURLcode code = curl_easy_send(m_easy, bytes.data(), bytes.size(), &sent);
            if (code == CURLE_AGAIN) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (code != CURLE_OK)
                return false;
            bytes.remove_prefix(sent);
        }
        return true;
    }
    std::string receive_until(std::string_view expected) {
        return ombrelune::platform::posix::receive_until(m_easy, expected);
    }

  private:
    CURL* m_easy;
    std::string m_pem;
    CURLcode m_code;
};

TEST_F(SiteProxyTest, AWebSocketOfTheSiteIsPassedOnAndRelayedBothWays) {
    EchoSite echo;
    start_proxy(echo.ca_file(), echo.origin());
    {
        RawSession session(*m_proxy, *m_identity, echo.origin());
        ASSERT_TRUE(session.open());
        ASSERT_TRUE(
            session.send("GET /socket?room=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nCookie: player=ana\r\n\r\n"));
        EXPECT_NE(session.receive_until("\r\n\r\n").find("101 Switching Protocols"),
                  std::string::npos);
        ASSERT_TRUE(session.send("ping"));
        EXPECT_EQ(session.receive_until("echo:ping"), "echo:ping");
    }

    const std::string head = echo.head();
    EXPECT_TRUE(head.starts_with("GET /socket?room=1 HTTP/1.1\r\n")) << head;
    for (const char* line :
         {"Upgrade: websocket\r\n", "Connection: Upgrade\r\n", "Cookie: player=ana\r\n"})
        EXPECT_NE(head.find(line), std::string::npos) << line;
}

// A body sent in chunks (a stream of the page's, or what the web view sends for a body whose
// length it does not know) reaches the site whole, as the same bytes with their length; the
// connection goes on with the next request after it.
TEST_F(SiteProxyTest, AChunkedBodyReachesTheSiteWhole) {
    m_site.reply("/api/save", {.status = 201, .body = "saved"});
    m_site.reply("/api/next", {.body = "next"});
    RawSession session(*m_proxy, *m_identity, m_site.origin());
    ASSERT_TRUE(session.open());
    // Upper- and lower-case sizes, an extension, a chunk holding a CR LF, a trailer field.
    ASSERT_TRUE(
        session.send("POST /api/save?slot=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: player=ana\r\n"
                     "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "4;part=1\r\n{\"sc\r\nA\r\nore\":7,\r\n\"\r\n"
                     "a\r\nn\":\"a\r\nb\"}\r\n0\r\nX-Checksum: 12\r\n\r\n"
                     "GET /api/next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string answers = session.receive_until("next");
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 201")) << answers;
    EXPECT_NE(answers.find("saved"), std::string::npos) << answers;
    EXPECT_TRUE(answers.ends_with("next")) << answers;

    const auto seen = m_site.requests_for("/api/save");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "{\"score\":7,\r\n\"n\":\"a\r\nb\"}");
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(seen[0].body.size()));
    EXPECT_FALSE(seen[0].header("Transfer-Encoding"));
    EXPECT_EQ(seen[0].header("Cookie"), "player=ana");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(m_site.requests_for("/api/next").size(), 1u);
}

// A client that asks leave to send its body (as libcurl does for a chunked one) gets it at once
// from the proxy, which needs the body before it can pass the request on.
TEST_F(SiteProxyTest, AClientWaitingForLeaveToSendItsBodyIsToldToGoOn) {
    m_site.reply("/api/upload", {.body = "stored"});
    ClientOptions options = web_view();
    options.method = "POST";
    options.body = std::string(100'000, 'z');
    options.headers = {"Transfer-Encoding: chunked", "Expect: 100-continue",
                       "Content-Type: application/octet-stream"};
    const Exchange exchange = through(*m_proxy, m_site.url("/api/upload"), options);
    ASSERT_EQ(exchange.code, CURLE_OK) << curl_easy_strerror(exchange.code);
    EXPECT_NE(exchange.head.find("\r\n\r\nHTTP/1.1 100 Continue\r\n"), std::string::npos)
        << exchange.head;
    EXPECT_EQ(exchange.body, "stored");
    const auto seen = m_site.requests_for("/api/upload");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, options.body);
}

// A body whose framing cannot be read, or that would be too large, is refused with a clear
// status, the connection is closed, and nothing reaches the site.
TEST_F(SiteProxyTest, ABodyWhoseFramingCannotBeReadIsRefusedAndNothingIsPassedOn) {
    m_site.set_fallback({.body = "site"});
    const std::string head = "POST /api/save HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    // Trailer fields that fill the largest head to one byte past it, then one more.
    const std::string full_trailer = "X: " + std::string(kLargestHead - 14, 'y') +
                                     "\r\nX: yyyyy\r\nX: " + std::string(100'000, 'z') + "\r\n\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"a size that is no hex number", chunked + "4x\r\nabcd\r\n0\r\n\r\n", 400},
        {"no size at all", chunked + ";x=1\r\n\r\n0\r\n\r\n", 400},
        {"data longer than its size", chunked + "3\r\nabcd\r\n0\r\n\r\n", 400},
        {"a size line ended by LF alone", chunked + "4\nabcd\r\n0\r\n\r\n", 400},
        {"a size line that never ends", chunked + std::string(8192, '0'), 400},
        {"a control character in an extension", chunked + "4;a\x01\r\nabcd\r\n0\r\n\r\n", 400},
        {"a trailer that never ends", chunked + "0\r\nX: " + std::string(80'000, 'y'), 400},
        {"trailer fields above the largest head", chunked + "0\r\n" + full_trailer, 400},
        {"a chunk above the largest body", chunked + "fffffffff\r\n", 413},
        {"a size that overflows", chunked + "10000000000000000000\r\n", 413},
        {"chunks and a length",
         head + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
                "4\r\nabcd\r\n0\r\n\r\n",
         400},
        {"two different lengths", head + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
         400},
        {"a length that is no number", head + "Content-Length: 4a\r\n\r\nabcd", 400},
        {"a length above the largest body", head + "Content-Length: 99999999999\r\n\r\n", 413},
        {"another transfer coding", head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         501},
        {"chunks in HTTP/1.0",
         "POST /api/save HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
         400},
    };
    for (const Case& c : cases) {
        RawSession session(*m_proxy, *m_identity, m_site.origin());
        ASSERT_TRUE(session.open()) << c.what;
        // The proxy may close before all of it is sent: only the answer counts.
        (void)session.send(c.request);
        const std::string answer = session.receive_until("\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
            << c.what << ": " << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.what;
    }
    EXPECT_TRUE(m_site.requests().empty());
}

TEST_F(SiteProxyTest, OnlyTheHolderOfTheCredentialMayUseItAndOnlyForConnect) {
    const std::string target = "127.0.0.1:" + std::to_string(m_site.port());
    const std::string good = "Basic " + encode_base64(m_proxy->user() + ":" + m_proxy->password());
    const std::string wrong = "Basic " + encode_base64(m_proxy->user() + ":guess");
    struct Case {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"no credential", "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", 407},
        {"a wrong one",
         "CONNECT " + target + " HTTP/1.1\r\nProxy-Authorization: " + wrong + "\r\n\r\n", 407},
        {"the right one",
         "CONNECT " + target + " HTTP/1.1\r\nProxy-Authorization: " + good + "\r\n\r\n", 200},
        {"a plain http request",
         "GET http://" + target + "/ HTTP/1.1\r\nProxy-Authorization: " + good + "\r\n\r\n", 405},
        {"a malformed head", "CONNECT\r\n\r\n", 400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proxy_status(*m_proxy, c.request), c.status) << c.what;

    ClientOptions stranger = web_view();
    stranger.credential.reset();
    const Exchange refused = through(*m_proxy, m_site.url("/img/a.png"), stranger);
    EXPECT_NE(refused.code, CURLE_OK);
    EXPECT_TRUE(m_site.requests().empty());
}

}  // namespace
}  // namespace ombrelune::platform::posix
