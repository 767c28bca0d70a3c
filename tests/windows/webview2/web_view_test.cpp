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
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Drives WebView and WebViews through fakes of the SDK's objects, with no browser running.
// Attaching a view registers its event handlers on a FakeWebView; a test then invokes those
// handlers with fake arguments, as the SDK would, and reads what the arguments, the web view and
// the environment recorded. Work meant for the main thread lands in a Queue and happens when the
// test calls run, which lets a test check that nothing was posted before that. A view must be
// attached before a handler is invoked, and filters must be added before the request they are to
// judge.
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
    // A marker text rather than an empty string, so that a response made without a stream can be
    // told from one with an empty body.
    if (stream == nullptr)
        return "<no stream>";
    // A stream that has just been written or read may stand at its end, where reading on would
    // give nothing.
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    std::string bytes;
    char buffer[4096];
    ULONG count = 0;
    // Reaching the end can still be reported as a success code, so the zero count has to end the
    // loop as well as a failure.
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &count)) && count > 0)
        bytes.append(buffer, count);
    return bytes;
}

class WebViewTest : public ::testing::Test {
  protected:
    // Attaches a view to the fixture's fakes, after letting the test change the options through
    // set. On failure it records a test failure and returns null; tests that go on to use the view
    // rely on it being there.
    std::shared_ptr<WebView> attach(const std::function<void(WebViewOptions&)>& set = nullptr) {
        WebViewOptions options;
        if (set)
            set(options);
        // The label is filled in after set has run, so a label chosen by the test is kept.
        if (options.label.empty())
            options.label = "main";
        auto view = WebView::attach(
            ComPtr<ICoreWebView2>(&m_web_view), ComPtr<ICoreWebView2Environment>(&m_environment),
            std::move(options),
            [this](IpcMessage message, IpcReply reply) {
                // A message and its reply are stored together, so m_replies[i] answers
                // m_messages[i].
                m_messages.push_back(message);
                m_replies.push_back(std::move(reply));
            },
            m_queue.post());
        // An EXPECT is needed here because the ASSERT macros return without a value, which does
        // not compile in a function that returns one.
        EXPECT_TRUE(view) << (view ? "" : view.error().message());
        return view ? *view : nullptr;
    }

    // No completion of the runtime's is left for a later test's fakes.
    void TearDown() override { settle(); }

    // Lets the main thread's tasks and the runtime's completions run until none is left.
    void settle() {
        for (int turn = 0; turn < 10; ++turn) {
            m_queue.run();
            MessageLoopLater::run_posted();
        }
    }

    FakeWebView m_web_view;
    FakeEnvironment m_environment;
    Queue m_queue;
    std::vector<IpcMessage> m_messages;
    std::vector<IpcReply> m_replies;
};

TEST_F(WebViewTest, SetsUpTheAssetOriginInterceptionAndTheTopFrameInterface) {
    // Filters with source kinds where the runtime has them, the deprecated call elsewhere; every
    // resource context either way, and no host mapped to a folder.
    for (const bool with_kinds : {true, false}) {
        SCOPED_TRACE(with_kinds ? "runtime with source kinds" : "older runtime");
        m_web_view = FakeWebView();
        m_web_view.has_source_kind_filters = with_kinds;
        auto view = attach([](WebViewOptions& o) {
            o.injected_script = "window.__x = 1; // last line";
            o.zoom_hotkeys = false;
        });
        ASSERT_TRUE(view);
        ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", nullptr));

        EXPECT_EQ(m_web_view.settings.zoom_control, FALSE);
        EXPECT_EQ(m_web_view.settings.web_messages, TRUE);
        EXPECT_THAT(m_web_view.mapped_hosts, IsEmpty());
        const auto kinds = with_kinds
                               ? std::optional(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL)
                               : std::nullopt;
        EXPECT_THAT(m_web_view.filters,
                    ElementsAre(Filter{"http://ombrelune.localhost/*",
                                       COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, kinds},
                                Filter{"http://ombrelune.localhost:*",
                                       COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, kinds},
                                Filter{"https://jogo.example/*",
                                       COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, kinds}));
        // The SDK runs document-creation scripts in frames too: the guard keeps it to the top.
        ASSERT_EQ(m_web_view.scripts.size(), 1u);
        EXPECT_EQ(m_web_view.scripts[0], top_frame_script("window.__x = 1; // last line"));
        EXPECT_THAT(m_web_view.scripts[0], StartsWith("(function () {\nif (window.top !== window) "
                                                      "return;\nwindow.__x = 1; // last line\n"));
        EXPECT_TRUE(m_web_view.WebResourceRequested && m_web_view.NavigationStarting &&
                    m_web_view.NewWindowRequested && m_web_view.WebMessageReceived &&
                    m_web_view.SourceChanged && m_web_view.ContentLoading);

        view->detach();
        EXPECT_FALSE(m_web_view.WebResourceRequested || m_web_view.NavigationStarting ||
                     m_web_view.NewWindowRequested || m_web_view.WebMessageReceived ||
                     m_web_view.SourceChanged || m_web_view.ContentLoading);
        settle();
    }
}

