#pragma once

// Fakes of what the window of the port deals with: a controller whose web view has a real child
// window, as the runtime's has, and the arguments of a lost process. Built on the generated stubs,
// like fakes.h.

#include "fakes.h"

namespace ombrelune::platform::windows::webview2::testing {

// A controller made for `environment.controller_parent`, holding `web_view`.
// Its rules, from the runtime's documentation:
// - the web view's own child window covers exactly the bounds it is given, and takes the mouse
//   there, so the parent gets no WM_NCHITTEST under it (feedback tracker #4538, #704);
// - WebView2.idl: MoveFocus "Moves focus into WebView"; NotifyParentWindowPositionChanged "tells
//   WebView that the main WebView parent (or any ancestor) HWND moved";
// - WebView2.idl: Close "Closes the WebView and cleans up the underlying browser instance".
class WindowedController final : public StubICoreWebView2Controller4 {
  public:
    WindowedController(FakeWebView& web_view, const FakeEnvironment& environment)
        : web_view(web_view), m_environment(environment) {
        register_child_class();
    }
    ~WindowedController() {
        if (IsWindow(child))
            DestroyWindow(child);
    }

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        web_view.AddRef();
        *out = &web_view;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
        bounds = value;
        if (child == nullptr)
            child = CreateWindowExW(0, L"OmbreluneTestWebView", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0,
                                    0, m_environment.controller_parent, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
        MoveWindow(child, value.left, value.top, value.right - value.left, value.bottom - value.top,
                   TRUE);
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
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        ++focus_moves;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        ++position_notices;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        ++closed;
        if (IsWindow(child))
            DestroyWindow(child);
        child = nullptr;
        return S_OK;
    }

    // The class of the web view's child window: the default answers, HTCLIENT everywhere.
    static void register_child_class() {
        static const bool registered = [] {
            WNDCLASSEXW window_class{};
            window_class.cbSize = sizeof window_class;
            window_class.lpfnWndProc = DefWindowProcW;
            window_class.hInstance = GetModuleHandleW(nullptr);
            window_class.lpszClassName = L"OmbreluneTestWebView";
            return RegisterClassExW(&window_class) != 0;
        }();
        (void)registered;
    }

    FakeWebView& web_view;
    HWND child = nullptr;
    RECT bounds{-1, -1, -1, -1};
    double zoom = 0;
    COREWEBVIEW2_COLOR background{};
    int external_drop = -1;
    int focus_moves = 0;
    int position_notices = 0;
    int closed = 0;

  private:
    const FakeEnvironment& m_environment;
};

class FakeProcessFailedArgs final : public StubICoreWebView2ProcessFailedEventArgs {
  public:
    explicit FakeProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind(kind) {}
    HRESULT STDMETHODCALLTYPE
    get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
        *out = kind;
        return S_OK;
    }
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
};

}  // namespace ombrelune::platform::windows::webview2::testing
