// The environment's creation against a stand-in for the loader's entry points: the browser
// arguments and data folder it is created with, and the runtime check.

#include "platform/windows/webview2/environment.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../test_support.h"
#include "fakes.h"

namespace ombrelune::platform::windows::webview2 {
namespace {

using namespace testing;

constexpr COREWEBVIEW2_COLOR kDark{255, 16, 15, 24};

// The browser arguments the main window is built with.
constexpr char kBrowserArguments[] =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
    "--autoplay-policy=no-user-gesture-required --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";

// What the stand-in loader was called with, and how it answers.
struct LoaderCall {
    bool called = false;
    bool browser_folder_given = true;
    std::string data_folder;
    std::string arguments;
    std::string target_version;
    std::string background;  // the variable as the runtime would read it when it starts
    // A failing value makes fake_create return it at once, without invoking the completion
    // handler.
    HRESULT answer = S_OK;
    ICoreWebView2Environment* environment = nullptr;
} g_call;

HRESULT STDAPICALLTYPE
fake_create(PCWSTR browser_folder, PCWSTR data_folder, ICoreWebView2EnvironmentOptions* options,
            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed) {
    g_call.called = true;
    g_call.browser_folder_given = browser_folder != nullptr;
    g_call.data_folder = text_of(data_folder);
    TaskText arguments, version;
    options->get_AdditionalBrowserArguments(arguments.put());
    options->get_TargetCompatibleBrowserVersion(version.put());
    g_call.arguments = arguments.utf8();
    g_call.target_version = version.utf8();
    wchar_t background[16] = L"";
    GetEnvironmentVariableW(kBackgroundVariable, background, std::size(background));
    g_call.background = from_wide(background);
    if (FAILED(g_call.answer))
        return g_call.answer;
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler(completed);
    later([handler] { handler->Invoke(S_OK, g_call.environment); });
    return S_OK;
}

class EnvironmentTest : public ombrelune::testing::TempFolderTest {
  protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // g_call is global and outlives each test. Without this reset, a failing answer or a set
        // called flag would carry over into the next test. The environment pointer refers to a
        // member of this fixture and is good only while the test runs.
        g_call = LoaderCall{};
        g_call.environment = &m_environment;
    }
    FakeEnvironment m_environment;
};

TEST_F(EnvironmentTest, CreatedWithTheBrowserArgumentsVerbatimAndTheDataFolderMade) {
    ASSERT_EQ(std::string(kBrowserArguments).size(), 217u);
    const auto data_folder = folder() / L"Local" / L"com.ombrelune.desktop";
    auto options = EnvironmentOptions::make(to_wide(kBrowserArguments));
    std::optional<Result<ComPtr<ICoreWebView2Environment>>> made;

    auto started = create_environment(Loader{fake_create, nullptr}, data_folder, options.Get(),
                                      kDark, [&](auto result) { made = std::move(result); });

    ASSERT_TRUE(started) << started.error().message();
    EXPECT_FALSE(made);  // through the message loop, later
    MessageLoopLater::run_posted();
    EXPECT_TRUE(std::filesystem::is_directory(data_folder));  // with its missing parent
    EXPECT_FALSE(g_call.browser_folder_given);                // the installed runtime
    EXPECT_EQ(g_call.data_folder, from_wide(data_folder.native()));
    EXPECT_EQ(g_call.arguments, kBrowserArguments);
    EXPECT_EQ(g_call.target_version, from_wide(OMBRELUNE_WEBVIEW2_TARGET_VERSION));
    // Dark from the first frame: set before the runtime starts.
    EXPECT_EQ(g_call.background, "FF100F18");
    ASSERT_TRUE(made && *made);
    EXPECT_EQ(made->value().Get(), &m_environment);
}

TEST_F(EnvironmentTest, FailsWhenTheDataFolderCannotBeMadeOrTheLoaderRefuses) {
    auto options = EnvironmentOptions::make(L"");
    bool completed = false;
    auto note = [&](auto) { completed = true; };

    // A file stands where the folder must go: the loader is never asked.
    std::ofstream(folder() / L"blocked").put('x');
    EXPECT_FALSE(create_environment(Loader{fake_create, nullptr}, folder() / L"blocked" / L"data",
                                    options.Get(), kDark, note));
    EXPECT_FALSE(g_call.called);

    g_call.answer = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    auto refused = create_environment(Loader{fake_create, nullptr}, folder() / L"data",
                                      options.Get(), kDark, note);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("0x80070002"), std::string::npos)
        << refused.error().message();
    MessageLoopLater::run_posted();
    EXPECT_FALSE(completed);
}