TEST_F(WebViewTest, ZoomKeysFollowTheOption) {
    auto view = attach([](WebViewOptions& o) { o.zoom_hotkeys = true; });
    EXPECT_EQ(m_web_view.settings.zoom_control, TRUE);
    // No script asked for, none added.
    EXPECT_TRUE(m_web_view.scripts.empty());
}

// The first page loads once the page script is registered and the filters added in the same
// turn are in place, whichever of the two comes last; later navigations go at once.
TEST_F(WebViewTest, FirstPageWaitsForThePageScriptAndTheFilters) {
    for (const bool script_first : {true, false}) {
        SCOPED_TRACE(script_first ? "script registered first" : "loop turned first");
        m_web_view = FakeWebView();
        m_queue.tasks.clear();
        auto view = attach([](WebViewOptions& o) { o.injected_script = "window.__x = 1;"; });
        ASSERT_TRUE(view->navigate("http://ombrelune.localhost/index.html"));
        ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", nullptr));
        EXPECT_THAT(m_web_view.navigations, IsEmpty());

        if (script_first)
            MessageLoopLater::run_posted();
        else
            m_queue.run();
        EXPECT_THAT(m_web_view.navigations, IsEmpty());
        settle();
        EXPECT_THAT(m_web_view.navigations, ElementsAre("http://ombrelune.localhost/index.html"));
        EXPECT_THAT(m_web_view.ready_at_navigation, ElementsAre(FakeWebView::Readiness{0, 3}));

        ASSERT_TRUE(view->navigate("https://jogo.example/app/"));
        EXPECT_EQ(m_web_view.navigations.size(), 2u);
        EXPECT_EQ(m_web_view.navigations.back(), "https://jogo.example/app/");
    }

    // Closed before its first page could go: nothing is asked of the web view.
    m_web_view = FakeWebView();
    auto closed = attach([](WebViewOptions& o) { o.injected_script = "window.__x = 1;"; });
    ASSERT_TRUE(closed->navigate("http://ombrelune.localhost/index.html"));
    closed->detach();
    settle();
    EXPECT_THAT(m_web_view.navigations, IsEmpty());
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

    const Loaded loaded = m_web_view.load("GET", "https://jogo.example/img/a.png?x=1");

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].address, "https://jogo.example/img/a.png?x=1");
    ASSERT_EQ(m_environment.made.size(), 1u);
    EXPECT_EQ(m_environment.made[0].status, 200);
    EXPECT_EQ(m_environment.made[0].reason, "OK");
    EXPECT_EQ(m_environment.made[0].headers, headers);
    EXPECT_EQ(loaded.outcome, Loaded::Answered);
    EXPECT_EQ(loaded.body, std::string("\x89PNG\0", 5));
}

