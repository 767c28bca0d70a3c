#include "lib/setup_shell.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "base/fs.h"
#include "fixtures/temp_dir.h"
#include "shell_harness.h"

namespace ombrelune {
namespace {

using platform::headless::HeadlessOptions;
using testing::ShellHarness;

// The stream is a temporary, closed at the end of its statement, so the text is written out before
// start-up reads it. Binary mode keeps newlines as given.
void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SetupShell, BuildsTheSharedObjectsAndTheMainWindow) {
    ShellHarness harness;
    // run calls the lambda only if setup_shell succeeds, so without this outer assertion a failed
    // start-up would skip every check and still pass. An ASSERT failing inside leaves only the
    // lambda, but the failure is recorded against the test.
    ASSERT_TRUE(harness.run([&] {
        const auto app_dir = harness.home() / "local" / "com.ombrelune.desktop";
        App& app = harness.app();
        ASSERT_TRUE(app.state());
        EXPECT_EQ(app.state()->settings(), Settings{});
        EXPECT_FALSE(app.state()->guard_blocked.load());
        ASSERT_TRUE(app.store());
        EXPECT_EQ(app.store()->game_dir(), app_dir / "game");
        EXPECT_EQ(app.store()->status().state, "idle");
        EXPECT_TRUE(std::filesystem::is_directory(app_dir / "game" / "f"));

        auto window = harness.window();
        ASSERT_TRUE(window);
        const platform::WindowConfig& config = window->config();
        EXPECT_EQ(config.label, "main");
        EXPECT_EQ(config.title, "Ombrelune");
        EXPECT_EQ(config.address, "http://ombrelune.localhost/index.html");
        EXPECT_EQ(config.width, 1366);
        EXPECT_EQ(config.height, 768);
        EXPECT_EQ(config.min_width, 960);
        EXPECT_EQ(config.min_height, 600);
        EXPECT_FALSE(config.max_width || config.max_height);
        EXPECT_FALSE(config.decorations);
        EXPECT_TRUE(config.resizable && config.minimizable && config.maximizable &&
                    config.closable);
        // The window is built hidden and is visible only in the state checked further down, which
        // leaves time to apply stored settings first.
        EXPECT_FALSE(config.visible);
        EXPECT_TRUE(config.centered);
        EXPECT_FALSE(config.always_on_top || config.fullscreen || config.maximized ||
                     config.transparent);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(config.background, (platform::Color{16, 15, 24}));
        EXPECT_EQ(config.browser_arguments,
                  "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
                  "--autoplay-policy=no-user-gesture-required "
                  "--disable-background-timer-throttling --disable-renderer-backgrounding "
                  "--disable-backgrounding-occluded-windows");
        EXPECT_EQ(config.browser_arguments.size(), 217u);
        EXPECT_FALSE(config.zoom_hotkeys);
        EXPECT_EQ(config.data_directory, app_dir);
        EXPECT_NE(config.injected_script.find("\"k3y\""), std::string::npos);
        EXPECT_NE(config.injected_script.find("\"https://ombrelune.com.br\""), std::string::npos);
        EXPECT_TRUE(config.navigation_hook);

        // Shown and focused last, at the default size, centred on the 1920 x 1080 monitor.
        const auto& state = window->state();
        EXPECT_TRUE(state.visible && state.focused);
        EXPECT_FALSE(state.minimized || state.maximized || state.fullscreen);
        EXPECT_EQ(state.width, 1366);
        EXPECT_EQ(state.height, 768);
        // Centring halves the space left over: (1920 - 1366) / 2 = 277 across and (1080 - 768) / 2
        // = 156 down.
        EXPECT_EQ(state.x, 277);
        EXPECT_EQ(state.y, 156);
        EXPECT_EQ(state.zoom, 1.0);
        // The size is unsigned, so with fewer than two operations the index below would wrap round
        // to a huge value.
        ASSERT_GE(state.operations.size(), 2u);
        EXPECT_EQ(state.operations[state.operations.size() - 2], "show");
        EXPECT_EQ(state.operations.back(), "focus");

        // The settings file is not created at start-up.
        EXPECT_FALSE(std::filesystem::exists(harness.home() / "roaming"));
    }));
}

TEST(SetupShell, StoredSettingsApplyBeforeTheWindowShows) {
    struct Case {
        const char* file;
        std::vector<std::string> operations;  // from the first after building to the last
        bool fullscreen;
        bool maximized;
    };
    // The order is part of the check: zoom, full screen, then maximising or sizing, with show and
    // focus last. A file may leave keys out: without a zoom, set_zoom 1 is expected. Full screen
    // is followed by no maximise or resize, while a stored size is centred again once set.
    const Case kCases[] = {
        {R"({"mode":"fullscreen","zoom":1.25})",
         {"set_zoom 1.25", "set_fullscreen true", "show", "focus"},
         true,
         false},
        {R"({"mode":"maximized"})",
         {"set_zoom 1", "set_fullscreen false", "maximize", "show", "focus"},
         false,
         true},
        {R"({"size":"1280x720"})",
         {"set_zoom 1", "set_fullscreen false", "unmaximize", "set_inner_size 1280x720", "center",
          "show", "focus"},
         false,
         false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        ShellHarness harness;
        write_file(harness.home() / "roaming" / "com.ombrelune.desktop" / "settings.json", c.file);
        ASSERT_TRUE(harness.run([&] {
            const auto& state = harness.window()->state();
            // The first operation is the centring when the window was built.
            ASSERT_FALSE(state.operations.empty());
            EXPECT_EQ(state.operations.front(), "center");
            EXPECT_EQ(
                std::vector<std::string>(state.operations.begin() + 1, state.operations.end()),
                c.operations);
            EXPECT_EQ(state.fullscreen, c.fullscreen);
            EXPECT_EQ(state.maximized, c.maximized);
        }));
    }
}

TEST(SetupShell, CarriedPagesAreServedAtTheLocalOrigin) {
    ShellHarness harness;
    ASSERT_TRUE(harness.run([&] {
        struct Case {
            const char* method;
            const char* address;
            int status;
        };
        // The query and fragment play no part in finding a page, and HEAD is accepted beside GET.
        // Names match by case, and neither the root nor a folder falls back to an index page. POST
        // to a page that exists gives 405, not 404.
        const Case kCases[] = {
            {"GET", "http://ombrelune.localhost/index.html", 200},
            {"GET", "ombrelune://localhost/index.html", 200},
            {"GET", "http://ombrelune.localhost/guard.html?p=x.exe#top", 200},
            {"HEAD", "http://ombrelune.localhost/shell.css", 200},
            {"POST", "http://ombrelune.localhost/index.html", 405},
            {"GET", "http://ombrelune.localhost/", 404},
            {"GET", "http://ombrelune.localhost/INDEX.HTML", 404},
            {"GET", "http://ombrelune.localhost/art/", 404},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.address);
            auto response = harness.platform().request("main", {c.method, c.address});
            // An empty answer means the address is not handled here at all, unlike a 404; the last
            // check below relies on this.
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, c.status);
        }
        auto page =
            harness.platform().request("main", {"GET", "http://ombrelune.localhost/index.html"});
        ASSERT_TRUE(page);
        const std::string& body = std::get<std::string>(page->body);
        EXPECT_NE(body.find("<html"), std::string::npos);
        EXPECT_NE(page->headers.find("Content-Type: text/html; charset=utf-8\r\n"),
                  std::string::npos);
        EXPECT_NE(page->headers.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos);
        // The leading line break shows that the header starts its own line after another one; the
        // text also fixes the first two directives.
        EXPECT_NE(page->headers.find("\r\nContent-Security-Policy: base-uri 'self'; connect-src "),
                  std::string::npos);
        EXPECT_NE(page->headers.find(" https://ombrelune.com.br;"), std::string::npos);
        // The game site is not the local origin.
        EXPECT_FALSE(
            harness.platform().request("main", {"GET", "https://ombrelune.com.br/index.html"}));
    }));
}

