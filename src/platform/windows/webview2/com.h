#pragma once

// The few COM helpers the web view half of the Windows port needs: the SDK's header in the order
// it needs, a reference-holding pointer, owned task-memory text, and event handlers made from
// callables. Header-only; used by the port and by its tests' fakes.

#include <windows.h>
// The SDK header needs windows.h and the COM object headers first.
#include <WebView2.h>
#include <objidl.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "base/utf16.h"

namespace ombrelune::platform::windows::webview2 {

template <typename Interface>
using ComPtr = Microsoft::WRL::ComPtr<Interface>;

// Text the SDK hands over in task memory (every get_ of a string): freed with CoTaskMemFree.
class TaskText {
  public:
    TaskText() = default;
    TaskText(const TaskText&) = delete;
    TaskText& operator=(const TaskText&) = delete;
    ~TaskText() { CoTaskMemFree(m_text); }

    LPWSTR* put() {
        CoTaskMemFree(m_text);
        m_text = nullptr;
        return &m_text;
    }
    std::string utf8() const { return m_text ? from_wide(m_text) : std::string(); }

  private:
    LPWSTR m_text = nullptr;
};

// A copy of `text` in task memory, as the SDK's getters give their strings out; nullptr when
// memory runs out.
inline LPWSTR task_memory_copy(std::wstring_view text) {
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) {
        text.copy(copy, text.size());
        copy[text.size()] = L'\0';
    }
    return copy;
}

// One of the SDK's handler interfaces (a single Invoke), carried out by a callable. Reference
// counted like any COM object; the SDK calls it on the main thread.
template <typename Interface, typename Method = decltype(&Interface::Invoke)>
class Handler;

template <typename Interface, typename... Arguments>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Arguments...)> final
    : public Interface {
  public:
    using Function = std::function<HRESULT(Arguments...)>;

    Handler(const IID& iid, Function function) : m_iid(iid), m_function(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE Invoke(Arguments... arguments) override {
        return m_function(arguments...);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == m_iid) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

  private:
    ~Handler() = default;

    const IID& m_iid;
    Function m_function;
    std::atomic<ULONG> m_references{1};
};

// A new handler of `Interface` (identifier `iid`) that calls `function`, held once by the result.
template <typename Interface, typename Function>
ComPtr<Interface> make_handler(const IID& iid, Function function) {
    ComPtr<Interface> handler;
    handler.Attach(
        new Handler<Interface>(iid, typename Handler<Interface>::Function(std::move(function))));
    return handler;
}

}  // namespace ombrelune::platform::windows::webview2
