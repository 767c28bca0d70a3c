#include "platform/windows/webview2/web_view.h"

#include <shlwapi.h>

#include <atomic>
#include <limits>
#include <system_error>

#include "base/json.h"
#include "platform/windows/webview2/body_stream.h"
#include "platform/windows/webview2/environment.h"
#include "url/url.h"

namespace ombrelune::platform::windows::webview2 {

namespace {

Result<void> check(HRESULT result, std::string_view what) {
    if (FAILED(result))
        return fail(hresult_text(what, result));
    return {};
}

// The carried pages' origin and the same host at another port. Those are never left to the
// network, where many resolvers send *.localhost to loopback and whatever listens there would
// answer; only the origin itself is the asset handler's.
enum class AssetHost { No, Origin, OtherPort };

AssetHost asset_host_of(std::string_view address) {
    // The parser lower-cases scheme and host, so no spelling of the host slips past.
    auto url = parse_url(address);
    if (!url || url->scheme() != "http" || !url->has_host() || url->host() != kAssetHost)
        return AssetHost::No;
    return url->port() ? AssetHost::OtherPort : AssetHost::Origin;
}

// Whether the runtime can take `response` whole; a stream of unknown length might be any size.
bool within_largest_answer(const WebResponse& response) {
    if (const auto* stream = std::get_if<std::shared_ptr<BodyStream>>(&response.body)) {
        const auto size = *stream ? (*stream)->size() : std::optional<std::uint64_t>(0);
        return size && *size <= kLargestAnswer;
    }
    return std::get<std::string>(response.body).size() <= kLargestAnswer;
}

WebResponse not_found() {
    return WebResponse{404, "Not Found", "Content-Type: text/plain; charset=utf-8", std::string()};
}

}  // namespace

std::string top_frame_script(std::string_view script) {
    // A function of its own keeps the guard's early return from ending anything but the wrapper;
    // the line breaks keep a trailing line comment of the script from swallowing the end.
    return "(function () {\nif (window.top !== window) return;\n" + std::string(script) + "\n})();";
}

std::string event_message(std::string_view name, std::string_view payload_json) {
    return "{\"event\":" + json::quote(name) + ",\"payload\":" + std::string(payload_json) + "}";
}

Result<ComPtr<ICoreWebView2WebResourceResponse>> make_response(
    ICoreWebView2Environment& environment, const WebResponse& response) {
    ComPtr<IStream> content;
    if (const auto* stream = std::get_if<std::shared_ptr<BodyStream>>(&response.body)) {
        if (*stream)
            content = new_body_stream(*stream);
    } else {
        const std::string& body = std::get<std::string>(response.body);
        // The memory stream takes a 32-bit length.
        if (body.size() >= std::numeric_limits<UINT>::max())
            return fail("response body too large");
        // The stream holds its own copy of the bytes. When it cannot be made, the response goes
        // without a body rather than not at all.
        content.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                         static_cast<UINT>(body.size())));
    }

    ComPtr<ICoreWebView2WebResourceResponse> made;
    TRY(check(environment.CreateWebResourceResponse(content.Get(), response.status,
                                                    to_wide(response.reason).c_str(),
                                                    to_wide(response.headers).c_str(), &made),
              "CreateWebResourceResponse"));
    return made;
}

WebView::WebView(ComPtr<ICoreWebView2> web_view, ComPtr<ICoreWebView2Environment> environment,
                 WebViewOptions options, MessageSink on_message, PostToMainThread post)
    : m_web_view(std::move(web_view)),
      m_environment(std::move(environment)),
      m_options(std::move(options)),
      m_on_message(std::move(on_message)),
      m_post(std::move(post)) {}

WebView::~WebView() {
    detach();
}

Result<std::shared_ptr<WebView>> WebView::attach(ComPtr<ICoreWebView2> web_view,
                                                 ComPtr<ICoreWebView2Environment> environment,
                                                 WebViewOptions options, MessageSink on_message,
                                                 PostToMainThread post) {
    std::shared_ptr<WebView> view(new WebView(std::move(web_view), std::move(environment),
                                              std::move(options), std::move(on_message),
                                              std::move(post)));
    TRY(view->set_up());
    return view;
}

