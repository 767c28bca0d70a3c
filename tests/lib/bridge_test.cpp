#include "lib/bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/commands.h"
#include "shell_harness.h"

namespace ombrelune {
namespace {

using testing::outcome;
using testing::ShellHarness;

constexpr const char* kEntryPage = "http://ombrelune.localhost/index.html";
constexpr const char* kLauncherPage = "https://ombrelune.com.br/app/";

// Builds the whole text that app_info must give. The os part comes from build_os_name, so the
// expectation follows the platform; on 64-bit x86 Linux the name is also pinned to a literal, so a
// change of the name itself is noticed there.
std::string expected_app_info() {
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(config::build_os_name(), "linux x86_64");
#endif
    return R"(ok:{"version":"1.1.2","os":")" + std::string(config::build_os_name()) + "\"}";
}

// The real core commands plus stand-ins under the names of commands of other modules, so that
// the permission rules and the argument texts can be checked whatever this build carries.
struct StandIns {
    // Guards limit and background_thread, since patch_start writes from another thread than the
    // one the test reads on.
    std::mutex mutex;
    std::uint64_t limit = 0;
    std::thread::id background_thread;

    // The patch_limit and patch_start handlers capture this object by pointer, so it must outlive
    // the Bridge that holds the table. The tests declare it before the Bridge for that reason.
    CommandTable table() {
        CommandTable table;
        register_core_commands(table);
        table.add("patch_status", RunsOn::Main, [](CommandContext&, const json::Value&) {
            return Result<json::Value>(json::Value::object().set("state", "idle"));
        });
        table.add("open_external", RunsOn::Main,
                  [](CommandContext& context, const json::Value& args) -> Result<json::Value> {
                      // The decoded url is dropped. A missing one returns its error from here, and
                      // a good one answers null without opening anything.
                      TRY(Arguments(context.command, args).string("url"));
                      return json::Value();
                  });
        table.add("patch_limit", RunsOn::Main,
                  [this](CommandContext& context, const json::Value& args) -> Result<json::Value> {
                      // Decoding comes before the lock and the write, so a refused argument
                      // returns early and leaves limit at its old value.
                      TRY_ASSIGN(auto mb, Arguments(context.command, args).unsigned_integer("mb"));
                      std::lock_guard lock(mutex);
                      limit = mb;
                      return json::Value();
                  });
        table.add("patch_start", RunsOn::Background,
                  [this](CommandContext& context, const json::Value& args) -> Result<json::Value> {
                      {
                          // Recorded before the argument is decoded, so the thread is known even
                          // when the call ends in an argument error. The inner scope releases the
                          // mutex before decoding starts.
                          std::lock_guard lock(mutex);
                          background_thread = std::this_thread::get_id();
                      }
                      TRY_ASSIGN(auto repair,
                                 Arguments(context.command, args).optional_boolean("repair"));
                      // Echoes the decoded flag so the test can see it: true gives true, while
                      // null counts as not given and falls back to false.
                      return json::Value(repair.value_or(false));
                  });
        return table;
    }
};

// Turns the callback interface into a plain return value. The defaults describe an accepted window
// and the key the tests give their bridge, so a test names only what it varies. The callback must
// run exactly once: a second set_value would throw, and none at all would hang the test.
Result<json::Value> call(Bridge& bridge, std::string command, std::string page,
                         json::Value args = json::Value::object(), std::string window = "main",
                         std::string key = "k3y") {
    std::promise<Result<json::Value>> answer;
    auto future = answer.get_future();
    bridge.call(BridgeCall{std::move(command), std::move(args), std::move(key), std::move(window),
                           std::move(page)},
                [&answer](Result<json::Value> result) { answer.set_value(std::move(result)); });
    // Blocks the calling thread, which runs no queued tasks meanwhile. The answer must therefore
    // come during bridge.call or from another thread; one queued for this thread would never
    // arrive.
    return future.get();
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. Bad text records a
// failure and goes on with null.
json::Value parse(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

// Compares complete answers, not just success or failure. A forbidden page, a wrong window and an
// unknown name all give the same refusal wording, so the answer does not reveal whether a command
// exists.
TEST(Bridge, PermissionRulesDecideByContextWindowAndExactName) {
    struct Case {
        const char* page;
        const char* window;
        const char* command;
        const char* args;
        std::string expected;
    };
    const std::string app_info = expected_app_info();
    // The event rows depend on their order: listener numbers are shared by both pages of one
    // bridge, so the launcher page's listen gets 1, the local page's gets 2, and the unlisten row
    // then names 2. Another successful listen placed before them would shift these numbers.
    const Case kCases[] = {
        {kEntryPage, "main", "app_info", "{}", app_info},
        {"ombrelune://localhost/index.html", "main", "app_info", "{}", app_info},
        {kLauncherPage, "main", "app_info", "{}", app_info},
        {kLauncherPage, "main", "patch_status", "{}", R"(ok:{"state":"idle"})"},
        {"https://ombrelune.com.br/app/?x=1#y", "main", "patch_status", "{}",
         R"(ok:{"state":"idle"})"},
        // The site is exactly its host on the default port over https.
        {"https://www.ombrelune.com.br/app/", "main", "patch_status", "{}",
         "err:Command patch_status not allowed by ACL"},
        {"https://jogo.ombrelune.com.br/", "main", "patch_status", "{}",
         "err:Command patch_status not allowed by ACL"},
        {"https://ombrelune.com.br.example/", "main", "patch_status", "{}",
         "err:Command patch_status not allowed by ACL"},
        {"https://outro.example/app/", "main", "patch_status", "{}",
         "err:Command patch_status not allowed by ACL"},
        {"http://ombrelune.com.br/app/", "main", "patch_status", "{}",
         "err:Command patch_status not allowed by ACL"},
        {"https://ombrelune.com.br:8443/app/", "main", "patch_status", "{}",
         "err:Command patch_status not allowed by ACL"},
        {"about:blank", "main", "app_info", "{}", "err:Command app_info not allowed by ACL"},
        {"", "main", "app_info", "{}", "err:Command app_info not allowed by ACL"},
        // Only the window "main".
        {kEntryPage, "other", "app_info", "{}", "err:Command app_info not allowed by ACL"},
        {kLauncherPage, "Main", "app_info", "{}", "err:Command app_info not allowed by ACL"},
        // Names are exact; unknown names are refused like forbidden ones.
        {kLauncherPage, "main", "Patch_Start", "{}", "err:Command Patch_Start not allowed by ACL"},
        {kLauncherPage, "main", "patch_start ", "{}",
         "err:Command patch_start  not allowed by ACL"},
        {kLauncherPage, "main", "no_such_command", "{}",
         "err:Command no_such_command not allowed by ACL"},
        // Built-ins: the shared ten for both contexts, the default set for local pages only,
        // nothing that moves, resizes or fills the screen.
        {kLauncherPage, "main", "plugin:app|version", "{}", R"(ok:"1.1.2")"},
        {kLauncherPage, "main", "plugin:window|is_maximized", "{}", "ok:false"},
        {kLauncherPage, "main", "plugin:window|is_fullscreen", "{}", "ok:false"},
        {kLauncherPage, "main", "plugin:event|listen", R"({"event":"game-patch"})", "ok:1"},
        {kEntryPage, "main", "plugin:event|listen", R"({"event":"game-patch"})", "ok:2"},
        {kEntryPage, "main", "plugin:event|unlisten", R"({"event":"game-patch","eventId":2})",
         "ok:null"},
        {kEntryPage, "main", "plugin:event|listen", R"({"event":"a b"})",
         "err:invalid args `event` for command `plugin:event|listen`: event names may hold only "
         "letters, digits and the characters - / : _"},
        {kEntryPage, "main", "plugin:window|is_minimized", "{}", "ok:false"},
        {kLauncherPage, "main", "plugin:window|is_minimized", "{}",
         "err:Command plugin:window|is_minimized not allowed by ACL"},
        {kLauncherPage, "main", "plugin:window|set_size", "{}",
         "err:Command plugin:window|set_size not allowed by ACL"},
        {kLauncherPage, "main", "plugin:window|set_fullscreen", "{}",
         "err:Command plugin:window|set_fullscreen not allowed by ACL"},
        {kEntryPage, "main", "plugin:window|set_fullscreen", "{}",
         "err:Command plugin:window|set_fullscreen not allowed by ACL"},
        {kEntryPage, "main", "plugin:updater|check", "{}",
         "err:Command plugin:updater|check not allowed by ACL"},
        // Granted to local pages but not provided by this shell: unknown.
        {kEntryPage, "main", "plugin:menu|new", "{}",
         "err:Command plugin:menu|new not allowed by ACL"},
    };
    ShellHarness harness;
    StandIns stand_ins;
    ASSERT_TRUE(harness.run([&] {
        Bridge bridge(harness.app(), stand_ins.table(), "k3y");
        for (const Case& c : kCases) {
            // Names the row in a failure report, since all rows fail at the same source line.
            SCOPED_TRACE(std::string(c.page) + " " + c.window + " " + c.command);
            EXPECT_EQ(outcome(call(bridge, c.command, c.page, parse(c.args), c.window)),
                      c.expected);
        }
    }));
}

TEST(Bridge, ArgumentsAreCheckedBeforeTheCommandRuns) {
    ShellHarness harness;
    StandIns stand_ins;
    ASSERT_TRUE(harness.run([&] {
        Bridge bridge(harness.app(), stand_ins.table(), "k3y");
        EXPECT_EQ(outcome(call(bridge, "open_external", kLauncherPage)),
                  "err:invalid args `url` for command `open_external`: command open_external "
                  "missing required key url");
        // Stores 7 first, so that the refused call after it has a known value to leave untouched.
        EXPECT_EQ(outcome(call(bridge, "patch_limit", kLauncherPage, parse(R"({"mb":7})"))),
                  "ok:null");
        // A number written as a string is not converted: "10" is refused although its digits would
        // fit.
        EXPECT_EQ(outcome(call(bridge, "patch_limit", kLauncherPage, parse(R"({"mb":"10"})"))),
                  "err:invalid args `mb` for command `patch_limit`: invalid type: string \"10\", "
                  "expected an unsigned 64-bit integer");
        {
            std::lock_guard lock(stand_ins.mutex);
            EXPECT_EQ(stand_ins.limit, 7u);  // the refused call changed nothing
        }
        // The argument object itself must be an object; null stands for an empty one.
        EXPECT_EQ(outcome(call(bridge, "app_info", kEntryPage, parse("[1]"))),
                  "err:invalid args `args` for command `app_info`: invalid type: sequence, "
                  "expected a map");
        EXPECT_EQ(outcome(call(bridge, "app_info", kEntryPage, json::Value())),
                  expected_app_info());
    }));
}

// Proves that the key check comes first by the error text, and that no command ran by the
// untouched limit.
TEST(Bridge, WrongCallKeyIsRefusedBeforeAnythingElse) {
    ShellHarness harness;
    StandIns stand_ins;
    ASSERT_TRUE(harness.run([&] {
        Bridge bridge(harness.app(), stand_ins.table(), "k3y");
        // Near misses of k3y: empty, cut short, with a trailing space, in other case and doubled.
        // They would catch a comparison that stops at a prefix, trims or ignores case.
        for (const char* key : {"", "k3", "k3y ", "K3Y", "k3yk3y"}) {
            SCOPED_TRACE(key);
            // Even a call that would also fail the window, the name and the arguments checks.
            EXPECT_EQ(outcome(call(bridge, "patch_limit", "https://outro.example/",
                                   parse(R"({"mb":9})"), "other", key)),
                      "err:invalid call key");
            // Here the page, window, name and arguments are all acceptable, so the key is the sole
            // reason for the refusal.
            EXPECT_EQ(outcome(call(bridge, "patch_limit", kLauncherPage, parse(R"({"mb":9})"),
                                   "main", key)),
                      "err:invalid call key");
        }
        std::lock_guard lock(stand_ins.mutex);
        // Any call that got through would have stored 9.
        EXPECT_EQ(stand_ins.limit, 0u);
    }));
}

// The command answers with the new state, so two calls give true and then false, and the window
// must agree after each. The switch is temporary: it must not reach the stored settings.
TEST(Bridge, ToggleFullscreenFlipsTheWindowAndLeavesTheSettings) {
    ShellHarness harness;
    ASSERT_TRUE(harness.run([&] {
        // Kept from before the first toggle, to be compared as text with the settings read after
        // the second.
        auto settings = harness.call("get_settings");
        EXPECT_EQ(outcome(harness.call("toggle_fullscreen", json::Value::object(), kLauncherPage)),
                  "ok:true");
        EXPECT_TRUE(harness.window()->state().fullscreen);
        EXPECT_EQ(outcome(harness.call("toggle_fullscreen")), "ok:false");
        EXPECT_FALSE(harness.window()->state().fullscreen);
        EXPECT_EQ(outcome(harness.call("get_settings")), outcome(settings));
        // The comparison above could miss a file written with unchanged values, so the folder must
        // not have been created at all.
        EXPECT_FALSE(std::filesystem::exists(harness.home() / "roaming"));
    }));
}

TEST(Bridge, BackgroundCommandsRunOnTheirOwnThreadAndDecodeThere) {
    ShellHarness harness;
    StandIns stand_ins;
    ASSERT_TRUE(harness.run([&] {
        Bridge bridge(harness.app(), stand_ins.table(), "k3y");
        EXPECT_EQ(outcome(call(bridge, "patch_start", kLauncherPage, parse(R"({"repair":true})"))),
                  "ok:true");
        {
            std::lock_guard lock(stand_ins.mutex);
            // The caller was blocked in the helper while the command ran, so a different id means
            // that the bridge used a second thread.
            EXPECT_NE(stand_ins.background_thread, std::this_thread::get_id());
        }
        EXPECT_EQ(outcome(call(bridge, "patch_start", kLauncherPage, parse(R"({"repair":null})"))),
                  "ok:false");
        // Numbers are not taken as booleans. The error is raised inside the handler, on the
        // background thread, and still comes back through the same callback.
        EXPECT_EQ(outcome(call(bridge, "patch_start", kLauncherPage, parse(R"({"repair":1})"))),
                  "err:invalid args `repair` for command `patch_start`: invalid type: integer "
                  "`1`, expected a boolean");
    }));
}

// Holds one background command at a gate while a main command is answered, then opens the gate.
// Afterwards a second command that ends only on request checks that destroying the bridge stops
// its threads. The gate's variables live outside the bridge's scope because the handler refers to
// them until it ends.
TEST(Bridge, MainThreadStaysFreeWhileABackgroundCommandRuns) {
    ShellHarness harness;
    ASSERT_TRUE(harness.run([&] {
        std::mutex mutex;
        std::condition_variable changed;
        bool release = false;
        std::thread::id ran_on;
        CommandTable table;
        register_core_commands(table);
        table.add("app_update_check", RunsOn::Background,
                  [&](CommandContext& context, const json::Value&) -> Result<json::Value> {
                      std::unique_lock lock(mutex);
                      // Written before the wait, under the mutex, so the value is in place long
                      // before the result is handed over.
                      ran_on = std::this_thread::get_id();
                      // The predicate covers both orders of events: if release is already true the
                      // wait returns at once, and a spurious wake-up goes back to sleep.
                      changed.wait(lock, [&] { return release; });
                      // A background handler gets no window pointer, so it has no direct way to
                      // touch the window away from the main thread.
                      EXPECT_EQ(context.window, nullptr);
                      return json::Value("checked");
                  });
        // A background command that only ends when the bridge asks it to stop.
        table.add("patch_start", RunsOn::Background,
                  [](CommandContext& context, const json::Value&) -> Result<json::Value> {
                      std::mutex idle;
                      std::condition_variable_any wake;
                      std::unique_lock lock(idle);
                      // The predicate is never true, so the wait can end only through the stop
                      // request that the token carries. The local mutex and condition are shared
                      // with nobody.
                      wake.wait(lock, context.stop, [] { return false; });
                      return json::Value();
                  });
        {
            Bridge bridge(harness.app(), std::move(table), "k3y");
            // Declared after the bridge and so destroyed before it. The result must be collected
            // inside this scope, or the callback could reach a promise that is gone.
            std::promise<Result<json::Value>> slow;
            bridge.call(
                BridgeCall{"app_update_check", json::Value::object(), "k3y", "main", kLauncherPage},
                [&](Result<json::Value> result) { slow.set_value(std::move(result)); });
            // The dispatch returned without waiting; main commands still answer at once.
            EXPECT_EQ(outcome(call(bridge, "app_info", kLauncherPage)), expected_app_info());
            {
                // Set under the same mutex the handler waits with; otherwise the change could fall
                // between its check and its sleep, and the notification would be lost.
                std::lock_guard lock(mutex);
                release = true;
            }
            changed.notify_all();
            EXPECT_EQ(outcome(slow.get_future().get()), R"(ok:"checked")");
            // Reading without the lock is fine here: the future's get returned after set_value,
            // which orders the handler's write before this read.
            EXPECT_NE(ran_on, std::this_thread::get_id());

            // The answer is ignored, because the command is still waiting when the scope ends and
            // what matters is that it ends.
            bridge.call(
                BridgeCall{"patch_start", json::Value::object(), "k3y", "main", kLauncherPage},
                [](Result<json::Value>) {});
            // Leaving the scope asks it to stop and joins it; a hang here is the failure.
        }
    }));
}

// Sends raw message texts and checks that each answer names the request it belongs to. When a
// message cannot be used, its id is still recovered if it can be read in full at the top level;
// otherwise the answer carries null.
TEST(Bridge, MessagesCarryTheirIdBackToThePage) {
    // Over the size limit: never read whole, yet the page is waiting for an answer to that id.
    const std::string huge(2 << 20, 'a');
    // Text that would fool a reader that does not know strings: braces, quotes, an "id" key.
    const std::string tricky = R"(\"}],\"id\":666,{[)";
    // Drops the three characters of "ok:", leaving the bare JSON that the message answer embeds.
    const std::string app_info = expected_app_info().substr(3);
    struct Case {
        const char* name;
        std::string message;
        std::string answer;
    };
    const Case kCases[] = {
        {"a call", R"({"id":7,"cmd":"app_info","args":{},"key":"k3y"})",
         R"({"id":7,"ok":)" + app_info + "}"},
        {"wrong key", R"({"id":"x","cmd":"app_info","key":"nope"})",
         R"({"id":"x","err":"invalid call key"})"},
        {"main command", R"({"id":8,"cmd":"toggle_fullscreen","key":"k3y"})",
         R"({"id":8,"ok":true})"},
        {"name not a string", R"({"id":9,"cmd":5,"key":"k3y"})",
         R"({"id":9,"err":"invalid message"})"},
        {"not JSON", "not json", R"({"id":null,"err":"invalid message"})"},
        {"not an object", "[7]", R"({"id":null,"err":"invalid message"})"},
        {"too large", R"({"id":10,"cmd":"app_info","key":"k3y","args":")" + huge + R"("})",
         R"({"id":10,"err":"invalid message"})"},
        {"too large, id last",
         R"({"cmd":"app_info","args":{"a":[")" + tricky + huge +
             R"(",{"id":5}]},"key":"k3y",)"
             R"( "i\u0064" : 11 })",
         R"({"id":11,"err":"invalid message"})"},
        {"too large, string id", R"({"id":"c-12","args":")" + huge + R"("})",
         R"({"id":"c-12","err":"invalid message"})"},
        {"too large, first id wins", R"({"id":13,"id":14,"args":")" + huge + R"("})",
         R"({"id":13,"err":"invalid message"})"},
        {"broken off after the id", R"({"id":15,"cmd":"app_info","ke)",
         R"({"id":15,"err":"invalid message"})"},
        // No id to be read: only nested ones, one cut short, one absurdly long, one malformed.
        {"too large, nested id only", R"({"args":{"id":16,"a":")" + huge + R"("}})",
         R"({"id":null,"err":"invalid message"})"},
        {"broken off inside the id", R"({"id":17)", R"({"id":null,"err":"invalid message"})"},
        {"too large, id too long", R"({"id":")" + huge + R"("})",
         R"({"id":null,"err":"invalid message"})"},
        {"too large, id malformed", R"({"id":1x,"args":")" + huge + R"("})",
         R"({"id":null,"err":"invalid message"})"},
    };
    ShellHarness harness;
    // Lives outside the task because the callbacks fill it after the task has returned.
    std::vector<std::string> answers;
    ASSERT_TRUE(harness.run([&] {
        for (const Case& c : kCases) {
            harness.platform().send_ipc(
                platform::IpcMessage{"main", kEntryPage, c.message},
                [&](std::string answer) { answers.push_back(std::move(answer)); });
        }
        EXPECT_TRUE(answers.empty());  // delivered on the main thread, after this task
    }));
    // Answers are matched to rows by position, so the loop below needs one answer per row, in
    // sending order. A wrong count stops here, before any row is compared with another's answer.
    ASSERT_EQ(answers.size(), std::size(kCases));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(kCases[i].name);
        EXPECT_EQ(answers[i], kCases[i].answer);
    }
}

