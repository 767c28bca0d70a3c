#include "http/http_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fixtures/https_server.h"

namespace ombrelune {
namespace {

using namespace std::chrono_literals;

HttpClientOptions options_for(const fixtures::HttpsServer& server) {
    return {.user_agent = "Ombrelune-test/1", .extra_ca_file = server.ca_file()};
}

std::string pattern(std::size_t size, unsigned seed = 7) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
    return bytes;
}

TEST(HttpClient, DeliversTheHeadThenTheBodyInChunks) {
    fixtures::HttpsServer server;
    const std::string body = pattern(1 << 20);
    server.reply("/img/a.png", {.headers = {{"X-Served-By", "fixture"}},
                                .body = body,
                                .chunk_size = 100000,
                                .chunk_delay = 5ms});
    HttpClient client(options_for(server));

    std::vector<std::string> events;
    std::string received;
    HttpRequest request;
    request.url = server.url("/img/a.png?h=0123456789abcdef");
    request.headers = {{"X-Request", "one"}};
    request.on_head = [&](const HttpResponseHead& head) {
        events.push_back("head " + std::to_string(head.status) + " after " +
                         std::to_string(received.size()) + " body bytes");
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        if (events.back() != "body")
            events.push_back("body");
        received.append(chunk);
        return true;
    };
    const auto response = client.get(request);
    ASSERT_TRUE(response) << response.error().message;

    EXPECT_EQ(events, (std::vector<std::string>{"head 200 after 0 body bytes", "body"}));
    EXPECT_EQ(received, body);
    EXPECT_EQ(response->body_size, body.size());
    EXPECT_FALSE(response->stopped);
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->head.reason, "OK");
    EXPECT_EQ(response->head.header("x-served-by"), "fixture");
    EXPECT_EQ(response->head.header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(response->head.header("x-missing"), std::nullopt);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/img/a.png?h=0123456789abcdef");
    EXPECT_EQ(seen[0].query, "h=0123456789abcdef");
    EXPECT_EQ(seen[0].header("user-agent"), "Ombrelune-test/1");
    EXPECT_EQ(seen[0].header("x-request"), "one");
    // Bodies are taken as they are: nothing asks the server to compress them.
    EXPECT_EQ(seen[0].header("accept-encoding"), std::nullopt);
}

TEST(HttpClient, ClassifiesFailuresOfTheResponse) {
    struct Case {
        const char* name;
        fixtures::Reply reply;
        HttpErrorKind kind;
        int status;
        bool after_head;
        const char* message;
    };
    const std::string body = pattern(50000);
    const Case kCases[] = {
        {"not found",
         {.status = 404, .body = "no such file"},
         HttpErrorKind::Status,
         404,
         false,
         "status 404 Not Found"},
        {"unavailable",
         {.status = 503},
         HttpErrorKind::Status,
         503,
         false,
         "status 503 Service Unavailable"},
        {"connection dropped mid-body",
         {.body = body, .drop_at = 20000},
         HttpErrorKind::Other,
         0,
         true,
         nullptr},
        {"nothing sent after the connection is up",
         {.body = body, .head_delay = 30s},
         HttpErrorKind::Timeout,
         0,
         false,
         nullptr},
        {"body stalls",
         {.body = body, .stall_at = 1000, .stall_for = 30s},
         HttpErrorKind::Timeout,
         0,
         true,
         nullptr},
    };
    fixtures::HttpsServer server;
    auto options = options_for(server);
    // Long enough that a loaded machine never trips it by accident, short enough for the stalls.
    options.idle_timeout = 2s;
    HttpClient client(options);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        server.reply("/file", c.reply);
        bool head_seen = false;
        std::size_t received = 0;
        HttpRequest request;
        request.url = server.url("/file");
        request.on_head = [&](const HttpResponseHead&) { return head_seen = true; };
        request.on_body = [&](std::string_view chunk) {
            received += chunk.size();
            return true;
        };
        const auto response = client.get(request);
        ASSERT_FALSE(response);
        const HttpError& error = response.error();
        EXPECT_EQ(to_string(error.kind), to_string(c.kind)) << error.message;
        EXPECT_EQ(error.status, c.status);
        EXPECT_EQ(error.after_head, c.after_head);
        EXPECT_EQ(head_seen, c.after_head);  // a rejected status never reaches on_head
        EXPECT_FALSE(error.message.empty());
        if (c.message != nullptr) {
            EXPECT_EQ(error.message, c.message);
        }
        if (c.kind == HttpErrorKind::Status) {
            EXPECT_EQ(received, 0u);
        }
        if (c.reply.drop_at) {
            EXPECT_EQ(received, *c.reply.drop_at);
        }
    }
}