// Whatever asks for a game file (a frame of another origin, a worker of any kind), the request
// reaches the filter and the page gets the file from disk.
TEST_F(WebViewTest, EveryKindOfRequestOfTheGameSiteReachesItsFilter) {
    auto view = attach();
    ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", [](const WebRequest&) {
        return std::optional<WebResponse>(WebResponse{200, "OK", "", std::string("file")});
    }));
    for (const Requester requester :
         {Requester::MainFrame, Requester::SameOriginFrame, Requester::OtherOriginFrame,
          Requester::DedicatedWorker, Requester::SharedWorker, Requester::ServiceWorker}) {
        const Loaded loaded =
            m_web_view.load("GET", "https://jogo.example/dados/a.bin#x", requester);
        EXPECT_EQ(loaded.outcome, Loaded::Answered) << static_cast<int>(requester);
        EXPECT_EQ(loaded.body, "file") << static_cast<int>(requester);
    }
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
        EXPECT_EQ(m_web_view.load(method, uri).outcome, Loaded::Network) << method << " " << uri;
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

    m_web_view.load("GET", "https://jogo.example/img/a.png");
    EXPECT_THAT(asked, ElementsAre("first", "second"));
    ASSERT_EQ(m_environment.made.size(), 1u);
    EXPECT_EQ(m_environment.made[0].status, 206);
    EXPECT_EQ(m_environment.made[0].reason, "Partial");
}

// The carried pages load: every request of the asset host, of any kind, is answered from the
// asset handler (404 for what it lacks), none by the runtime's own loader or the network.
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

    const Loaded page = m_web_view.load("GET", "http://ombrelune.localhost/index.html");
    const Loaded missing =
        m_web_view.load("GET", "http://ombrelune.localhost/nothing.js", Requester::ServiceWorker);
    // The same host at another port is nobody's: 404, not whatever listens on loopback.
    const Loaded other_port = m_web_view.load("GET", "http://ombrelune.localhost:8080/index.html");

    EXPECT_THAT(asked, ElementsAre("http://ombrelune.localhost/index.html",
                                   "http://ombrelune.localhost/nothing.js"));
    EXPECT_EQ(page.outcome, Loaded::Answered);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p>");
    EXPECT_EQ(missing.outcome, Loaded::Answered);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(other_port.outcome, Loaded::Answered);
    EXPECT_EQ(other_port.status, 404);
    EXPECT_EQ(m_environment.made.at(1).reason, "Not Found");
}

TEST_F(WebViewTest, FailedResponseLeavesTheRequestToTheNetwork) {
    m_environment.fail_responses = true;
    auto view = attach();
    ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", [](const WebRequest&) {
        return std::optional<WebResponse>(WebResponse{});
    }));
    // Invoked directly, since the request helper expects S_OK. The filter does answer, but the
    // environment cannot make the response, so the handler reports failure and sets nothing.
    FakeRequestedArgs arguments("GET", "https://jogo.example/a.png");
    EXPECT_TRUE(FAILED(m_web_view.WebResourceRequested->Invoke(&m_web_view, &arguments)));
    EXPECT_EQ(arguments.responses_set, 0);
}

// A streamed answer waits on a deferral while its check runs off the main thread; it is given
// only when the check passes, and the runtime then reads it on a thread of its own after
// rewinding it. Otherwise the request goes on to the network (the deferral completed, no
// response set).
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

        EXPECT_EQ(m_web_view.load("GET", "https://jogo.example/dados/grande.bin").outcome,
                  Loaded::Waiting);
        FakeRequestedArgs& arguments = *m_web_view.requests.back();
        EXPECT_EQ(arguments.deferrals, 1);
        EXPECT_EQ(arguments.responses_set, 0);

        while (arguments.deferral.completed == 0)
            ASSERT_TRUE(m_queue.run_once_posted());
        EXPECT_NE(body->checked_on, std::thread::id());
        EXPECT_NE(body->checked_on, std::this_thread::get_id());
        EXPECT_EQ(arguments.deferral.completed, 1);
        const Loaded loaded = FakeWebView::use_answer(arguments);
        if (passes) {
            EXPECT_EQ(loaded.outcome, Loaded::Answered);
            EXPECT_EQ(loaded.body, "a large stored file");
            EXPECT_TRUE(loaded.read_off_the_ui_thread);
            EXPECT_EQ(m_environment.made.at(0).headers, "Content-Type: application/octet-stream");
        } else {
            EXPECT_EQ(loaded.outcome, Loaded::Network);
            EXPECT_TRUE(m_environment.made.empty());
        }
    }
}

