// The web view half of the Windows port against fakes of the SDK's interfaces: what it registers,
// how it answers intercepted requests, its navigation and new-window decisions, messages from
// pages and answers to them, and events to every page.

#include "platform/windows/webview2/web_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "fakes.h"

namespace ombrelune::platform::windows::webview2 {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr std::string_view kSite = "https://jogo.example";

// The main thread's queue, run by the test when it chooses. Any thread may post to it.
struct Queue {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> tasks;
    PostToMainThread post() {
        return [this](std::function<void()> task) {
            {
                const std::lock_guard lock(mutex);
                tasks.push_back(std::move(task));
            }
            posted.notify_all();
        };
    }
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                const std::lock_guard lock(mutex);
                if (tasks.empty())
                    return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }
    // Waits until something has been posted (false after a few seconds without), then runs the
    // queue.
    bool run_once_posted() {
        {
            std::unique_lock lock(mutex);
            if (!posted.wait_for(lock, std::chrono::seconds(10), [this] { return !tasks.empty(); }))
                return false;
        }
        run();
        return true;
    }
};

// A streamed body whose check passes or fails as told, noting the thread it ran on.
struct CheckedBody final : BodyStream {
    CheckedBody(std::string bytes, bool passes) : left(std::move(bytes)), passes(passes) {}
    std::optional<std::uint64_t> size() const override { return left.size(); }
    Result<void> check() override {
        checked_on = std::this_thread::get_id();
        if (!passes)
            return fail("the stored file does not match its hash; it was deleted");
        return {};
    }
    Result<std::size_t> read(std::span<std::byte> buffer) override {
        const std::size_t count = std::min(buffer.size(), left.size());
        std::memcpy(buffer.data(), left.data(), count);
        left.erase(0, count);
        return count;
    }
    std::string left;
    bool passes;
    std::thread::id checked_on;
};

// Reads what a response's stream holds, from its start.
std::string stream_bytes(IStream* stream) {
    if (stream == nullptr)
        return "<no stream>";
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    std::string bytes;
    char buffer[4096];
    ULONG count = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &count)) && count > 0)
        bytes.append(buffer, count);
    return bytes;
}

class WebViewTest : public ::testing::Test {
  protected:
    std::shared_ptr<WebView> attach(const std::function<void(WebViewOptions&)>& set = nullptr) {
        WebViewOptions options;
        if (set)
            set(options);
        if (options.label.empty())
            options.label = "main";
        auto view = WebView::attach(
            ComPtr<ICoreWebView2>(&m_web_view), ComPtr<ICoreWebView2Environment>(&m_environment),
            std::move(options),
            [this](IpcMessage message, IpcReply reply) {
                m_messages.push_back(message);
                m_replies.push_back(std::move(reply));
            },
            m_queue.post());
        EXPECT_TRUE(view) << (view ? "" : view.error().message());
        return view ? *view : nullptr;
    }

    // Offers a request to the view as the web view would; the response set, if any.
    FakeRequestedArgs request(const std::string& method, const std::string& uri) {
        FakeRequestedArgs arguments(method, uri);
        EXPECT_EQ(m_web_view.WebResourceRequested->Invoke(&m_web_view, &arguments), S_OK);
        return arguments;
    }

    FakeWebView m_web_view;
    FakeEnvironment m_environment;
    Queue m_queue;
    std::vector<IpcMessage> m_messages;
    std::vector<IpcReply> m_replies;
};