template <typename Handler, typename Arguments>
Result<void> WebView::subscribe(const IID& iid, AddHandler<Handler> add, RemoveHandler remove,
                                HRESULT (WebView::*on_event)(Arguments*), const char* what) {
    // The handler holds the view weakly: the web view holds the handler.
    auto handler = make_handler<Handler>(
        iid, [weak = weak_from_this(), on_event](ICoreWebView2*, Arguments* arguments) {
            auto view = weak.lock();
            return view ? (view.get()->*on_event)(arguments) : S_OK;
        });
    EventRegistrationToken token{};
    TRY(check((m_web_view.Get()->*add)(handler.Get(), &token), what));
    m_tokens.push_back({token, remove});
    return {};
}

Result<void> WebView::set_up() {
    ComPtr<ICoreWebView2Settings> settings;
    TRY(check(m_web_view->get_Settings(&settings), "get_Settings"));
    TRY(check(settings->put_IsZoomControlEnabled(m_options.zoom_hotkeys ? TRUE : FALSE),
              "put_IsZoomControlEnabled"));
    TRY(check(settings->put_IsWebMessageEnabled(TRUE), "put_IsWebMessageEnabled"));

    // The carried pages' origin in its http form, answered by the asset handler alone. The host
    // is not mapped to a folder: the runtime would serve a mapped host itself and never raise
    // the event for it. The filter answers every request of the host (404 for what the handler
    // lacks), so none reaches the network, where many resolvers send *.localhost to loopback;
    // so does the second, for the same host at any port.
    TRY(add_sdk_filter(std::string(kAssetHttpOrigin) + "/*"));
    TRY(add_sdk_filter(std::string(kAssetHttpOrigin) + ":*"));

    TRY(subscribe(IID_ICoreWebView2WebResourceRequestedEventHandler,
                  &ICoreWebView2::add_WebResourceRequested,
                  &ICoreWebView2::remove_WebResourceRequested, &WebView::on_web_resource_requested,
                  "add_WebResourceRequested"));
    // The main frame's navigations only: frames have an event of their own, not handled here.
    TRY(subscribe(IID_ICoreWebView2NavigationStartingEventHandler,
                  &ICoreWebView2::add_NavigationStarting, &ICoreWebView2::remove_NavigationStarting,
                  &WebView::on_navigation_starting, "add_NavigationStarting"));
    TRY(subscribe(IID_ICoreWebView2NewWindowRequestedEventHandler,
                  &ICoreWebView2::add_NewWindowRequested, &ICoreWebView2::remove_NewWindowRequested,
                  &WebView::on_new_window_requested, "add_NewWindowRequested"));
    TRY(subscribe(IID_ICoreWebView2WebMessageReceivedEventHandler,
                  &ICoreWebView2::add_WebMessageReceived, &ICoreWebView2::remove_WebMessageReceived,
                  &WebView::on_web_message, "add_WebMessageReceived"));
    TRY(subscribe(IID_ICoreWebView2SourceChangedEventHandler, &ICoreWebView2::add_SourceChanged,
                  &ICoreWebView2::remove_SourceChanged, &WebView::on_source_changed,
                  "add_SourceChanged"));
    TRY(subscribe(IID_ICoreWebView2ContentLoadingEventHandler, &ICoreWebView2::add_ContentLoading,
                  &ICoreWebView2::remove_ContentLoading, &WebView::on_content_loading,
                  "add_ContentLoading"));

    std::weak_ptr<WebView> weak = weak_from_this();
    if (m_options.injected_script.empty()) {
        m_script_ready = true;
    } else {
        // Applies to every document created once the registration has completed, which the
        // runtime reports on a later turn of the loop; the first page waits for it.
        auto registered =
            make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                [weak](HRESULT, LPCWSTR) {
                    // A page whose interface failed to register still shows, rather than none:
                    // its calls then find no interface, which the page reports itself.
                    if (auto view = weak.lock())
                        view->script_registered();
                    return S_OK;
                });
        TRY(check(
            m_web_view->AddScriptToExecuteOnDocumentCreated(
                to_wide(top_frame_script(m_options.injected_script)).c_str(), registered.Get()),
            "AddScriptToExecuteOnDocumentCreated"));
    }
    // The filters the shell adds right after the window is built come before the first page.
    m_post([weak] {
        if (auto view = weak.lock())
            view->first_turn_passed();
    });
    return {};
}