TEST(BackgroundVariableTest, AlphaThenRedGreenBlueInHex) {
    EXPECT_EQ(background_variable(COREWEBVIEW2_COLOR{255, 16, 15, 24}), L"FF100F18");
    EXPECT_EQ(background_variable(COREWEBVIEW2_COLOR{0, 0, 0, 0}), L"00000000");
    EXPECT_EQ(background_variable(COREWEBVIEW2_COLOR{255, 255, 171, 1}), L"FFFFAB01");
}

// The loader reads an empty string as a value given (an empty language): what the options
// leave unset reads as null.
TEST(EnvironmentOptionsTest, UnsetStringsReadAsNull) {
    auto options = EnvironmentOptions::make(L"");
    auto read = [](auto getter) {
        LPWSTR value = reinterpret_cast<LPWSTR>(1);
        const HRESULT result = getter(&value);
        std::optional<std::string> text;
        if (value != nullptr)
            text = from_wide(value);
        CoTaskMemFree(value);
        return std::pair(result, text);
    };
    using Answer = std::pair<HRESULT, std::optional<std::string>>;
    EXPECT_EQ(read([&](LPWSTR* v) { return options->get_Language(v); }),
              Answer(S_OK, std::nullopt));
    EXPECT_EQ(read([&](LPWSTR* v) { return options->get_AdditionalBrowserArguments(v); }),
              Answer(S_OK, std::nullopt));
    EXPECT_EQ(read([&](LPWSTR* v) { return options->get_TargetCompatibleBrowserVersion(v); }),
              Answer(S_OK, from_wide(OMBRELUNE_WEBVIEW2_TARGET_VERSION)));
    ASSERT_EQ(options->put_Language(L"pt-BR"), S_OK);
    EXPECT_EQ(read([&](LPWSTR* v) { return options->get_Language(v); }), Answer(S_OK, "pt-BR"));
}

// The answer fake_version gives, global for the same reason as g_call. A null version hands out a
// null pointer, which is a different case from an empty string.
struct VersionAnswer {
    HRESULT result;
    const wchar_t* version;
} g_version;

HRESULT STDAPICALLTYPE fake_version(PCWSTR, ICoreWebView2EnvironmentOptions*, LPWSTR* version) {
    *version = g_version.version ? task_memory_copy(g_version.version) : nullptr;
    return g_version.result;
}

TEST(RuntimeVersionTest, NoVersionMeansNoRuntime) {
    auto options = EnvironmentOptions::make(L"");
    // The creation entry is null, so runtime_version has to manage with the version entry alone.
    const Loader loader{nullptr, fake_version};
    struct Case {
        VersionAnswer answer;
        bool found;
    };
    // S_OK by itself doesn't prove a runtime: a null or an empty version with S_OK must count as
    // none, just like a failing result.
    for (const Case& c : {Case{{S_OK, L"131.0.2903.70"}, true}, Case{{S_OK, nullptr}, false},
                          Case{{S_OK, L""}, false},
                          Case{{HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr}, false}}) {
        g_version = c.answer;
        auto version = runtime_version(loader, options.Get());
        EXPECT_EQ(version.has_value(), c.found) << (c.answer.version ? "version" : "none");
        if (version) {
            EXPECT_EQ(*version, "131.0.2903.70");
        }
    }
}

}  // namespace
}  // namespace ombrelune::platform::windows::webview2