TEST(Bridge, CallKeyIsFreshAndWrittenIntoTheInjectedScript) {
    auto first = Bridge::draw_call_key();
    auto second = Bridge::draw_call_key();
    // Drawing a key can fail, so both results are checked before they are dereferenced.
    ASSERT_TRUE(first && second);
    // The fixed length and the plain hex alphabet mean the key needs no escaping wherever it is
    // written.
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first, *second);

    std::string script = injected_script(*first, "https://a.example:8443");
    EXPECT_NE(script.find("const CALL_KEY = \"" + *first + "\";"), std::string::npos);
    EXPECT_NE(script.find("const SITE = \"https://a.example:8443\";"), std::string::npos);
    // Both placeholders must be gone, which the two searches above would not show if one also
    // stood elsewhere in the template.
    EXPECT_EQ(script.find("__OMBRELUNE_CALL_KEY__"), std::string::npos);
    EXPECT_EQ(script.find("__OMBRELUNE_SITE__"), std::string::npos);
    // Whatever the texts hold, they stay string literals.
    std::string hostile = injected_script("k\";alert(1);//", "'</script>\n");
    // The quote inside the key must come out as \" so that it does not end the literal and let the
    // rest run as script.
    EXPECT_NE(hostile.find(R"(const CALL_KEY = "k\";alert(1);//";)"), std::string::npos);
    // The line break must come out as the two characters \n, since a raw one would break the
    // literal.
    EXPECT_NE(hostile.find(R"(const SITE = "'</script>\n";)"), std::string::npos);
    // This name begins like the two placeholders but is not one of them, so the replacement must
    // leave it in place.
    EXPECT_NE(script.find("__OMBRELUNE__"), std::string::npos);
}

}  // namespace
}  // namespace ombrelune