Result<void> WebView::add_sdk_filter(const std::string& pattern) {
    // Where the runtime has them, filters with source kinds: the deprecated call reaches the
    // main frame and its same-origin frames only, not other frames or any worker.
    ComPtr<ICoreWebView2_22> with_kinds;
    if (SUCCEEDED(m_web_view->QueryInterface(IID_ICoreWebView2_22,
                                             reinterpret_cast<void**>(with_kinds.GetAddressOf()))))
        return check(with_kinds->AddWebResourceRequestedFilterWithRequestSourceKinds(
                         to_wide(pattern).c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                         COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL),
                     "AddWebResourceRequestedFilterWithRequestSourceKinds");
    return check(m_web_view->AddWebResourceRequestedFilter(to_wide(pattern).c_str(),
                                                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                 "AddWebResourceRequestedFilter");
}

void WebView::first_turn_passed() {
    m_turn_passed = true;
    navigate_first_page();
}

void WebView::script_registered() {
    m_script_ready = true;
    navigate_first_page();
}

void WebView::navigate_first_page() {
    if (m_navigated || !m_turn_passed || !m_script_ready)
        return;
    m_navigated = true;
    // Asked for earlier, when the caller could only be told that it was taken; an address the
    // web view refuses leaves the window on its background.
    if (m_first_page)
        (void)m_web_view->Navigate(to_wide(*m_first_page).c_str());
    m_first_page.reset();
}

void WebView::detach() {
    // A first page not yet asked of the web view is not asked of a detached one.
    m_navigated = true;
    m_first_page.reset();
    for (const Token& token : m_tokens)
        (m_web_view.Get()->*token.remove)(token.token);
    m_tokens.clear();
    m_checker.reset();  // waits for the check under way, if any
    for (auto& [id, waiting] : m_waiting_for_check)
        waiting.deferral->Complete();
    m_waiting_for_check.clear();
}

Result<void> WebView::add_request_filter(std::string pattern, RequestHandler handler) {
    // The SDK's pattern language reads "*" as any text, which covers at least what the
    // contract's trailing "*" does; the filters decide again by the contract's rule.
    TRY(add_sdk_filter(pattern));
    m_filters.add(std::move(pattern), std::move(handler));
    return {};
}

Result<void> WebView::navigate(const std::string& address) {
    if (!m_navigated) {
        m_first_page = address;
        return {};
    }
    return check(m_web_view->Navigate(to_wide(address).c_str()), "Navigate");
}

std::string WebView::page_address() {
    TaskText source;
    if (FAILED(m_web_view->get_Source(source.put())))
        return {};
    return source.utf8();
}

void WebView::post_message(const std::string& text) {
    m_web_view->PostWebMessageAsString(to_wide(text).c_str());
}

HRESULT WebView::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* arguments) {
    if (!m_options.navigation_hook)
        return S_OK;
    TaskText address;
    HRESULT result = arguments->get_Uri(address.put());
    // An address that cannot be read cannot be judged: it does not load.
    const bool allowed = SUCCEEDED(result) && m_options.navigation_hook(address.utf8());
    if (!allowed)
        result = arguments->put_Cancel(TRUE);
    return result;
}

HRESULT WebView::on_web_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* arguments) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    HRESULT result = arguments->get_Request(&request);
    if (FAILED(result))
        return result;
    TaskText method;
    TaskText address;
    if (FAILED(result = request->get_Method(method.put())) ||
        FAILED(result = request->get_Uri(address.put())))
        return result;

    const WebRequest web_request{method.utf8(), address.utf8()};
    std::optional<WebResponse> response;
    if (const AssetHost asset = asset_host_of(web_request.address); asset != AssetHost::No) {
        if (asset == AssetHost::Origin && m_options.asset_handler)
            response = m_options.asset_handler(web_request);
        if (!response)
            response = not_found();
    } else {
        response = m_filters.answer(web_request);
        if (response && !within_largest_answer(*response))
            response.reset();
    }
    // A request no filter answers is left as it is: the web view loads it from the network.
    if (!response)
        return S_OK;
    if (const auto* stream = std::get_if<std::shared_ptr<BodyStream>>(&response->body);
        stream && *stream)
        return answer_once_checked(arguments, std::move(*response));
    auto made = make_response(*m_environment.Get(), *response);
    if (!made)
        return E_FAIL;
    return arguments->put_Response(made->Get());
}