// The runtime takes an answer whole, and large ones are reported to fail: a game file above
// the limit is declined and comes from the site.
TEST_F(WebViewTest, AnswersAboveTheLargestAreLeftToTheSite) {
    struct Sized final : BodyStream {
        explicit Sized(std::optional<std::uint64_t> length) : length(length) {}
        std::optional<std::uint64_t> size() const override { return length; }
        Result<std::size_t> read(std::span<std::byte>) override { return 0; }
        std::optional<std::uint64_t> length;
    };
    struct Case {
        const char* name;
        decltype(WebResponse::body) body;
        Loaded::Outcome outcome;
    };
    const std::vector<Case> cases{
        {"stream at the limit", std::make_shared<Sized>(kLargestAnswer), Loaded::Waiting},
        {"stream above it", std::make_shared<Sized>(kLargestAnswer + 1), Loaded::Network},
        {"stream of unknown length", std::make_shared<Sized>(std::nullopt), Loaded::Network},
        {"bytes above it", std::string(kLargestAnswer + 1, 'x'), Loaded::Network},
        {"stored file of 256 MiB", std::make_shared<Sized>(std::uint64_t{256} << 20),
         Loaded::Network},
    };
    for (const Case& c : cases) {
        m_web_view = FakeWebView();
        int asked = 0;
        auto view = attach();
        ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", [&](const WebRequest&) {
            ++asked;
            return std::optional<WebResponse>(WebResponse{200, "OK", "", c.body});
        }));
        EXPECT_EQ(m_web_view.load("GET", "https://jogo.example/dados/a.bin").outcome, c.outcome)
            << c.name;
        EXPECT_EQ(asked, 1) << c.name;
        view->detach();
    }
}

TEST_F(WebViewTest, DetachingLetsRequestsWaitingForTheirCheckGoToTheNetwork) {
    auto view = attach();
    ASSERT_TRUE(view->add_request_filter(std::string(kSite) + "/*", [](const WebRequest&) {
        return std::optional<WebResponse>(
            WebResponse{200, "OK", "", std::make_shared<CheckedBody>("bytes", true)});
    }));
    m_web_view.load("GET", "https://jogo.example/dados/grande.bin");
    FakeRequestedArgs& arguments = *m_web_view.requests.back();

    view->detach();
    EXPECT_EQ(arguments.deferral.completed, 1);
    // The check's outcome, posted meanwhile, finds nothing left to answer.
    m_queue.run();
    EXPECT_EQ(arguments.deferral.completed, 1);
    EXPECT_EQ(FakeWebView::use_answer(arguments).outcome, Loaded::Network);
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
    // (Read here as a test reads it; the runtime's reading is the fakes' read_answer.)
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

    EXPECT_TRUE(m_web_view.load_document("https://jogo.example/app/"));
    EXPECT_FALSE(m_web_view.load_document("https://elsewhere.example/"));
    EXPECT_EQ(m_web_view.source, "https://jogo.example/app/");
    // Within the document: not a navigation the hook is asked about.
    m_web_view.same_document("https://jogo.example/app/#menu");
    EXPECT_THAT(judged, ElementsAre("https://jogo.example/app/", "https://elsewhere.example/"));
}

TEST_F(WebViewTest, WithoutHookEveryNavigationProceeds) {
    auto view = attach();
    EXPECT_TRUE(m_web_view.load_document("https://anywhere.example/"));
}

TEST_F(WebViewTest, NewWindowsAreHandledAndNothingOpens) {
    auto view = attach();
    // Its put_NewWindow is a stub: setting a window would fail. The page's window.open still
    // gets a window object from the runtime.
    EXPECT_FALSE(m_web_view.window_open());
}

