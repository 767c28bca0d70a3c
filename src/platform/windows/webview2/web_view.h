#pragma once

// The port contract's web view on WebView2, apart from the window that holds it: what the shell
// asks of a web view (navigation rules, no new windows, the page-side interface in the top frame,
// messages from pages and answers to them, events, the carried pages' origin, request
// interception) mapped onto an ICoreWebView2 and its environment. It talks to the SDK's
// interfaces only, so tests drive it with fakes of them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/platform.h"
#include "platform/request_filters.h"
#include "platform/windows/webview2/body_checker.h"
#include "platform/windows/webview2/com.h"
#include "platform/windows/webview2/shown_document.h"

namespace ombrelune::platform::windows::webview2 {

// What a web view is built with, from the window's configuration and the host.
struct WebViewOptions {
    std::string label;
    std::string injected_script;
    NavigationHook navigation_hook;  // absent: every navigation proceeds
    RequestHandler asset_handler;    // the carried pages; absent: every asset request is 404
    bool zoom_hotkeys = false;
};

// The largest answer the web view is given from a shell filter. The runtime reads an answer
// whole before the page sees it, and answers from about 65 MB up are reported to fail (feedback
// tracker #4816, open). Half that leaves a margin: a larger stored file is declined and comes
// from the game site, as on a machine without the install, which is slower but loads.
inline constexpr std::uint64_t kLargestAnswer = std::uint64_t{32} << 20;

// Queues a task for the main thread. Any thread.
using PostToMainThread = std::function<void(std::function<void()>)>;
// Receives a page's message and its reply; main thread.
using MessageSink = std::function<void(IpcMessage, IpcReply)>;

class WebView final : public std::enable_shared_from_this<WebView> {
  public:
    // Sets up `web_view` as the shell asks (settings, asset origin, request interception,
    // navigation and new-window handling, the page-side interface, messages). Fails with the
    // SDK's error when one of those calls fails. The page-side interface is registered through
    // the message loop: no page loads before it is ready (see navigate). Main thread.
    static Result<std::shared_ptr<WebView>> attach(ComPtr<ICoreWebView2> web_view,
                                                   ComPtr<ICoreWebView2Environment> environment,
                                                   WebViewOptions options, MessageSink on_message,
                                                   PostToMainThread post);

    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;
    ~WebView();

    const std::string& label() const { return m_options.label; }

    // The contract's request filters: the web view offers the requests the pattern covers, of
    // every kind (documents of every frame, dedicated, shared and service workers, where the
    // runtime can tell them), and the filters decide in the contract's order. The runtime sees
    // every request of a kind only for filters added before the first page loads: add them in
    // the same turn of the loop as the window is built. An answer above kLargestAnswer is
    // declined. Main thread.
    Result<void> add_request_filter(std::string pattern, RequestHandler handler);

    // Navigates the main frame; the navigation hook decides it like any other. The first
    // navigation waits for a later turn of the message loop and for the page-side interface's
    // registration, so that the filters added meanwhile and the interface are in place for the
    // first page. Main thread.
    Result<void> navigate(const std::string& address);

    // The address of the document the web view shows. Main thread.
    std::string page_address();

    // Posts `text` to the page the web view shows, as a web message. Main thread.
    void post_message(const std::string& text);

    // Ends the event handlers; later events are not handled. Requests waiting for their
    // answer's check go on to the network. Main thread.
    void detach();

  private:
    template <typename Handler>
    using AddHandler = HRESULT (STDMETHODCALLTYPE ICoreWebView2::*)(Handler*,
                                                                    EventRegistrationToken*);
    using RemoveHandler = HRESULT (STDMETHODCALLTYPE ICoreWebView2::*)(EventRegistrationToken);
    struct Token {
        EventRegistrationToken token{};
        RemoveHandler remove = nullptr;
    };

    WebView(ComPtr<ICoreWebView2> web_view, ComPtr<ICoreWebView2Environment> environment,
            WebViewOptions options, MessageSink on_message, PostToMainThread post);
    Result<void> set_up();

