#include <windows.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/fs.h"
#include "base/os_error.h"
#include "test_support.h"

namespace ombrelune {
namespace {

using testing::TempFolderTest;

// Wine's messages are worded differently from Windows', so these tests check the form: the
// system's message with nothing trailing, then the code.
void expect_system_form(const std::string& text, int code) {
    SCOPED_TRACE(text);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    // The strict comparison demands at least one character of message, without which back() below
    // would have nothing to read.
    ASSERT_GT(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    const std::string message = text.substr(0, text.size() - suffix.size());
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(message.back())));
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(text, os_error_text(code));
}

class OsErrorText : public TempFolderTest {};

TEST_F(OsErrorText, MissingFileCarriesTheSystemMessageAndCode) {
    const auto missing = read_file(folder() / L"missing.json", 1024);
    ASSERT_FALSE(missing);
    expect_system_form(missing.error().message(), ERROR_FILE_NOT_FOUND);

    // Both checks below read the thread's last error, so a system call put between them could
    // replace the value set here.
    SetLastError(ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(last_os_error_code(), ERROR_PATH_NOT_FOUND);
    expect_system_form(last_os_error_text(), ERROR_PATH_NOT_FOUND);
}

TEST_F(OsErrorText, AccessDeniedCarriesTheSystemMessageAndCode) {
    const std::filesystem::path locked = folder() / L"locked.txt";
    ASSERT_TRUE(write_file_replacing(locked, folder() / L"locked.part", "x"));
    ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));

    const auto removed = remove_file(locked);
    // The attribute is cleared before the first assertion on the result: a read-only file left
    // behind by an early return would resist the folder's clean-up.
    SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_FALSE(removed);
    expect_system_form(removed.error().message(), ERROR_ACCESS_DENIED);
}

TEST(OsErrorTextWithoutMessage, NamesBothCodes) {
    // No message table holds this code; FormatMessageW fails and says why.
    const std::string text = os_error_text(0x2FFF1234);
    // 0x2FFF1234 is 805245492 in decimal. The second code must start with a nonzero digit, so a
    // failure reported as error 0 does not match.
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(R"(OS Error 805245492 \(FormatMessageW\(\) returned error [1-9][0-9]*\))")))
        << text;
}

}  // namespace
}  // namespace ombrelune
