#pragma once

// Fakes of the web view SDK's interfaces that the port calls. They follow the runtime's
// documented rules, not the port's expectations: each rule cites where it is written
// (WebView2.idl of the pinned package, a how-to page, or a thread of the public feedback
// tracker). Built on the generated stubs (every other method returns E_NOTIMPL, so a call the
// port should not make fails loudly). The tests own the fakes; reference counts are kept but
// nothing is deleted.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf16.h"
#include "platform/windows/webview2/com.h"
#include "webview2_stubs.h"

namespace ombrelune::platform::windows::webview2::testing {

// Null becomes an empty string, so an empty recorded text may mean either.
inline std::string text_of(LPCWSTR text) {
    return text ? from_wide(text) : std::string();
}

// The receiver of a COM out string frees it, so a fresh copy goes out on each call and the fake
// keeps its own text.
inline HRESULT give_text(const std::string& text, LPWSTR* out) {
    *out = task_memory_copy(to_wide(text));
    return S_OK;
}

// The runtime's completions come "later", on a turn of the calling thread's message loop, never
// inside the call that started them (WebView2.idl 2256-2258, AddScriptToExecuteOnDocumentCreated
// "runs asynchronously, and you must wait for the completion handler to finish before the injected
// script is ready to run"; the environment and controller creations likewise hand their result
// to a completion handler). The fakes post them to a message-only window of their own.
class MessageLoopLater {
  public:
    static MessageLoopLater& instance() {
        static MessageLoopLater later;
        return later;
    }
    void post(std::function<void()> task) {
        m_tasks.push_back(std::move(task));
        PostMessageW(m_window, WM_APP, 0, 0);
    }
    // Dispatches the thread's messages until none is waiting: every completion posted so far
    // (and any it posts in turn) has run.
    static void run_posted() {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

  private:
    MessageLoopLater() {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"OmbreluneFakeRuntime";
        RegisterClassExW(&window_class);
        // Wine was seen to refuse a process's first window now and then (see event_loop.cpp).
        for (int attempt = 0; attempt < 5 && m_window == nullptr; ++attempt) {
            if (attempt > 0)
                Sleep(200);
            m_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0,
                                       HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
        }
    }
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message != WM_APP)
            return DefWindowProcW(window, message, wparam, lparam);
        auto& tasks = instance().m_tasks;
        if (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
        return 0;
    }
    HWND m_window = nullptr;
    std::deque<std::function<void()>> m_tasks;  // the fakes' thread only
};

inline void later(std::function<void()> task) {
    MessageLoopLater::instance().post(std::move(task));
}

// True when `object` marshals itself by the free-threaded marshaler: any thread may call it
// directly. A stream that does not is reached from the runtime's thread through a proxy whose
// calls run on the thread that made it, the UI thread (WebView2.idl 6808-6810, the response's
// Content: "Stream should be agile or be created from a background thread to prevent performance
// impact to the UI thread"; concepts/threading-model; tracker #3519: IAgileObject alone does not
// make an object marshal freely).
inline bool marshals_freely(IUnknown* object) {
    ComPtr<IUnknown> reference;
    if (FAILED(CoCreateFreeThreadedMarshaler(nullptr, &reference)))
        return false;
    ComPtr<IMarshal> reference_marshal;
    ComPtr<IMarshal> marshal;
    reference.As(&reference_marshal);
    if (object == nullptr || FAILED(object->QueryInterface(
                                 IID_IMarshal, reinterpret_cast<void**>(marshal.GetAddressOf()))))
        return false;
    CLSID expected{};
    CLSID given{};
    reference_marshal->GetUnmarshalClass(IID_IUnknown, reference.Get(), MSHCTX_INPROC, nullptr,
                                         MSHLFLAGS_NORMAL, &expected);
    if (FAILED(marshal->GetUnmarshalClass(IID_IUnknown, object, MSHCTX_INPROC, nullptr,
                                          MSHLFLAGS_NORMAL, &given)))
        return false;
    return IsEqualCLSID(expected, given);
}

class FakeSettings final : public StubICoreWebView2Settings {
  public:
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) override {
        zoom_control = enabled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) override {
        web_messages = enabled;
        return S_OK;
    }
    // -1 means never set. TRUE and FALSE arrive as 1 and 0, so a test can tell a setting left
    // alone from one switched off.
    int zoom_control = -1;
    int web_messages = -1;
};