    HRESULT on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* arguments);
    HRESULT on_web_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* arguments);
    HRESULT on_web_message(ICoreWebView2WebMessageReceivedEventArgs* arguments);
    HRESULT on_source_changed(ICoreWebView2SourceChangedEventArgs* arguments);
    HRESULT on_content_loading(ICoreWebView2ContentLoadingEventArgs* arguments);
    HRESULT on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* arguments);

    // Has `on_event` handle the web view's event (`add`, `remove`, handler identifier `iid`)
    // until detach; fails with the SDK's error, naming `what`.
    template <typename Handler, typename Arguments>
    Result<void> subscribe(const IID& iid, AddHandler<Handler> add, RemoveHandler remove,
                           HRESULT (WebView::*on_event)(Arguments*), const char* what);

    // Adds the SDK's filter for `pattern`, of every kind the runtime can offer.
    Result<void> add_sdk_filter(const std::string& pattern);
    // The first navigation goes once both have happened.
    void first_turn_passed();
    void script_registered();
    void navigate_first_page();

    // A streamed answer is given only once its check has passed, which runs off the main thread:
    // the request waits on a deferral meanwhile.
    struct CheckedAnswer {
        ComPtr<ICoreWebView2WebResourceRequestedEventArgs> arguments;
        ComPtr<ICoreWebView2Deferral> deferral;
        WebResponse response;
    };
    HRESULT answer_once_checked(ICoreWebView2WebResourceRequestedEventArgs* arguments,
                                WebResponse response);
    // Gives the answer when its check passed; otherwise the request goes on to the network.
    void finish_checked(std::uint64_t id, const Result<void>& checked);

    ComPtr<ICoreWebView2> m_web_view;
    ComPtr<ICoreWebView2Environment> m_environment;
    WebViewOptions m_options;
    MessageSink m_on_message;
    PostToMainThread m_post;
    RequestFilters m_filters;
    std::vector<Token> m_tokens;
    std::map<std::uint64_t, CheckedAnswer> m_waiting_for_check;
    std::uint64_t m_last_check = 0;
    std::unique_ptr<BodyChecker> m_checker;  // made at the first streamed answer
    ShownDocument m_shown;
    bool m_turn_passed = false;
    bool m_script_ready = false;
    bool m_navigated = false;                 // the first navigation has gone
    std::optional<std::string> m_first_page;  // asked for before it could go
};

// The top-frame guard the page-side interface is wrapped in: the SDK runs scripts added for
// document creation in every frame. Any thread.
std::string top_frame_script(std::string_view script);

// The web message that carries an event to a page. Any thread.
std::string event_message(std::string_view name, std::string_view payload_json);

// The SDK's response for `response`, with status, reason and header text as given. Bytes in
// memory go into a memory stream of its own (no stream when one cannot be made, as an empty
// body); a streamed body is read as the SDK reads the response (new_body_stream), never whole.
// Fails with the SDK's error, or when bytes in memory are 4 GiB or more. Main thread.
Result<ComPtr<ICoreWebView2WebResourceResponse>> make_response(
    ICoreWebView2Environment& environment, const WebResponse& response);

// Every web view of the host, by window label, and what reaches all of them.
class WebViews {
  public:
    explicit WebViews(PostToMainThread post) : m_post(std::move(post)) {}

    void add(std::shared_ptr<WebView> web_view);                  // main thread
    void remove(const std::string& label);                        // main thread
    std::shared_ptr<WebView> find(std::string_view label) const;  // main thread

    // Posts the event to every page of every web view, on the main thread. Any thread.
    void emit(std::string name, std::string payload_json);

  private:
    PostToMainThread m_post;
    // Shared with the tasks emit queues, which may run after this object has gone.
    std::shared_ptr<std::map<std::string, std::shared_ptr<WebView>, std::less<>>> m_views =
        std::make_shared<std::map<std::string, std::shared_ptr<WebView>, std::less<>>>();
};

}  // namespace ombrelune::platform::windows::webview2