// What another account may have left in the temporary folder under the name of this user's
// fallback folder.
enum class Planted { Nothing, PrivateFolder, OpenFolder, Link };

// False when the system cannot make what is asked for (a link, on Wine).
bool plant(Planted what, const std::filesystem::path& at, const std::filesystem::path& elsewhere) {
    namespace fs = std::filesystem;
    switch (what) {
        case Planted::Nothing:
            return true;
        case Planted::PrivateFolder:
            return make_private_directory(at).has_value();
        case Planted::OpenFolder:
            fixtures::make_folder_open_to_everyone(at);
            return true;
        case Planted::Link:
            fs::create_directories(elsewhere);
            return fixtures::make_link(elsewhere, at, true);
    }
    return false;
}

// Without a local data folder the game and the web view's data go to a folder of this user
// alone in the temporary folder, which every account can write to: never the shared
// "ombrelune" folder, and never a folder that someone else could have prepared.
TEST(SetupShell, WithoutALocalFolderOnlyAFolderOfTheUserAloneIsUsed) {
    struct Case {
        const char* name;
        Planted planted;
        bool used;
    };
    const Case kCases[] = {
        {"nothing there", Planted::Nothing, true},
        {"a private folder of the user", Planted::PrivateFolder, true},
        {"a folder open to everyone", Planted::OpenFolder, false},
        {"a link to another folder", Planted::Link, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ShellHarness harness([](HeadlessOptions& options) { options.local_data.reset(); });
        const auto temp = harness.home() / "tmp";
        std::filesystem::create_directories(temp);
        // The shared folder of earlier versions, with a record another account planted in it.
        write_file(temp / "ombrelune" / "game" / "installed.json",
                   R"({"v":"1","game":"planted","files":{"app.js":{"size":1,"hash":")" +
                       std::string(64, 'a') + R"("}}})");
        auto user = current_user_id();
        ASSERT_TRUE(user);
        const auto folder = temp / ("ombrelune-" + *user);
        if (!plant(c.planted, folder, harness.home() / "elsewhere")) {
            ASSERT_EQ(c.planted, Planted::Link);
            std::cout << fixtures::kNoLinksHere << ": " << c.name << " left out\n";
            continue;
        }

        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(harness.run([&] {
            const PatchStore& store = *harness.app().store();
            EXPECT_TRUE(store.served()->empty());
            EXPECT_EQ(store.game_value(), "");
            if (c.used) {
                EXPECT_EQ(store.game_dir(), folder / "game");
                EXPECT_TRUE(std::filesystem::is_directory(folder / "game" / "f"));
                EXPECT_EQ(harness.window()->config().data_directory, folder);
            } else {
                EXPECT_FALSE(store.has_game_dir());
                EXPECT_EQ(harness.window()->config().data_directory, std::filesystem::path());
                EXPECT_FALSE(std::filesystem::exists(folder / "game"));
                EXPECT_EQ(testing::outcome(harness.call("patch_start")),
                          "err:sem pasta própria para os arquivos do jogo");
            }
        }));
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("sem pasta própria para os arquivos do jogo") != std::string::npos,
                  !c.used)
            << said;
        if (c.used) {
            EXPECT_TRUE(make_private_directory(folder)) << "left private";
        }
    }
}