HRESULT WebView::answer_once_checked(ICoreWebView2WebResourceRequestedEventArgs* arguments,
                                     WebResponse response) {
    ComPtr<ICoreWebView2Deferral> deferral;
    const HRESULT result = arguments->GetDeferral(&deferral);
    if (FAILED(result))
        return result;
    std::shared_ptr<BodyStream> body = std::get<std::shared_ptr<BodyStream>>(response.body);
    const std::uint64_t id = ++m_last_check;
    m_waiting_for_check.emplace(
        id, CheckedAnswer{ComPtr<ICoreWebView2WebResourceRequestedEventArgs>(arguments),
                          std::move(deferral), std::move(response)});
    if (!m_checker) {
        try {
            m_checker = std::make_unique<BodyChecker>(m_post);
        } catch (const std::system_error&) {
            // No thread for the checks: this request, unanswered, goes on to the network.
            finish_checked(id, fail("no thread to check the answer on"));
            return S_OK;
        }
    }
    m_checker->check(std::move(body), [weak = weak_from_this(), id](Result<void> checked) {
        if (auto view = weak.lock())
            view->finish_checked(id, checked);
    });
    return S_OK;
}

void WebView::finish_checked(std::uint64_t id, const Result<void>& checked) {
    auto found = m_waiting_for_check.find(id);
    if (found == m_waiting_for_check.end())
        return;  // detached meanwhile
    CheckedAnswer waiting = std::move(found->second);
    m_waiting_for_check.erase(found);
    if (checked) {
        // When no response can be made, the request too goes on to the network.
        if (auto made = make_response(*m_environment.Get(), waiting.response))
            waiting.arguments->put_Response(made->Get());
    }
    waiting.deferral->Complete();
}

HRESULT WebView::on_source_changed(ICoreWebView2SourceChangedEventArgs* arguments) {
    BOOL new_document = FALSE;
    const HRESULT result = arguments->get_IsNewDocument(&new_document);
    if (FAILED(result))
        return result;
    if (new_document)
        m_shown.replaced(page_address());
    else
        m_shown.moved(page_address());
    return S_OK;
}

HRESULT WebView::on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* arguments) {
    // Handled, with no new window given: nothing opens, whatever asked.
    return arguments->put_Handled(TRUE);
}

HRESULT WebView::on_content_loading(ICoreWebView2ContentLoadingEventArgs*) {
    // Every new document, a reload's included, which keeps its address.
    m_shown.replaced(page_address());
    return S_OK;
}

HRESULT WebView::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* arguments) {
    if (!m_on_message)
        return S_OK;
    // The sender's own address, which the SDK gives with each message.
    TaskText source;
    TaskText text;
    HRESULT result = arguments->get_Source(source.put());
    if (FAILED(result))
        return result;
    // The page-side interface sends text only; anything else is not a call.
    if (FAILED(arguments->TryGetWebMessageAsString(text.put())))
        return S_OK;

    // A message of a document no longer shown names no page, and its answer has nowhere to go:
    // a web message reaches whatever document is shown.
    std::string sender = source.utf8();
    const std::optional<std::uint64_t> document = m_shown.sent_by_shown(sender);
    if (!document)
        sender.clear();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<WebView> weak = weak_from_this();
    IpcReply reply = [weak, post = m_post, answered, document](std::string answer) {
        if (!document || answered->exchange(true))
            return;
        post([weak, document, answer = std::move(answer)] {
            auto view = weak.lock();
            if (view && view->m_shown.number() == *document)
                view->post_message(answer);
        });
    };
    m_on_message(IpcMessage{m_options.label, std::move(sender), text.utf8()}, std::move(reply));
    return S_OK;
}

void WebViews::add(std::shared_ptr<WebView> web_view) {
    const std::string label = web_view->label();
    (*m_views)[label] = std::move(web_view);
}

void WebViews::remove(const std::string& label) {
    m_views->erase(label);
}

std::shared_ptr<WebView> WebViews::find(std::string_view label) const {
    auto found = m_views->find(label);
    return found == m_views->end() ? nullptr : found->second;
}

void WebViews::emit(std::string name, std::string payload_json) {
    std::weak_ptr<std::map<std::string, std::shared_ptr<WebView>, std::less<>>> views = m_views;
    m_post([views, message = event_message(name, payload_json)] {
        if (auto live = views.lock()) {
            for (auto& [label, view] : *live)
                view->post_message(message);
        }
    });
}

}  // namespace ombrelune::platform::windows::webview2