// Who makes a request, as far as the filters' reach goes.
enum class Requester {
    MainFrame,
    SameOriginFrame,
    OtherOriginFrame,
    DedicatedWorker,
    SharedWorker,
    ServiceWorker,
};

struct Filter {
    std::string uri;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    // Absent: added with the deprecated call, which takes none.
    std::optional<COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS> source_kinds;
    friend bool operator==(const Filter&, const Filter&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Filter& filter) {
        out << filter.uri << " context " << filter.context << " kinds ";
        return filter.source_kinds ? out << std::hex << *filter.source_kinds << std::dec
                                   : out << "(deprecated call)";
    }
};

// WebView2.idl 2709-2720, the filters' `uri`: "a glob style wildcard string in which a `*` matches
// zero or more characters and a `?` matches exactly one character", over the whole URI "after ...
// any URI fragment has been removed".
inline bool glob_matches(std::string_view pattern, std::string_view text) {
    if (pattern.empty())
        return text.empty();
    if (pattern[0] == '*')
        return glob_matches(pattern.substr(1), text) ||
               (!text.empty() && glob_matches(pattern, text.substr(1)));
    return !text.empty() && (pattern[0] == '?' || pattern[0] == text[0]) &&
           glob_matches(pattern.substr(1), text.substr(1));
}

inline bool filter_reaches(const Filter& filter, Requester requester) {
    if (!filter.source_kinds) {
        // WebView2.idl 2697-2700, AddWebResourceRequestedFilter: "deprecated ... It will cause the
        // WebResourceRequested event to fire only for the main frame and its same-origin
        // iframes" (tracker #1114, #2341).
        return requester == Requester::MainFrame || requester == Requester::SameOriginFrame;
    }
    // WebView2.idl 1442-1454, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS: documents (every
    // frame and dedicated worker), shared workers, service workers.
    const auto kinds = static_cast<unsigned>(*filter.source_kinds);
    switch (requester) {
        case Requester::SharedWorker:
            return kinds & COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER;
        case Requester::ServiceWorker:
            return kinds & COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER;
        default:
            return kinds & COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
    }
}

// A response made by the environment, as the port gave it.
class FakeResponse final : public StubICoreWebView2WebResourceResponse {
  public:
    ComPtr<IStream> content;
    int status = 0;
    std::string reason;
    std::string headers;
};

class FakeRequest final : public StubICoreWebView2WebResourceRequest {
  public:
    FakeRequest(std::string method, std::string uri)
        : method(std::move(method)), uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return give_text(method, out); }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_text(uri, out); }
    std::string method;
    std::string uri;
};

class FakeDeferral final : public StubICoreWebView2Deferral {
  public:
    HRESULT STDMETHODCALLTYPE Complete() override {
        ++completed;
        return S_OK;
    }
    int completed = 0;
};

class FakeRequestedArgs final : public StubICoreWebView2WebResourceRequestedEventArgs {
  public:
    FakeRequestedArgs(std::string method, std::string uri) : request(method, uri) {}
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
        ++deferrals;
        deferral.AddRef();
        *out = &deferral;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        request.AddRef();
        *out = &request;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* given) override {
        response = static_cast<FakeResponse*>(given);
        ++responses_set;
        return S_OK;
    }
    FakeRequest request;
    FakeDeferral deferral;
    FakeResponse* response = nullptr;
    int responses_set = 0;
    int deferrals = 0;
};

// What the page got for one request, once the runtime has used the port's answer.
struct Loaded {
    enum Outcome {
        FileNotFound,  // a mapped host's folder lacks the file
        Network,       // no answer: the request went on to the network
        Answered,
        Waiting,     // the port holds a deferral not yet completed
        Unreadable,  // the answer's stream could not be rewound or read
    } outcome = Network;
    int status = 0;
    std::string body;
    bool read_off_the_ui_thread = false;
    bool raised = false;  // WebResourceRequested was raised for it
};

