#include "platform/windows/webview2/environment.h"

#include <cstdio>
#include <cwchar>
#include <iterator>

#include "base/fs.h"
#include "base/os_error.h"

namespace ombrelune::platform::windows::webview2 {

namespace {

// A string option as the loader reads it: null when left unset (the loader takes an empty
// string as a value given, an empty language for one).
HRESULT give_out(const std::wstring& text, LPWSTR* value) {
    if (value == nullptr)
        return E_POINTER;
    if (text.empty()) {
        *value = nullptr;
        return S_OK;
    }
    *value = task_memory_copy(text);
    return *value == nullptr ? E_OUTOFMEMORY : S_OK;
}

template <typename Function>
Result<Function> entry_point(HMODULE library, const char* name) {
    auto* address = GetProcAddress(library, name);
    if (address == nullptr)
        return fail(std::string(name) + ": " + last_os_error_text());
    // Nothing checks that Function matches the real export: a wrong signature or calling
    // convention would only show when the pointer is called. The step through void* avoids GCC's
    // warning about casts between unlike function types.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(address));
}

}  // namespace

ComPtr<ICoreWebView2EnvironmentOptions> EnvironmentOptions::make(std::wstring browser_arguments) {
    ComPtr<ICoreWebView2EnvironmentOptions> options;
    auto* made = new EnvironmentOptions();
    made->m_browser_arguments = std::move(browser_arguments);
    // The count starts at 1, and Attach takes over that reference without adding another. A plain
    // assignment would leave the count at 2 and the object would never be deleted.
    options.Attach(made);
    return options;
}

HRESULT EnvironmentOptions::get_AdditionalBrowserArguments(LPWSTR* value) {
    return give_out(m_browser_arguments, value);
}
HRESULT EnvironmentOptions::put_AdditionalBrowserArguments(LPCWSTR value) {
    // Null stands for an empty string here, since a std::wstring must not be built from a null
    // pointer. The other string setters do the same.
    m_browser_arguments = value ? value : L"";
    return S_OK;
}
HRESULT EnvironmentOptions::get_Language(LPWSTR* value) {
    return give_out(m_language, value);
}
HRESULT EnvironmentOptions::put_Language(LPCWSTR value) {
    m_language = value ? value : L"";
    return S_OK;
}
HRESULT EnvironmentOptions::get_TargetCompatibleBrowserVersion(LPWSTR* value) {
    return give_out(m_target_version, value);
}
HRESULT EnvironmentOptions::put_TargetCompatibleBrowserVersion(LPCWSTR value) {
    m_target_version = value ? value : L"";
    return S_OK;
}
HRESULT EnvironmentOptions::get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) {
    if (allow == nullptr)
        return E_POINTER;
    *allow = m_single_sign_on;
    return S_OK;
}
HRESULT EnvironmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) {
    m_single_sign_on = allow;
    return S_OK;
}

HRESULT EnvironmentOptions::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr)
        return E_POINTER;
    // Just these two identifiers are answered. A caller asking for a later options interface gets
    // E_NOINTERFACE and has to manage with the four properties above.
    if (iid == IID_IUnknown || iid == IID_ICoreWebView2EnvironmentOptions) {
        *object = static_cast<ICoreWebView2EnvironmentOptions*>(this);
        // The pointer handed out counts as a new reference, which the caller must release.
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG EnvironmentOptions::Release() {
    // The new count is kept in a local because the object may be gone by the return, when
    // m_references can no longer be read.
    const ULONG left = --m_references;
    if (left == 0)
        delete this;
    return left;
}

std::string hresult_text(std::string_view message, HRESULT result) {
    char code[32];
    // HRESULT is signed, so it is cast to what %lX expects. E_POINTER, for example, ends as
    // "message (HRESULT 0x80004003)".
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return std::string(message) + " (HRESULT " + code + ")";
}

std::filesystem::path program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // A path that does not fit is cut off and the returned length equals the buffer's size, so
        // only a smaller length is a whole path. Otherwise the buffer doubles, 260 to 520 to 1040,
        // and the call is repeated. An empty path means the system call failed.
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

// `folder` should be absolute, because the altered search path is only defined for a full path.
Result<Loader> load_loader(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / L"WebView2Loader.dll";
    // By its full path, and with the library's own folder searched for what it needs: the
    // program's folder is the only place the loader may come from.
    HMODULE library = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr)
        return fail(from_wide(file.native()) + ": " + last_os_error_text());
    // The library handle is not freed on success: the pointers stored here lead into the library
    // and would dangle once it was unloaded.
    Loader loader;
    TRY_ASSIGN(loader.create_environment, entry_point<CreateEnvironmentFunction>(
                                              library, "CreateCoreWebView2EnvironmentWithOptions"));
    TRY_ASSIGN(loader.runtime_version,
               entry_point<RuntimeVersionFunction>(
                   library, "GetAvailableCoreWebView2BrowserVersionStringWithOptions"));
    return loader;
}

Result<std::string> runtime_version(const Loader& loader,
                                    ICoreWebView2EnvironmentOptions* options) {
    TaskText version;
    // The null browser folder makes the loader look for an installed runtime instead of one
    // shipped in a fixed folder.
    const HRESULT result = loader.runtime_version(nullptr, options, version.put());
    if (FAILED(result))
        return fail(hresult_text("no WebView2 runtime", result));
    std::string text = version.utf8();
    // Without a runtime the loader may succeed and name no version.
    if (text.empty())
        return fail("no WebView2 runtime");
    return text;
}

std::wstring background_variable(COREWEBVIEW2_COLOR color) {
    wchar_t text[9];
    std::swprintf(text, std::size(text), L"%02X%02X%02X%02X", color.A, color.R, color.G, color.B);
    return text;
}

Result<void> create_environment(const Loader& loader, const std::filesystem::path& data_folder,
                                ICoreWebView2EnvironmentOptions* options,
                                COREWEBVIEW2_COLOR background, EnvironmentCompleted completed) {
    TRY(make_directories(data_folder));
    // The colour set through the controller comes too late for the first frames, which are
    // white; the runtime reads this variable before it paints anything.
    if (!SetEnvironmentVariableW(kBackgroundVariable, background_variable(background).c_str()))
        return fail(std::string("WEBVIEW2_DEFAULT_BACKGROUND_COLOR: ") + last_os_error_text());
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [completed = std::move(completed)](HRESULT result,
                                           ICoreWebView2Environment* environment) -> HRESULT {
            if (FAILED(result) || environment == nullptr)
                completed(fail(hresult_text("the web view's environment could not be created",
                                            FAILED(result) ? result : E_POINTER)));
            else
                completed(ComPtr<ICoreWebView2Environment>(environment));
            return S_OK;
        });
    const HRESULT result =
        loader.create_environment(nullptr, data_folder.c_str(), options, handler.Get());
    if (FAILED(result))
        return fail(hresult_text("the web view's environment could not be created", result));
    return {};
}

}  // namespace ombrelune::platform::windows::webview2
