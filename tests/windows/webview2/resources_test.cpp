// The program's resources as Windows reads them, from this test program, which links them as
// ombrelune.exe will: the version, the icon the window class takes, and the manifest asking for
// the common controls that have the task dialog.

#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "../test_support.h"

namespace ombrelune::platform::windows::webview2 {
namespace {

std::wstring version_string(const std::vector<char>& block, const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &length))
        return L"<none>";
    return std::wstring(value, length > 0 ? length - 1 : 0);
}

TEST(ResourcesTest, VersionIconAndManifestAreThere) {
    const std::wstring self =
        (ombrelune::testing::program_folder() / L"webview2_window_tests.exe").native();
    const DWORD size = GetFileVersionInfoSizeW(self.c_str(), nullptr);
    ASSERT_NE(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(self.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The pointer returned lies inside block, so block must stay alive and unchanged while fixed
    // is read.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // MAKELONG takes the low word first: (1, 1) is 0x00010001 and (0, 2) is 0x00020000, together
    // 1.1.2.0.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 1));  // 1.1
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 2));  // .2.0
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    for (const wchar_t* name : {L"ProductName", L"FileDescription", L"CompanyName"})
        EXPECT_EQ(version_string(block, name), L"Ombrelune") << name;
    EXPECT_EQ(version_string(block, L"ProductVersion"), L"1.1.2");

    EXPECT_NE(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1)), nullptr);

    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(found, nullptr);
    const char* text = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
    // Resource data carries no terminating null, so the length has to come from SizeofResource.
    const std::string manifest(text, SizeofResource(nullptr, found));
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
              std::string::npos);
    EXPECT_NE(manifest.find("PerMonitorV2"), std::string::npos);
}

}  // namespace
}  // namespace ombrelune::platform::windows::webview2