TEST_F(WebViewTest, SetsUpTheAssetOriginInterceptionAndTheTopFrameInterface) {
    auto view = attach([](WebViewOptions& o) {
        o.injected_script = "window.__x = 1; // last line";
        o.zoom_hotkeys = false;
        o.asset_folder = L"C:\\data\\carried";
    });
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", nullptr));

    EXPECT_EQ(m_web_view.settings.zoom_control, FALSE);
    EXPECT_EQ(m_web_view.settings.web_messages, TRUE);
    ASSERT_EQ(m_web_view.mappings.size(), 1u);
    EXPECT_EQ(m_web_view.mappings[0].host, "ombrelune.localhost");
    EXPECT_EQ(m_web_view.mappings[0].folder, "C:\\data\\carried");
    EXPECT_EQ(m_web_view.mappings[0].kind, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_DENY_CORS);
    // Every kind of request of the asset origin and of the game site, not only documents.
    EXPECT_THAT(
        m_web_view.filters,
        ElementsAre(Filter{"http://ombrelune.localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL},
                    Filter{"https://jogo.example/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL}));
    // The SDK runs document-creation scripts in frames too: the guard keeps it to the top.
    ASSERT_EQ(m_web_view.scripts.size(), 1u);
    EXPECT_EQ(m_web_view.scripts[0], top_frame_script("window.__x = 1; // last line"));
    EXPECT_THAT(m_web_view.scripts[0], StartsWith("(function () {\nif (window.top !== window) "
                                                  "return;\nwindow.__x = 1; // last line\n"));
    EXPECT_TRUE(m_web_view.WebResourceRequested && m_web_view.NavigationStarting &&
                m_web_view.NewWindowRequested && m_web_view.WebMessageReceived);

    view->detach();
    EXPECT_FALSE(m_web_view.WebResourceRequested || m_web_view.NavigationStarting ||
                 m_web_view.NewWindowRequested || m_web_view.WebMessageReceived);
}

TEST_F(WebViewTest, ZoomKeysFollowTheOption) {
    auto view = attach([](WebViewOptions& o) { o.zoom_hotkeys = true; });
    EXPECT_EQ(m_web_view.settings.zoom_control, TRUE);
    // No script asked for, none added.
    EXPECT_TRUE(m_web_view.scripts.empty());
}

TEST_F(WebViewTest, AnsweredRequestGetsExactlyTheResponseTheFilterBuilt) {
    const std::string headers =
        "Content-Type: image/png\r\nContent-Length: 5\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nAccess-Control-Allow-Origin: https://jogo.example";
    std::vector<WebRequest> seen;
    auto view = attach();
    ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", [&](const WebRequest& r) {
        seen.push_back(r);
        return std::optional<WebResponse>(
            WebResponse{200, "OK", headers, std::string("\x89PNG\0", 5)});
    }));

    auto arguments = request("GET", "https://jogo.example/img/a.png?x=1");

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].address, "https://jogo.example/img/a.png?x=1");
    ASSERT_EQ(m_environment.made.size(), 1u);
    EXPECT_EQ(m_environment.made[0].status, 200);
    EXPECT_EQ(m_environment.made[0].reason, "OK");
    EXPECT_EQ(m_environment.made[0].headers, headers);
    EXPECT_EQ(stream_bytes(m_environment.made[0].content.Get()), std::string("\x89PNG\0", 5));
    EXPECT_EQ(arguments.responses_set, 1);
    EXPECT_EQ(arguments.response, &m_environment.response);
}

// Requests no filter answers are left to the network: no response is made or set.
TEST_F(WebViewTest, DeclinedAndUncoveredRequestsAreLeftAlone) {
    int asked = 0;
    auto view = attach();
    // Exact patterns cover one address only, although the SDK's wildcard-free pattern does too:
    // the contract's rule decides.
    ASSERT_TRUE(view->add_request_filter("https://jogo.example/exact", [&](const WebRequest&) {
        ++asked;
        return std::optional<WebResponse>(WebResponse{});
    }));
    ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", [&](const WebRequest& r) {
        ++asked;
        return r.method == "GET" ? std::optional<WebResponse>(WebResponse{}) : std::nullopt;
    }));

    for (const auto& [method, uri, asked_after] :
         std::vector<std::tuple<std::string, std::string, int>>{
             {"POST", "https://jogo.example/img/a.png", 1},
             {"HEAD", "https://jogo.example/exactly", 2},
             {"GET", "https://other.example/img/a.png", 2},
         }) {
        auto arguments = request(method, uri);
        EXPECT_EQ(arguments.responses_set, 0) << method << " " << uri;
        EXPECT_EQ(asked, asked_after) << method << " " << uri;
    }
    EXPECT_TRUE(m_environment.made.empty());
}

