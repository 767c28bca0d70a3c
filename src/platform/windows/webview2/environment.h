#pragma once

// The web view's environment: its options (the browser arguments), the loader library that
// finds the installed runtime, and the environment's creation.

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "platform/windows/webview2/com.h"

namespace ombrelune::platform::windows::webview2 {

// The options the environment is created with. The SDK's own implementation of them needs a
// library MinGW lacks, so the port keeps them itself. Reference counted; main thread.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions {
  public:
    // `browser_arguments` are handed to the browser process verbatim. A string option left unset
    // (or empty) reads as null, as the loader expects of one not given.
    static ComPtr<ICoreWebView2EnvironmentOptions> make(std::wstring browser_arguments);

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override;
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override;
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override;
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override;
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override;

  private:
    EnvironmentOptions() = default;
    ~EnvironmentOptions() = default;

    std::wstring m_browser_arguments;
    std::wstring m_language;
    std::wstring m_target_version = OMBRELUNE_WEBVIEW2_TARGET_VERSION;
    BOOL m_single_sign_on = FALSE;
    std::atomic<ULONG> m_references{1};
};

// The loader's two entry points the port uses, with the SDK's signatures.
using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed);
using RuntimeVersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder,
                                                        ICoreWebView2EnvironmentOptions* options,
                                                        LPWSTR* version);

// WebView2Loader.dll, loaded at run time from the program's own folder (never by a search that
// could find another copy first), and kept loaded for the life of the process.
struct Loader {
    CreateEnvironmentFunction create_environment = nullptr;
    RuntimeVersionFunction runtime_version = nullptr;
};

// Loads the loader from `folder`; fails with the system's text when the library or one of its
// entry points is missing. Main thread.
Result<Loader> load_loader(const std::filesystem::path& folder);

// The folder of the running program. Any thread.
std::filesystem::path program_folder();

// The installed runtime's version as the loader finds it for `options`; fails (with the
// loader's error) when no usable runtime is installed for this user. Main thread.
Result<std::string> runtime_version(const Loader& loader, ICoreWebView2EnvironmentOptions* options);

// The variable the runtime reads its web views' first background colour from, before the
// first paint, and its value for `color`: hex digits of alpha, red, green and blue.
inline constexpr wchar_t kBackgroundVariable[] = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";
std::wstring background_variable(COREWEBVIEW2_COLOR color);

// Starts creating the environment with the runtime the loader finds, browser data in
// `data_folder` (created with its parents first; fails when it cannot be), and `options`; its
// web views paint `background` (alpha 0 or 255) from their first frame, set for the process
// (kBackgroundVariable) before the runtime starts.
// `completed` runs on the main thread once the environment exists or could not be made; until
// then the thread must keep dispatching its window messages. Fails at once when the loader
// refuses to start. Main thread.
using EnvironmentCompleted = std::function<void(Result<ComPtr<ICoreWebView2Environment>>)>;
Result<void> create_environment(const Loader& loader, const std::filesystem::path& data_folder,
                                ICoreWebView2EnvironmentOptions* options,
                                COREWEBVIEW2_COLOR background, EnvironmentCompleted completed);

// "message (HRESULT 0x...)" for a failed SDK call.
std::string hresult_text(std::string_view message, HRESULT result);

}  // namespace ombrelune::platform::windows::webview2
