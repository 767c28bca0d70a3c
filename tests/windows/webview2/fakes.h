#pragma once

// Fakes of the web view SDK's interfaces that the port calls, recording what it asked. Built on
// the generated stubs (every other method returns E_NOTIMPL, so a call the port should not make
// fails loudly). The tests own the fakes; reference counts are kept but nothing is deleted.

#include <string>
#include <utility>
#include <vector>

#include "base/utf16.h"
#include "platform/windows/webview2/com.h"
#include "webview2_stubs.h"

namespace ombrelune::platform::windows::webview2::testing {

inline std::string text_of(LPCWSTR text) {
    return text ? from_wide(text) : std::string();
}

inline HRESULT give_text(const std::string& text, LPWSTR* out) {
    *out = task_memory_copy(to_wide(text));
    return S_OK;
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
    int zoom_control = -1;
    int web_messages = -1;
};

struct Filter {
    std::string uri;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    friend bool operator==(const Filter&, const Filter&) = default;
};

class FakeWebView final : public StubICoreWebView2_3 {
  public:
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        settings.AddRef();
        *out = &settings;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(
        LPCWSTR host, LPCWSTR folder, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND kind) override {
        mappings.push_back({text_of(host), text_of(folder), kind});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        filters.push_back({text_of(uri), context});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
        scripts.push_back(text_of(script));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        navigations.push_back(text_of(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return give_text(source, uri); }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        posted.push_back(text_of(text));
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

    struct Mapping {
        std::string host;
        std::string folder;
        COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND kind;
    };
    FakeSettings settings;
    std::vector<Mapping> mappings;
    std::vector<Filter> filters;
    std::vector<std::string> scripts;
    std::vector<std::string> navigations;
    std::vector<std::string> posted;
    std::string source;
    INT64 last_token = 0;
};

class FakeResponse final : public StubICoreWebView2WebResourceResponse {};

// A controller holding a fake web view, recording what the window asked of it.
class FakeController final : public StubICoreWebView2Controller4 {
  public:
    explicit FakeController(FakeWebView& web_view) : web_view(web_view) {}
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        web_view.AddRef();
        *out = &web_view;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
        bounds = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double value) override {
        zoom = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override {
        background = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override {
        external_drop = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close() override {
        ++closed;
        return S_OK;
    }
    FakeWebView& web_view;
    RECT bounds{-1, -1, -1, -1};
    double zoom = 0;
    COREWEBVIEW2_COLOR background{};
    int external_drop = -1;
    int closed = 0;
};

// Records each response made: the stream as given, status, reason and header text.
class FakeEnvironment final : public StubICoreWebView2Environment {
  public:
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status_code, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** out) override {
        if (fail_responses)
            return E_FAIL;
        made.push_back({ComPtr<IStream>(content), status_code, text_of(reason), text_of(headers)});
        response.AddRef();
        *out = &response;
        return S_OK;
    }
    struct Made {
        ComPtr<IStream> content;
        int status;
        std::string reason;
        std::string headers;
    };
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent,
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* completed) override {
        controller_parent = parent;
        if (controller == nullptr)
            return E_FAIL;
        // As the runtime does on a later turn of the message loop.
        return completed->Invoke(S_OK, controller);
    }
    std::vector<Made> made;
    FakeResponse response;
    bool fail_responses = false;
    ICoreWebView2Controller* controller = nullptr;
    HWND controller_parent = nullptr;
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
        response = given;
        ++responses_set;
        return S_OK;
    }
    FakeRequest request;
    FakeDeferral deferral;
    ICoreWebView2WebResourceResponse* response = nullptr;
    int responses_set = 0;
    int deferrals = 0;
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
    int cancel = -1;
};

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
        if (!text) {
            *out = nullptr;
            return E_INVALIDARG;
        }
        return give_text(*text, out);
    }
    std::string source;
    std::optional<std::string> text;
};

}  // namespace ombrelune::platform::windows::webview2::testing