TEST(HttpClient, ClassifiesFailuresToConnect) {
    fixtures::HttpsServer server;
    fixtures::HttpsServer stranger;  // its certificate comes from a CA the client does not trust
    fixtures::SilentListener silent;
    struct Case {
        const char* name;
        std::string url;
        std::chrono::milliseconds connect_timeout;
        HttpErrorKind kind;
    };
    const Case kCases[] = {
        {"nothing listens on the port",
         "https://127.0.0.1:" + std::to_string(fixtures::unused_loopback_port()) + "/", 15s,
         HttpErrorKind::Connection},
        {"certificate from an untrusted CA", stranger.url("/"), 15s, HttpErrorKind::Connection},
        {"TLS handshake never answered", silent.origin() + "/", 1s, HttpErrorKind::Timeout},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto options = options_for(server);
        options.connect_timeout = c.connect_timeout;
        HttpClient client(options);
        const auto response = client.get_to_string(c.url, 1000);
        ASSERT_FALSE(response);
        EXPECT_EQ(to_string(response.error().kind), to_string(c.kind)) << response.error().message;
        EXPECT_FALSE(response.error().after_head);
        EXPECT_FALSE(response.error().message.empty());
        // The same client still reaches a server it trusts.
        server.reply("/", {.body = "fine"});
        EXPECT_EQ(client.get_to_string(server.url("/"), 1000).value().body, "fine");
    }
    EXPECT_TRUE(stranger.requests().empty());
}

#if !defined(_WIN32)
// Windows builds verify through Schannel and the system's store; under Wine that check is
// Wine's own, so the case is left to the systems whose store this client reads itself.
TEST(HttpClient, WithoutAnExtraFileTrustsTheSystemsRootsAlone) {
    // The client looks roots up in the system's certificate folder where it can, rather than
    // reading its whole bundle: still no certificate the system does not trust gets through.
    fixtures::HttpsServer server;
    server.reply("/", {.body = "should not be read"});
    HttpClient client({.user_agent = "Ombrelune-test/1"});
    const auto response = client.get_to_string(server.url("/"), 1000);
    ASSERT_FALSE(response);
    EXPECT_EQ(to_string(response.error().kind), "connection") << response.error().message;
    EXPECT_TRUE(server.requests().empty());
}
#endif

TEST(HttpClient, SlowServersWithinTheIdleLimitStillSucceed) {
    fixtures::HttpsServer server;
    const std::string body = pattern(30000);
    server.reply("/slow", {.body = body,
                           .head_delay = 300ms,
                           .body_delay = 300ms,
                           .chunk_size = 10000,
                           .chunk_delay = 200ms,
                           .stall_at = 15000,
                           .stall_for = 400ms});
    auto options = options_for(server);
    options.idle_timeout = 5s;
    HttpClient client(options);
    const auto response = client.get_to_string(server.url("/slow"), body.size());
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, body);
}