TEST_F(WebViewTest, FiltersAreAskedInOrderUntilOneAnswers) {
    std::vector<std::string> asked;
    auto view = attach();
    ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", [&](const WebRequest&) {
        asked.push_back("first");
        return std::optional<WebResponse>();
    }));
    ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/img/*", [&](const WebRequest&) {
        asked.push_back("second");
        return std::optional<WebResponse>(WebResponse{206, "Partial", "A: b", std::string("x")});
    }));
    ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", [&](const WebRequest&) {
        asked.push_back("third");
        return std::optional<WebResponse>(WebResponse{});
    }));

    auto arguments = request("GET", "https://jogo.example/img/a.png");
    EXPECT_THAT(asked, ElementsAre("first", "second"));
    ASSERT_EQ(m_environment.made.size(), 1u);
    EXPECT_EQ(m_environment.made[0].status, 206);
    EXPECT_EQ(m_environment.made[0].reason, "Partial");
}

TEST_F(WebViewTest, CarriedPagesComeFromTheAssetHandlerAndAreNeverLeftToTheNetwork) {
    std::vector<std::string> asked;
    auto view = attach([&](WebViewOptions& o) {
        o.asset_handler = [&](const WebRequest& r) {
            asked.push_back(r.address);
            if (r.address.ends_with("/index.html"))
                return std::optional<WebResponse>(
                    WebResponse{200, "OK", "Content-Type: text/html", std::string("<p>")});
            return std::optional<WebResponse>();
        };
    });
    // A filter of the shell that would take anything must not see the carried pages.
    ASSERT_TRUE(view->add_request_filter("*", [](const WebRequest&) {
        ADD_FAILURE() << "asset request offered to a shell filter";
        return std::optional<WebResponse>();
    }));

    auto page = request("GET", "http://ombrelune.localhost/index.html");
    auto missing = request("GET", "http://ombrelune.localhost/nothing.js");

    EXPECT_THAT(asked, ElementsAre("http://ombrelune.localhost/index.html",
                                   "http://ombrelune.localhost/nothing.js"));
    ASSERT_EQ(m_environment.made.size(), 2u);
    EXPECT_EQ(stream_bytes(m_environment.made[0].content.Get()), "<p>");
    EXPECT_EQ(m_environment.made[1].status, 404);
    EXPECT_EQ(m_environment.made[1].reason, "Not Found");
    EXPECT_EQ(page.responses_set, 1);
    EXPECT_EQ(missing.responses_set, 1);
}

TEST_F(WebViewTest, FailedResponseLeavesTheRequestToTheNetwork) {
    m_environment.fail_responses = true;
    auto view = attach();
    ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", [](const WebRequest&) {
        return std::optional<WebResponse>(WebResponse{});
    }));
    FakeRequestedArgs arguments("GET", "https://jogo.example/a.png");
    EXPECT_TRUE(FAILED(m_web_view.WebResourceRequested->Invoke(&m_web_view, &arguments)));
    EXPECT_EQ(arguments.responses_set, 0);
}

// A streamed answer waits on a deferral while its check runs off the main thread; it is given
// only when the check passes, and is read as the web view reads it. Otherwise the request goes
// on to the network (the deferral completed, no response set).
TEST_F(WebViewTest, StreamedAnswerIsGivenOnceItsCheckHasPassedOffTheMainThread) {
    for (const bool passes : {true, false}) {
        SCOPED_TRACE(passes ? "check passes" : "check fails");
        m_environment.made.clear();
        auto body = std::make_shared<CheckedBody>("a large stored file", passes);
        auto view = attach();
        ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", [&](const WebRequest&) {
            return std::optional<WebResponse>(
                WebResponse{200, "OK", "Content-Type: application/octet-stream", body});
        }));

        FakeRequestedArgs arguments("GET", "https://jogo.example/dados/grande.bin");
        ASSERT_EQ(m_web_view.WebResourceRequested->Invoke(&m_web_view, &arguments), S_OK);
        EXPECT_EQ(arguments.deferrals, 1);
        EXPECT_EQ(arguments.responses_set, 0);
        EXPECT_EQ(arguments.deferral.completed, 0);

        ASSERT_TRUE(m_queue.run_once_posted());
        EXPECT_NE(body->checked_on, std::thread::id());
        EXPECT_NE(body->checked_on, std::this_thread::get_id());
        EXPECT_EQ(arguments.deferral.completed, 1);
        if (passes) {
            EXPECT_EQ(arguments.responses_set, 1);
            ASSERT_EQ(m_environment.made.size(), 1u);
            EXPECT_EQ(m_environment.made[0].headers, "Content-Type: application/octet-stream");
            EXPECT_EQ(stream_bytes(m_environment.made[0].content.Get()), "a large stored file");
        } else {
            EXPECT_EQ(arguments.responses_set, 0);
            EXPECT_TRUE(m_environment.made.empty());
        }
    }
}

TEST_F(WebViewTest, DetachingLetsRequestsWaitingForTheirCheckGoToTheNetwork) {
    auto view = attach();
    ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", [](const WebRequest&) {
        return std::optional<WebResponse>(
            WebResponse{200, "OK", "", std::make_shared<CheckedBody>("bytes", true)});
    }));
    FakeRequestedArgs arguments("GET", "https://jogo.example/dados/grande.bin");
    ASSERT_EQ(m_web_view.WebResourceRequested->Invoke(&m_web_view, &arguments), S_OK);

    view->detach();
    EXPECT_EQ(arguments.deferral.completed, 1);
    // The check's outcome, posted meanwhile, finds nothing left to answer.
    m_queue.run();
    EXPECT_EQ(arguments.deferral.completed, 1);
    EXPECT_EQ(arguments.responses_set, 0);
}

// A streamed body goes to the response as a stream that reads it when the web view reads, not
// before; a body that fails to read fails the web view's read.
TEST(MakeResponseTest, StreamedBodyIsReadOnlyAsTheWebViewReadsIt) {
    struct Pieces final : BodyStream {
        std::string left;
        int reads = 0;
        std::optional<std::uint64_t> size() const override { return std::nullopt; }
        Result<std::size_t> read(std::span<std::byte> buffer) override {
            ++reads;
            const std::size_t count = std::min<std::size_t>({buffer.size(), left.size(), 3});
            std::memcpy(buffer.data(), left.data(), count);
            left.erase(0, count);
            return count;
        }
    };
    struct Broken final : BodyStream {
        std::optional<std::uint64_t> size() const override { return 10; }
        Result<std::size_t> read(std::span<std::byte>) override { return fail("disk error"); }
    };
    FakeEnvironment environment;
    auto pieces = std::make_shared<Pieces>();
    pieces->left = "twelve bytes";

    auto made = make_response(environment, WebResponse{200, "OK", "", pieces});
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(pieces->reads, 0);
    EXPECT_EQ(stream_bytes(environment.made.at(0).content.Get()), "twelve bytes");

    ASSERT_TRUE(make_response(environment, WebResponse{200, "OK", "", std::make_shared<Broken>()}));
    char buffer[16];
    ULONG count = 0;
    EXPECT_EQ(environment.made.at(1).content->Read(buffer, sizeof buffer, &count), STG_E_READFAULT);
}

TEST_F(WebViewTest, NavigationHookDecidesEveryMainFrameNavigation) {
    std::vector<std::string> judged;
    auto view = attach([&](WebViewOptions& o) {
        o.navigation_hook = [&](const std::string& address) {
            judged.push_back(address);
            return address.starts_with("https://jogo.example/");
        };
    });

    FakeNavigationArgs allowed("https://jogo.example/app/");
    FakeNavigationArgs refused("https://elsewhere.example/");
    ASSERT_EQ(m_web_view.NavigationStarting->Invoke(&m_web_view, &allowed), S_OK);
    ASSERT_EQ(m_web_view.NavigationStarting->Invoke(&m_web_view, &refused), S_OK);

    EXPECT_THAT(judged, ElementsAre("https://jogo.example/app/", "https://elsewhere.example/"));
    EXPECT_EQ(allowed.cancel, -1);  // never touched
    EXPECT_EQ(refused.cancel, TRUE);

    // The shell's own navigation goes to the web view, whose event then asks the hook.
    ASSERT_TRUE(view->navigate("https://jogo.example/app/"));
    EXPECT_THAT(m_web_view.navigations, ElementsAre("https://jogo.example/app/"));
}

TEST_F(WebViewTest, WithoutHookEveryNavigationProceeds) {
    auto view = attach();
    FakeNavigationArgs arguments("https://anywhere.example/");
    ASSERT_EQ(m_web_view.NavigationStarting->Invoke(&m_web_view, &arguments), S_OK);
    EXPECT_EQ(arguments.cancel, -1);
}

TEST_F(WebViewTest, NewWindowsAreHandledAndNothingOpens) {
    auto view = attach();
    FakeNewWindowArgs arguments;  // its put_NewWindow is a stub: setting a window would fail
    EXPECT_EQ(m_web_view.NewWindowRequested->Invoke(&m_web_view, &arguments), S_OK);
    EXPECT_EQ(arguments.handled, TRUE);
}

TEST_F(WebViewTest, MessageNamesTheSenderAndTheAnswerGoesBackToThatPageOnce) {
    auto view = attach([](WebViewOptions& o) { o.label = "main"; });
    // The window already shows another page than the sender's: the message still names the
    // sender's own address, which the SDK gives with the message.
    m_web_view.source = "http://ombrelune.localhost/index.html";
    FakeMessageArgs arguments("https://jogo.example/app/", R"({"cmd":"app_info"})");
    ASSERT_EQ(m_web_view.WebMessageReceived->Invoke(&m_web_view, &arguments), S_OK);

    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].window_label, "main");
    EXPECT_EQ(m_messages[0].page_address, "https://jogo.example/app/");
    EXPECT_EQ(m_messages[0].text, R"({"cmd":"app_info"})");

    // Answered while that page is gone: the page now shown does not get it.
    m_replies[0]("first answer");
    m_queue.run();
    EXPECT_TRUE(m_web_view.posted.empty());

    FakeMessageArgs again("https://jogo.example/app/", "{}");
    m_web_view.source = "https://jogo.example/app/";
    ASSERT_EQ(m_web_view.WebMessageReceived->Invoke(&m_web_view, &again), S_OK);
    m_replies[1]("second answer");
    m_replies[1]("said twice");
    // Posted on the main thread's queue, not where the reply was given.
    EXPECT_TRUE(m_web_view.posted.empty());
    m_queue.run();
    EXPECT_THAT(m_web_view.posted, ElementsAre("second answer"));
}

TEST_F(WebViewTest, MessagesThatAreNotTextAreNotCalls) {
    auto view = attach();
    FakeMessageArgs arguments("https://jogo.example/app/", std::nullopt);
    ASSERT_EQ(m_web_view.WebMessageReceived->Invoke(&m_web_view, &arguments), S_OK);
    EXPECT_TRUE(m_messages.empty());
}

WebViewOptions labelled(std::string label) {
    WebViewOptions options;
    options.label = std::move(label);
    return options;
}

TEST(WebViewsTest, EventsReachEveryPageOnTheMainThread) {
    Queue queue;
    FakeWebView first_view, second_view;
    FakeEnvironment environment;
    WebViews views(queue.post());
    for (auto& [label, fake] :
         {std::pair<const char*, FakeWebView*>{"main", &first_view}, {"other", &second_view}}) {
        auto view = WebView::attach(ComPtr<ICoreWebView2>(fake),
                                    ComPtr<ICoreWebView2Environment>(&environment), labelled(label),
                                    nullptr, queue.post());
        ASSERT_TRUE(view);
        views.add(*view);
    }

    views.emit("game-patch", R"({"status":"downloading","done":3})");
    EXPECT_TRUE(first_view.posted.empty());
    queue.run();
    const std::string expected =
        R"({"event":"game-patch","payload":{"status":"downloading","done":3}})";
    EXPECT_THAT(first_view.posted, ElementsAre(expected));
    EXPECT_THAT(second_view.posted, ElementsAre(expected));

    views.remove("other");
    views.emit("game-patch", "null");
    queue.run();
    EXPECT_EQ(first_view.posted.size(), 2u);
    EXPECT_EQ(second_view.posted.size(), 1u);
    EXPECT_EQ(views.find("main")->label(), "main");
    EXPECT_EQ(views.find("other"), nullptr);
}

}  // namespace
}  // namespace ombrelune::platform::windows::webview2
