// The six patch commands as the command table carries them: names, where they run, argument
// decoding, and the "game-patch" event on its way to the pages.

#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "fixtures/https_server.h"
#include "fixtures/temp_dir.h"
#include "game/install_record.h"
#include "game/manifest.h"
#include "lib/commands.h"
#include "platform/headless/headless_platform.h"
#include "shell_harness.h"

namespace ombrelune {
namespace {

TEST(PatchCommands, RunThroughTheTableAndSendGamePatchEvents) {
    const CommandTable table = shell_command_table();
    for (const char* name :
         {"patch_status", "patch_pause", "patch_limit", "patch_disk", "patch_clear"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(table.find(name), nullptr);
        EXPECT_EQ(table.find(name)->runs_on, RunsOn::Main);
    }
    ASSERT_NE(table.find("patch_start"), nullptr);
    EXPECT_EQ(table.find("patch_start")->runs_on, RunsOn::Background);

    fixtures::HttpsServer server;
    const std::string body(5000, 'x');
    Manifest manifest("v9", "game");
    manifest.add_file("img/a.png", body.size(), to_hex(sha256(body)));
    server.reply("/app/manifest.json", {.body = write_manifest(manifest)});
    server.reply("/img/a.png", {.body = body});

    fixtures::TempDir home;
    std::vector<std::pair<std::string, std::string>> events;
    platform::headless::HeadlessHooks hooks;
    hooks.on_event = [&](const std::string& name, const std::string& payload) {
        events.emplace_back(name, payload);
    };
    platform::headless::HeadlessPlatform headless(
        platform::headless::HeadlessOptions::for_home(home.path()), hooks);
    App app(headless, SiteConfig{"127.0.0.1", server.port(), server.ca_file()});
    app.set_store(std::make_shared<PatchStore>(home / "game"));
    create_files_dir(home / "game");

    auto call = [&](const std::string& name, std::string_view args) {
        CommandContext context{app, name, "main", "https://127.0.0.1/app/", nullptr};
        Result<json::Value> result = table.find(name)->handler(context, *json::parse(args));
        return result ? json::serialize(*result) : "error: " + result.error().message();
    };
    std::vector<std::string> answers;
    const auto code = headless.event_loop().run([&]() -> Result<void> {
        // Events go to the main window's page, here one of the site.
        platform::WindowConfig window;
        window.label = "main";
        window.address = "https://127.0.0.1:" + std::to_string(server.port()) + "/app/";
        EXPECT_TRUE(headless.web_views().create_window(window));
        answers.push_back(call("patch_start", R"({"repair":null})"));
        answers.push_back(call("patch_disk", "{}"));
        answers.push_back(call("patch_limit", R"({"mb":5})"));
        answers.push_back(call("patch_limit", R"({"mb":-1})"));
        answers.push_back(call("patch_limit", "{}"));
        answers.push_back(call("patch_start", R"({"repair":"yes"})"));
        answers.push_back(call("patch_pause", "{}"));
        answers.push_back(call("patch_clear", "{}"));
        answers.push_back(call("patch_disk", "{}"));
        // After the events the run's thread posted, and what they post in turn.
        headless.event_loop().post(
            [&] { headless.event_loop().post([&] { headless.event_loop().quit(0); }); });
        return {};
    });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(answers.size(), 9u);
    EXPECT_EQ(answers[0], "null");
    EXPECT_EQ(answers[1], "5000");
    EXPECT_EQ(answers[2], "null");
    EXPECT_EQ(answers[3].rfind("error: invalid args `mb` for command `patch_limit`", 0), 0u)
        << answers[3];
    EXPECT_EQ(answers[4].rfind("error: invalid args `mb` for command `patch_limit`", 0), 0u)
        << answers[4];
    EXPECT_EQ(answers[5].rfind("error: invalid args `repair` for command `patch_start`", 0), 0u)
        << answers[5];
    EXPECT_EQ(answers[6], "null");
    EXPECT_EQ(answers[7], "null");
    EXPECT_EQ(answers[8], "0");
    EXPECT_EQ(app.store()->rate_limit.load(), 5u * 1048576);

    ASSERT_GE(events.size(), 3u);
    for (const auto& [name, payload] : events)
        EXPECT_EQ(name, "game-patch");
    EXPECT_EQ(events.front().second,
              R"({"state":"checking","done":0,"total":0,"files":0,"files_done":0,"speed":0.0,)"
              R"("error":"","version":"","repaired":0})");
    EXPECT_EQ(events.back().second,
              R"({"state":"ready","done":5000,"total":5000,"files":1,"files_done":)" +
                  std::to_string(app.store()->status().files_done) +
                  R"(,"speed":0.0,"error":"","version":"v9","repaired":0})");
    EXPECT_EQ(call("patch_status", "{}"), events.back().second);
}

// The events tell of the shell's work; a page that may call nothing hears none of them, though
// the navigation rules let it load (the site's host on another port, about:blank).
TEST(PatchCommands, EventsReachOnlyPagesThatMayCallTheShell) {
    struct Case {
        const char* page;
        bool hears;
    };
    const Case kCases[] = {
        {"http://ombrelune.localhost/index.html", true},
        {"ombrelune://localhost/index.html", true},
        {"https://ombrelune.com.br/app/", true},
        {"https://www.ombrelune.com.br/app/", false},
        {"https://ombrelune.com.br:8443/app/", false},
        {"about:blank", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.page);
        std::vector<std::string> heard;
        platform::headless::HeadlessHooks hooks;
        hooks.on_event = [&](const std::string& name, const std::string&) {
            heard.push_back(name);
        };
        testing::ShellHarness harness({}, hooks);
        ASSERT_TRUE(harness.run([&] {
            ASSERT_TRUE(harness.window()->navigate(c.page));
            ASSERT_EQ(harness.window()->page_address(), c.page);
            harness.app().emit("game-patch", json::Value::object());
        }));
        EXPECT_EQ(heard,
                  c.hears ? std::vector<std::string>{"game-patch"} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace ombrelune