TEST(HttpClient, ReceiverStopsTheTransfer) {
    fixtures::HttpsServer server;
    const std::string body = pattern(400000);
    server.reply("/big", {.body = body, .chunk_size = 16384, .chunk_delay = 5ms});
    HttpClient client(options_for(server));

    struct Case {
        const char* name;
        bool stop_at_head;
        std::uint64_t expected_body;
    };
    const Case kCases[] = {{"at the head", true, 0}, {"at the first chunk", false, 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        int chunks = 0;
        std::uint64_t first_chunk = 0;
        HttpRequest request;
        request.url = server.url("/big");
        request.on_head = [&](const HttpResponseHead&) { return !c.stop_at_head; };
        request.on_body = [&](std::string_view chunk) {
            if (++chunks == 1)
                first_chunk = chunk.size();
            return false;
        };
        const auto response = client.get(request);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_TRUE(response->stopped);
        EXPECT_EQ(response->head.status, 200);
        EXPECT_EQ(chunks, c.stop_at_head ? 0 : 1);
        EXPECT_EQ(response->body_size, c.stop_at_head ? 0u : first_chunk);
    }
    // A stopped transfer leaves the client fit for the next request.
    EXPECT_EQ(client.get_to_string(server.url("/big"), body.size()).value().body, body);
}

TEST(HttpClient, AbortsAStalledTransferFromAnotherThread) {
    fixtures::HttpsServer server;
    // Without a working abort this request would sit out the whole stall and then succeed.
    server.reply("/stall", {.body = pattern(100000), .stall_at = 1000, .stall_for = 120s});
    auto options = options_for(server);
    options.idle_timeout = 120s;
    HttpClient client(options);

    enum class Signal { StopToken, Flag };
    for (const Signal signal : {Signal::StopToken, Signal::Flag}) {
        SCOPED_TRACE(signal == Signal::StopToken ? "stop token" : "abort flag");
        std::stop_source stop;
        std::atomic<bool> abort_flag = false;
        std::promise<void> first_bytes;
        bool promised = false;
        HttpRequest request;
        request.url = server.url("/stall");
        request.stop = stop.get_token();
        request.abort_flag = &abort_flag;
        request.on_body = [&](std::string_view) {
            if (!promised)
                first_bytes.set_value();
            promised = true;
            return true;
        };
        auto result = std::async(std::launch::async, [&] { return client.get(request); });
        ASSERT_EQ(first_bytes.get_future().wait_for(60s), std::future_status::ready);
        if (signal == Signal::StopToken)
            stop.request_stop();
        else
            abort_flag = true;
        const auto response = result.get();
        ASSERT_FALSE(response);
        EXPECT_EQ(to_string(response.error().kind), "aborted") << response.error().message;
        EXPECT_TRUE(response.error().after_head);
    }

    // A request whose stop was asked for before it started is not sent at all.
    server.clear_requests();
    std::stop_source stopped;
    stopped.request_stop();
    const auto response = client.get_to_string(server.url("/stall"), 1000, {}, stopped.get_token());
    ASSERT_FALSE(response);
    EXPECT_EQ(to_string(response.error().kind), "aborted");
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ReusesOneConnectionForSequentialRequests) {
    fixtures::HttpsServer server;
    server.reply("/a", {.body = "first"});
    server.reply("/b", {.status = 204});
    server.reply("/c", {.body = pattern(200000)});
    HttpClient client(options_for(server));

    std::vector<long> new_connections;
    for (const char* path : {"/a", "/b", "/c", "/a", "/c", "/b"}) {
        SCOPED_TRACE(path);
        HttpRequest request;
        request.url = server.url(path);
        const auto response = client.get(request);
        ASSERT_TRUE(response) << response.error().message;
        new_connections.push_back(response->new_connections);
    }
    EXPECT_EQ(new_connections, (std::vector<long>{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(HttpClient, OneClientServesSixThreadsAtOnce) {
    fixtures::HttpsServer server;
    constexpr int kThreads = 6;
    constexpr int kRequestsPerThread = 8;
    for (int i = 0; i < kThreads * kRequestsPerThread; ++i) {
        server.reply(
            "/file" + std::to_string(i),
            {.body = pattern(20000 + i * 1000, i), .chunk_size = 8192, .chunk_delay = 1ms});
    }
    HttpClient client(options_for(server));

    std::vector<std::string> failures(kThreads);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&, t] {
                for (int r = 0; r < kRequestsPerThread; ++r) {
                    const int i = t * kRequestsPerThread + r;
                    const auto expected = pattern(20000 + i * 1000, i);
                    const auto response =
                        client.get_to_string(server.url("/file" + std::to_string(i)), 1 << 20);
                    if (!response)
                        failures[t] += response.error().message + "\n";
                    else if (response->body != expected)
                        failures[t] += "wrong body for /file" + std::to_string(i) + "\n";
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kRequestsPerThread));
    // Each thread's requests ride on pooled connections: never more than one per thread.
    EXPECT_LE(server.connection_count(), static_cast<std::size_t>(kThreads));
}

TEST(HttpClient, GetToStringKeepsItsLimit) {
    fixtures::HttpsServer server;
    const std::string body = pattern(100000);
    server.reply("/manifest.json", {.body = body});
    HttpClient client(options_for(server));

    const auto whole = client.get_to_string(server.url("/manifest.json"), body.size());
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->body, body);
    EXPECT_EQ(whole->head.status, 200);

    const auto too_long = client.get_to_string(server.url("/manifest.json"), body.size() - 1);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(to_string(too_long.error().kind), "too large");
    EXPECT_TRUE(too_long.error().after_head);
}

TEST(HttpClient, FollowsRedirectsAndShowsOnlyTheFinalHead) {
    fixtures::HttpsServer server;
    server.reply("/old", {.status = 302, .headers = {{"Location", server.url("/new")}}});
    server.reply("/new", {.headers = {{"X-Final", "yes"}}, .body = "moved here"});
    HttpClient client(options_for(server));

    int heads = 0;
    std::string body;
    HttpRequest request;
    request.url = server.url("/old");
    request.on_head = [&](const HttpResponseHead& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("x-final"), "yes");
        EXPECT_EQ(head.header("location"), std::nullopt);
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    ASSERT_TRUE(client.get(request));
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(body, "moved here");
    EXPECT_EQ(server.requests().size(), 2u);

    // Without following, the redirect itself is the answer.
    auto options = options_for(server);
    options.follow_redirects = false;
    HttpClient plain(options);
    const auto response = plain.get_to_string(server.url("/old"), 1000);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->head.status, 302);
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
    fixtures::HttpsServer server;
    HttpClient client(options_for(server));
    const std::vector<HttpHeader> kBad[] = {
        {{"X-Ok", "fine\r\nX-Injected: 1"}},
        {{"X-Bad Name", "v"}},
        {{"", "v"}},
        {{"X-Nul", std::string("a\0b", 3)}},
    };
    for (const auto& headers : kBad) {
        SCOPED_TRACE(headers[0].name);
        const auto response = client.get_to_string(server.url("/"), 1000, headers);
        ASSERT_FALSE(response);
        EXPECT_EQ(to_string(response.error().kind), "other");
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace ombrelune
