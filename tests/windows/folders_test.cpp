#include "platform/windows/folders.h"

#include <windows.h>
#include <gtest/gtest.h>

namespace ombrelune::platform::windows {
namespace {

TEST(WindowsFolders, ResolvesBothKnownFoldersAndTheTemporaryFolder) {
    const Folders folders = windows_folders();
    struct Case {
        const char* name;
        const std::optional<std::filesystem::path>& folder;
    };
    const Case kCases[] = {
        {"roaming", folders.roaming_data},
        {"local", folders.local_data},
        {"temp", folders.temp},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.folder.has_value());
        EXPECT_TRUE(c.folder->is_absolute()) << c.folder->string();
        EXPECT_FALSE(c.folder->native().ends_with(L"\\"));
        const DWORD attributes = GetFileAttributesW(c.folder->c_str());
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << c.folder->string();
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    EXPECT_NE(*folders.roaming_data, *folders.local_data);

    // The temporary folder is the one the system reports, separator aside.
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(length, 0u);
    // GetTempPathW gives a path ending in a backslash, so joining an empty part adds that
    // separator to the folder before comparing. The returned length leaves out the terminating
    // zero.
    EXPECT_EQ(*folders.temp / L"", std::filesystem::path(std::wstring(temp, length)));
}

}  // namespace
}  // namespace ombrelune::platform::windows