// An answer reaches the document that asked, for as long as it is shown, whatever its address
// has become; a message of a document no longer shown names no page and gets no answer.
TEST_F(WebViewTest, AnswersReachTheDocumentThatAskedAndOnlyIt) {
    const std::string app = "https://jogo.example/app/";
    struct Case {
        const char* name;
        std::function<void(FakeWebView&)> before;  // after the first page, before the message
        std::string sender;
        std::function<void(FakeWebView&)> after;  // before the answer
        bool named;
        bool answered;
    };
    const auto nothing = [](FakeWebView&) {};
    const std::vector<Case> cases{
        {"same page", nothing, app, nothing, true, true},
        {"fragment change meanwhile", nothing, app,
         [&](FakeWebView& w) { w.same_document(app + "#patching"); }, true, true},
        {"pushState meanwhile", nothing, app,
         [&](FakeWebView& w) { w.same_document(app + "patch/2"); }, true, true},
        {"sent before a fragment change", [&](FakeWebView& w) { w.same_document(app + "#a"); }, app,
         nothing, true, true},
        {"reloaded meanwhile", nothing, app, [](FakeWebView& w) { w.reload(); }, true, false},
        {"replaced meanwhile", nothing, app,
         [](FakeWebView& w) { w.load_document("https://jogo.example/other/"); }, true, false},
        {"from a document already replaced",
         [](FakeWebView& w) { w.load_document("https://jogo.example/other/"); }, app, nothing,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_web_view = FakeWebView();
        m_messages.clear();
        m_replies.clear();
        auto view = attach([](WebViewOptions& o) { o.label = "main"; });
        ASSERT_TRUE(m_web_view.load_document(app));
        c.before(m_web_view);
        ASSERT_EQ(m_web_view.message_from_page(c.sender, R"({"cmd":"app_info"})"), S_OK);
        ASSERT_EQ(m_messages.size(), 1u);
        EXPECT_EQ(m_messages[0].window_label, "main");
        EXPECT_EQ(m_messages[0].page_address, c.named ? c.sender : "");
        EXPECT_EQ(m_messages[0].text, R"({"cmd":"app_info"})");

        c.after(m_web_view);
        m_replies[0]("the answer");
        m_replies[0]("said twice");
        // Posted on the main thread's queue, not where the reply was given.
        EXPECT_THAT(m_web_view.posted, IsEmpty());
        m_queue.run();
        if (c.answered) {
            EXPECT_THAT(m_web_view.posted, ElementsAre("the answer"));
            EXPECT_THAT(m_web_view.posted_to_document, ElementsAre(m_web_view.document));
        } else {
            EXPECT_THAT(m_web_view.posted, IsEmpty());
        }
        view->detach();
        settle();
    }
}

TEST_F(WebViewTest, MessagesThatAreNotTextAreNotCalls) {
    auto view = attach();
    ASSERT_TRUE(m_web_view.load_document("https://jogo.example/app/"));
    ASSERT_EQ(m_web_view.message_from_page("https://jogo.example/app/", std::nullopt), S_OK);
    EXPECT_TRUE(m_messages.empty());
}

// Options with just a label, the name by which WebViews finds and removes a view; everything else
// keeps its default.
WebViewOptions labelled(std::string label) {
    WebViewOptions options;
    options.label = std::move(label);
    return options;
}

TEST(WebViewsTest, EventsReachEveryPageOnTheMainThread) {
    // Declared first and so destroyed last: views and the attached web views hold functions that
    // point to this queue. The fakes likewise outlive views.
    Queue queue;
    FakeWebView first_view, second_view;
    FakeEnvironment environment;
    WebViews views(queue.post());
    for (auto& [label, fake] :
         {std::pair<const char*, FakeWebView*>{"main", &first_view}, {"other", &second_view}}) {
        // The message handler can be null because no page sends a message in this test.
        auto view = WebView::attach(ComPtr<ICoreWebView2>(fake),
                                    ComPtr<ICoreWebView2Environment>(&environment), labelled(label),
                                    nullptr, queue.post());
        ASSERT_TRUE(view);
        views.add(*view);
    }

    // The payload is already JSON and is placed in the event as it stands; quoting it as a string
    // would give pages text instead of an object.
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
    // The first page has now had both events. The second was removed before the later one and
    // stays at 1.
    EXPECT_EQ(first_view.posted.size(), 2u);
    EXPECT_EQ(second_view.posted.size(), 1u);
    EXPECT_EQ(views.find("main")->label(), "main");
    // An unknown label gives null, so callers have to check before using the result.
    EXPECT_EQ(views.find("other"), nullptr);
}

}  // namespace
}  // namespace ombrelune::platform::windows::webview2