TEST(SetupShell, FailsWhenTheWebViewCannotBeBuilt) {
    // The local data folder is a file: the browser data folder cannot be created in it.
    ShellHarness harness;
    write_file(harness.home() / "local", "not a folder");
    // The empty body is not reached here, as run calls it only after a successful setup.
    auto setup = harness.run([] {});
    ASSERT_FALSE(setup);
    EXPECT_FALSE(setup.error().message().empty());
    EXPECT_EQ(harness.window(), nullptr);
}

TEST(SetupShell, SecondInstanceBringsTheWindowForward) {
    ShellHarness harness;
    ASSERT_TRUE(harness.run([&] {
        auto window = harness.window();
        // Start-up leaves the window visible and focused, so without this step the state checks
        // below would hold even if nothing happened.
        ASSERT_TRUE(window->minimize());
        on_second_instance(harness.app(), {"ombrelune"}, "/");
        EXPECT_FALSE(window->state().minimized);
        EXPECT_TRUE(window->state().visible);
        EXPECT_TRUE(window->state().focused);
        const auto& operations = window->state().operations;
        EXPECT_EQ(std::vector<std::string>(operations.end() - 3, operations.end()),
                  (std::vector<std::string>{"unminimize", "show", "focus"}));

        ASSERT_TRUE(window->close());
        on_second_instance(harness.app(), {}, "");  // no window: nothing happens
    }));
}

TEST(ShellMainDeathTest, SetupFailureIsFatalWithTheStartMessage) {
    // In this style the child starts the test program afresh and runs this test again up to the
    // death statement, instead of carrying on from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto home = testing::make_temp_home();
    write_file(home / "local", "not a folder");
    // Passes only if the child ends in failure and its error output matches; the pattern wants
    // some reason after the colon, not just the fixed text.
    EXPECT_DEATH(
        {
            platform::headless::HeadlessPlatform platform(HeadlessOptions::for_home(home));
            ShellOptions options;
            options.site = testing::test_site();
            shell_main(platform, options);
        },
        "erro ao abrir o Ombrelune: .+");
    // The block above dies in the child, so the parent carries on to here.
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace ombrelune
