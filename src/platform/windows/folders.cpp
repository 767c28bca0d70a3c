#include "platform/windows/folders.h"

#include <windows.h>
// The headers below need windows.h first.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <string>

namespace ombrelune::platform::windows {

namespace {

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
    PWSTR text = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &text);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(result) && text != nullptr && text[0] != L'\0')
        folder.emplace(text);
    // The buffer is the caller's to free, also when the call failed.
    CoTaskMemFree(text);
    return folder;
}

std::optional<std::filesystem::path> temp_folder() {
    std::wstring text(MAX_PATH + 1, L'\0');
    DWORD length = GetTempPathW(static_cast<DWORD>(text.size()), text.data());
    if (length > text.size()) {
        text.resize(length);
        length = GetTempPathW(static_cast<DWORD>(text.size()), text.data());
    }
    if (length == 0 || length > text.size())
        return std::nullopt;
    text.resize(length);
    // "C:\Users\me\AppData\Local\Temp\" comes with a separator at the end; keep a root's.
    if (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/'))
        text.pop_back();
    return std::filesystem::path(text);
}

}  // namespace

Folders windows_folders() {
    Folders folders;
    folders.roaming_data = known_folder(FOLDERID_RoamingAppData);
    folders.local_data = known_folder(FOLDERID_LocalAppData);
    folders.temp = temp_folder();
    return folders;
}

}  // namespace ombrelune::platform::windows