// The runtime's reading of an answer's stream. It rewinds the stream and reads it to its end
// (tracker #2679, the maintainers' answer; WebView2.idl 6810, the response's Content: "return S_OK
// to Read runs until all data is exhausted"), on a thread of its own when the stream marshals
// freely, else through the UI thread (see marshals_freely).
inline Loaded read_answer(FakeResponse& response) {
    Loaded loaded;
    loaded.outcome = Loaded::Answered;
    loaded.status = response.status;
    IStream* stream = response.content.Get();
    if (stream == nullptr)
        return loaded;
    auto read_all = [&] {
        LARGE_INTEGER start{};
        if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) {
            loaded.outcome = Loaded::Unreadable;
            return;
        }
        char buffer[4096];
        for (;;) {
            ULONG count = 0;
            const HRESULT result = stream->Read(buffer, sizeof buffer, &count);
            if (FAILED(result)) {
                loaded.outcome = Loaded::Unreadable;
                return;
            }
            loaded.body.append(buffer, count);
            if (result != S_OK || count == 0)
                return;
        }
    };
    loaded.read_off_the_ui_thread = marshals_freely(stream);
    if (loaded.read_off_the_ui_thread)
        std::thread(read_all).join();
    else
        read_all();
    return loaded;
}

class FakeContentLoadingArgs final : public StubICoreWebView2ContentLoadingEventArgs {};

class FakeSourceChangedArgs final : public StubICoreWebView2SourceChangedEventArgs {
  public:
    explicit FakeSourceChangedArgs(bool new_document) : new_document(new_document) {}
    HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* value) override {
        *value = new_document ? TRUE : FALSE;
        return S_OK;
    }
    bool new_document;
};

class FakeNavigationArgs final : public StubICoreWebView2NavigationStartingEventArgs {
  public:
    explicit FakeNavigationArgs(std::string uri) : uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_text(uri, out); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel = value;
        return S_OK;
    }
    std::string uri;
    // Stays -1 when the handler lets a navigation go on without touching it; 0 means it was
    // explicitly allowed and 1 that it was cancelled.
    int cancel = -1;
};

// Only put_Handled is answered: a handler that asks for the new window's address gets E_NOTIMPL
// from the stub.
class FakeNewWindowArgs final : public StubICoreWebView2NewWindowRequestedEventArgs {
  public:
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value;
        return S_OK;
    }
    int handled = -1;
};

class FakeMessageArgs final : public StubICoreWebView2WebMessageReceivedEventArgs {
  public:
    FakeMessageArgs(std::string source, std::optional<std::string> text)
        : source(std::move(source)), text(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give_text(source, out); }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
        // No text stands for a message that isn't a string, which the SDK reports as E_INVALIDARG.
        // An empty string is still text and succeeds.
        if (!text) {
            *out = nullptr;
            return E_INVALIDARG;
        }
        return give_text(*text, out);
    }
    std::string source;
    std::optional<std::string> text;
};

class FakeWebView final : public StubICoreWebView2_22 {
  public:
    // A runtime older than the interface of the filters with source kinds.
    bool has_source_kind_filters = true;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!has_source_kind_filters && iid == IID_ICoreWebView2_22) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return StubICoreWebView2_22::QueryInterface(iid, object);
    }
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        settings.AddRef();
        *out = &settings;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(
        LPCWSTR host, LPCWSTR folder, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND) override {
        mapped_hosts.push_back(text_of(host));
        (void)folder;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        filters.push_back({text_of(uri), context, std::nullopt});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
        // WebView2.idl 11767-11768: "API returns E_INVALIDARG if requestSourceKinds equals to
        // zero".
        if (kinds == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_NONE)
            return E_INVALIDARG;
        filters.push_back({text_of(uri), context, kinds});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* completed) override {
        scripts.push_back(text_of(script));
        ++scripts_pending;
        ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> handler(completed);
        later([this, handler] {
            --scripts_pending;
            if (handler)
                handler->Invoke(fail_scripts ? E_FAIL : S_OK, fail_scripts ? nullptr : L"1");
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        navigations.push_back(text_of(uri));
        ready_at_navigation.push_back({scripts_pending, filters.size()});
        return S_OK;
    }
    // WebView2.idl 2030-2034, Source: "The URI of the current top level document" (it changes on
    // fragment navigations and history.pushState; a reload keeps it).
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return give_text(source, uri); }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        posted.push_back(text_of(text));
        posted_to_document.push_back(document);
        return S_OK;
    }

#define OMBRELUNE_FAKE_EVENT(Name, Handler)                                               \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) \
        override {                                                                        \
        Name = handler;                                                                   \
        token->value = ++last_token;                                                      \
        return S_OK;                                                                      \
    }                                                                                     \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken) override {            \
        Name.Reset();                                                                     \
        return S_OK;                                                                      \
    }                                                                                     \
    ComPtr<Handler> Name;
    OMBRELUNE_FAKE_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
    OMBRELUNE_FAKE_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
    OMBRELUNE_FAKE_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
    OMBRELUNE_FAKE_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
    OMBRELUNE_FAKE_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
    OMBRELUNE_FAKE_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)

    // --- What the window follows (window_test, host_test; see fakes_window.h) ---
    OMBRELUNE_FAKE_EVENT(ContainsFullScreenElementChanged,
                         ICoreWebView2ContainsFullScreenElementChangedEventHandler)
    OMBRELUNE_FAKE_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
    // WebView2.idl: "Indicates if the WebView contains a fullscreen HTML element."
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) override {
        *contains = full_screen_element;
        return S_OK;
    }
    BOOL full_screen_element = FALSE;
    // --- end of what the window follows ---
#undef OMBRELUNE_FAKE_EVENT

    // --- The runtime's side: what pages do. ---

    // A request of the page, of `requester`. How.
    // - A host mapped to a folder is served from it inside the runtime and never raises
    //   WebResourceRequested, whatever the filters (how-to/webresourcerequested: "For URLs with
    //   virtual hostnames, using the WebResourceRequested event isn't supported"; tracker #2103,
    //   #2685, #3038). These tests map no file: a mapped request fails, ERR_FILE_NOT_FOUND.
    // - Otherwise the event is raised when a filter reaches the requester and its pattern covers
    //   the address without its fragment (WebView2.idl 2709-2720); no answer, or none
    //   made, and the request goes to the network.
    Loaded load(const std::string& method, const std::string& uri,
                Requester requester = Requester::MainFrame) {
        Loaded loaded;
        const std::string host = host_of(uri);
        for (const std::string& mapped : mapped_hosts)
            if (mapped == host) {
                loaded.outcome = Loaded::FileNotFound;
                return loaded;
            }
        const std::string unfragmented = uri.substr(0, uri.find('#'));
        bool covered = false;
        for (const Filter& filter : filters)
            covered = covered ||
                      (glob_matches(filter.uri, unfragmented) && filter_reaches(filter, requester));
        if (!covered || !WebResourceRequested)
            return loaded;
        requests.push_back(std::make_unique<FakeRequestedArgs>(method, uri));
        FakeRequestedArgs& arguments = *requests.back();
        loaded.raised = true;
        if (FAILED(WebResourceRequested->Invoke(this, &arguments)))
            return loaded;
        return use_answer(arguments);
    }

    // What the page got for a request the port was offered: nothing yet while the port holds
    // the request's deferral (WebView2.idl 2676-2677, add_WebResourceRequested: "If a deferral is
    // taken, then the web resource requested is blocked until the deferral is completed"), else the
    // answer as the runtime reads it, or the network.
    static Loaded use_answer(const FakeRequestedArgs& arguments) {
        Loaded loaded;
        if (arguments.deferrals > arguments.deferral.completed)
            loaded.outcome = Loaded::Waiting;
        else if (arguments.response != nullptr)
            loaded = read_answer(*arguments.response);
        loaded.raised = true;
        return loaded;
    }

    // A new document: NavigationStarting (WebView2.idl 2073: main frame only, not for same-document
    // navigations), then, unless cancelled, SourceChanged as a new document and ContentLoading
    // (2110: "SourceChanged runs before ContentLoading for navigation to a new document"). False
    // when the port cancelled it.
    bool load_document(const std::string& uri) {
        if (!start_navigation(uri))
            return false;
        const bool changed = uri != source;
        source = uri;
        if (changed)
            raise_source_changed(true);
        raise_content_loading();
        return true;
    }
    // A fragment navigation or history.pushState: the same document, a new Source; no
    // NavigationStarting, no ContentLoading (WebView2.idl 2092-2094, ContentLoading: "does not
    // trigger if a same page navigation occurs").
    void same_document(const std::string& uri) {
        source = uri;
        raise_source_changed(false);
    }
    // A reload: a new document at the same Source; SourceChanged "does not trigger for ... page
    // refreshes" (WebView2.idl 2107-2109).
    void reload() {
        if (!start_navigation(source))
            return;
        raise_content_loading();
    }
    // The top document's window.chrome.webview.postMessage; `sender` is its own address
    // (WebView2.idl 2366-2368 and 11290: WebMessageReceived's Source is the URI of the document
    // that sent it).
    HRESULT message_from_page(const std::string& sender, std::optional<std::string> text) {
        FakeMessageArgs arguments(sender, std::move(text));
        return WebMessageReceived ? WebMessageReceived->Invoke(this, &arguments) : S_OK;
    }
    // window.open: with NewWindowRequested handled and no new window set, nothing opens, and the
    // opener still gets a (dummy) WindowProxy, not null (WebView2.idl 5670-5675, NewWindow and
    // Handled). True when the runtime opened a window of its own.
    bool window_open() {
        FakeNewWindowArgs arguments;
        if (NewWindowRequested)
            NewWindowRequested->Invoke(this, &arguments);
        return arguments.handled != TRUE;
    }

    // What was in place when a navigation started.
    struct Readiness {
        int scripts_pending;  // page scripts whose registration had not completed
        std::size_t filters;  // filters added
        friend bool operator==(const Readiness&, const Readiness&) = default;
        friend std::ostream& operator<<(std::ostream& out, const Readiness& ready) {
            return out << ready.scripts_pending << " scripts pending, " << ready.filters
                       << " filters";
        }
    };
    FakeSettings settings;
    std::vector<std::string> mapped_hosts;
    std::vector<Filter> filters;
    std::vector<std::string> scripts;
    int scripts_pending = 0;
    bool fail_scripts = false;
    std::vector<std::string> navigations;
    std::vector<Readiness> ready_at_navigation;  // one for each navigation
    std::vector<std::string> posted;
    std::vector<int> posted_to_document;  // which document got each message
    std::vector<std::unique_ptr<FakeRequestedArgs>> requests;
    std::string source;
    int document = 0;
    INT64 last_token = 0;

  private:
    static std::string host_of(const std::string& uri) {
        const auto start = uri.find("://");
        if (start == std::string::npos)
            return {};
        const auto end = uri.find_first_of(":/?#", start + 3);
        return uri.substr(start + 3, end == std::string::npos ? end : end - start - 3);
    }
    bool start_navigation(const std::string& uri) {
        if (!NavigationStarting)
            return true;
        FakeNavigationArgs arguments(uri);
        NavigationStarting->Invoke(this, &arguments);
        return arguments.cancel != TRUE;
    }
    void raise_source_changed(bool new_document) {
        FakeSourceChangedArgs arguments(new_document);
        if (SourceChanged)
            SourceChanged->Invoke(this, &arguments);
    }
    void raise_content_loading() {
        ++document;
        FakeContentLoadingArgs arguments;
        if (ContentLoading)
            ContentLoading->Invoke(this, &arguments);
    }
};

// Makes responses and controllers. Every response made is kept, in order.
class FakeEnvironment final : public StubICoreWebView2Environment {
  public:
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status_code, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** out) override {
        if (fail_responses)
            return E_FAIL;
        FakeResponse& response = made.emplace_back();
        response.content = content;
        response.status = status_code;
        response.reason = text_of(reason);
        response.headers = text_of(headers);
        *out = &response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent,
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* completed) override {
        controller_parent = parent;
        if (controller == nullptr)
            return E_FAIL;
        ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler(completed);
        later([this, handler] { handler->Invoke(S_OK, controller); });
        return S_OK;
    }
    std::deque<FakeResponse> made;
    bool fail_responses = false;
    ICoreWebView2Controller* controller = nullptr;
    HWND controller_parent = nullptr;
};

}  // namespace ombrelune::platform::windows::webview2::testing
