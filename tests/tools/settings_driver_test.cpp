// Window settings through the headless driver: the file between runs, the window at start-up
// and after set_settings, on monitors of several sizes and scales.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "driver_process.h"
#include "fixtures/temp_dir.h"

namespace ombrelune {
namespace {

// Each Driver is one run of the program, while m_home lasts for the whole test, so a later run
// finds the settings file an earlier one left.
class SettingsThroughTheDriver : public ::testing::Test {
  protected:
    class Driver {
      public:
        explicit Driver(std::vector<std::string> arguments) : m_process(arguments) {}

        // Sends `request` (a JSON object without "id") and answers the reply without its "id":
        // "ok:" and the result, or "err:" and the failure text.
        std::string ask(std::string_view request) {
            // A faulty request or a missing reply comes back as text instead of ending the test,
            // so the caller's comparison shows what happened.
            Result<json::Value> parsed = json::parse(request);
            if (!parsed)
                return "<bad request>";
            const std::uint64_t id = ++m_next_id;
            json::Value line = json::Value::object();
            line.set("id", id);
            for (const json::Member& member : *parsed->as_object())
                line.set(member.key, member.value);
            m_process.send(line);
            const std::optional<json::Value> reply = m_process.reply(id);
            if (!reply)
                return "<no reply>";
            if (const json::Value* ok = reply->find("ok"))
                return "ok:" + json::serialize(*ok);
            if (const json::Value* error = reply->find("err"))
                return "err:" + *error->as_string();
            return "<unexpected reply " + json::serialize(*reply) + ">";
        }

        // The window: mode flags, size, position and zoom in one text.
        std::string window() {
            const std::string reply = ask(R"({"query":"window"})");
            // Three characters are the length of the ok: prefix. For an err reply the cut falls
            // elsewhere, but the check below then returns the whole reply, so the failure text
            // reaches the caller's comparison.
            Result<json::Value> state = json::parse(std::string_view(reply).substr(3));
            if (!reply.starts_with("ok:") || !state)
                return reply;
            std::string text;
            // The order is fixed here, so the text does not depend on the order of keys in the
            // reply.
            for (const char* key :
                 {"visible", "maximized", "fullscreen", "width", "height", "x", "y", "zoom"})
                text += std::string(key) + "=" + json::serialize(*state->find(key)) + " ";
            text.pop_back();
            return text;
        }

        std::string settings() { return ask(R"({"call":"get_settings"})"); }

        // Asks the window to close and then waits for the process, so that files looked at
        // afterwards are as the run left them.
        void close() {
            EXPECT_EQ(ask(R"({"close":true})"), "ok:null");
            EXPECT_EQ(m_process.wait(), 0);
        }

      private:
        testing::DriverProcess m_process;
        std::uint64_t m_next_id = 0;
    };

    std::vector<std::string> arguments(const std::string& monitor = "1920x1080@1") const {
        return {"--home", m_home.path().string(), "--monitor", monitor};
    }

    static constexpr const char* kSettingsFile = "roaming/com.ombrelune.desktop/settings.json";

    // To decide how a run starts, this must be called before its Driver is constructed.
    void store(std::string_view bytes) const { m_home.write(kSettingsFile, bytes); }
    std::string stored() const { return m_home.read(kSettingsFile); }
    bool stored_exists(std::string_view suffix = "") const {
        return m_home.exists(std::string(kSettingsFile) + std::string(suffix));
    }

    fixtures::TempDir m_home;
};

TEST_F(SettingsThroughTheDriver, FirstStartIsWindowedAtTheDefaultSizeAndWritesNothing) {
    Driver driver(arguments());
    // The window is centred: x = (1920 - 1366) / 2 = 277 and y = (1080 - 768) / 2 = 156.
    EXPECT_EQ(driver.window(),
              "visible=true maximized=false fullscreen=false width=1366 height=768 x=277 y=156 "
              "zoom=1.0");
    EXPECT_EQ(driver.settings(), R"(ok:{"mode":"windowed","size":"1366x768","zoom":1.0})");
    driver.close();
    // Not even the folder is made, since no setting was changed.
    EXPECT_FALSE(m_home.exists("roaming/com.ombrelune.desktop"));
}

TEST_F(SettingsThroughTheDriver, StoredSettingsOpenTheWindowInTheirState) {
    struct Case {
        const char* name;
        const char* monitor;
        // The exact bytes of the file: an object, or an array in the order mode, size, zoom. One
        // with a repeated key or a leading byte-order mark is dropped as a whole in favour of the
        // defaults, though it names fullscreen.
        std::string file;
        const char* window;
        // What get_settings answers, without the ok: prefix added below. A size keeps its text,
        // spaces and plus sign included, even when the window cannot be that large. The mode
        // Maximized with a capital becomes windowed, while the valid zoom beside it stays.
        const char* settings;
    };
    // A size too large for the monitor is cut to leave 16 in width and 48 in height, half on each
    // side: 1920 x 1080 gives 1904 x 1032 at 8, 24. At scale 1.5 the monitor counts as 1280 x 720,
    // which gives 1264 x 672. A fullscreen or maximized window reports 1366 x 768 as its size; in
    // the maximized case the stored 1920x1080 does not show there.
    const Case kCases[] = {
        {"large size on a 1920 x 1080 monitor", "1920x1080@1",
         R"({"mode":"windowed","size":"3840x2160","zoom":1.0})",
         "visible=true maximized=false fullscreen=false width=1904 height=1032 x=8 y=24 zoom=1.0",
         R"({"mode":"windowed","size":"3840x2160","zoom":1.0})"},
        {"large size at scale 1.5", "1920x1080@1.5",
         R"({"mode":"windowed","size":"3840x2160","zoom":1.0})",
         "visible=true maximized=false fullscreen=false width=1264 height=672 x=8 y=24 zoom=1.0",
         R"({"mode":"windowed","size":"3840x2160","zoom":1.0})"},
        {"default size on a small monitor", "1280x720@1", "{}",
         "visible=true maximized=false fullscreen=false width=1264 height=672 x=8 y=24 zoom=1.0",
         R"({"mode":"windowed","size":"1366x768","zoom":1.0})"},
        {"fullscreen", "1920x1080@1", R"({"mode":"fullscreen","zoom":1.25})",
         "visible=true maximized=false fullscreen=true width=1366 height=768 x=277 y=156 "
         "zoom=1.25",
         R"({"mode":"fullscreen","size":"1366x768","zoom":1.25})"},
        {"maximized", "1920x1080@1", R"(["maximized","1920x1080",0.8])",
         "visible=true maximized=true fullscreen=false width=1366 height=768 x=277 y=156 zoom=0.8",
         R"({"mode":"maximized","size":"1920x1080","zoom":0.8})"},
        {"spaced size", "1920x1080@1", R"({"size":" +1280 x 720 "})",
         "visible=true maximized=false fullscreen=false width=1280 height=720 x=320 y=180 zoom=1.0",
         R"({"mode":"windowed","size":" +1280 x 720 ","zoom":1.0})"},
        {"extra key, values sanitized", "1920x1080@1",
         R"({"zoom":1.2,"mode":"Maximized","extra":[1,{"a":2}]})",
         "visible=true maximized=false fullscreen=false width=1366 height=768 x=277 y=156 zoom=1.2",
         R"({"mode":"windowed","size":"1366x768","zoom":1.2})"},
        {"duplicate key means defaults", "1920x1080@1",
         R"({"mode":"fullscreen","mode":"fullscreen"})",
         "visible=true maximized=false fullscreen=false width=1366 height=768 x=277 y=156 zoom=1.0",
         R"({"mode":"windowed","size":"1366x768","zoom":1.0})"},
        {"byte-order mark means defaults", "1920x1080@1", "\xEF\xBB\xBF{\"mode\":\"fullscreen\"}",
         "visible=true maximized=false fullscreen=false width=1366 height=768 x=277 y=156 zoom=1.0",
         R"({"mode":"windowed","size":"1366x768","zoom":1.0})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        store(c.file);
        Driver driver(arguments(c.monitor));
        EXPECT_EQ(driver.window(), c.window);
        EXPECT_EQ(driver.settings(), std::string("ok:") + c.settings);
        driver.close();
        EXPECT_EQ(stored(), c.file) << "loading never rewrites the file";
    }
}

TEST_F(SettingsThroughTheDriver, SetSettingsResetsMissingKeysAndPersistsAcrossRuns) {
    store(R"({"mode":"maximized","size":"1920x1080","zoom":1.0})");
    {
        // The block ends the first run before the second one opens the same home folder.
        Driver driver(arguments());
        EXPECT_EQ(driver.window(),
                  "visible=true maximized=true fullscreen=false width=1366 height=768 x=277 y=156 "
                  "zoom=1.0");
        // Only zoom given: mode and size go back to their defaults, not to the stored values.
        EXPECT_EQ(driver.ask(R"({"call":"set_settings","args":{"settings":{"zoom":1.2}}})"),
                  R"(ok:{"mode":"windowed","size":"1366x768","zoom":1.2})");
        EXPECT_EQ(driver.window(),
                  "visible=true maximized=false fullscreen=false width=1366 height=768 x=277 "
                  "y=156 zoom=1.2");
        // The file is written by the time the command has answered, while the run goes on. It is
        // indented by two spaces and has no line end after the last brace.
        EXPECT_EQ(stored(),
                  "{\n  \"mode\": \"windowed\",\n  \"size\": \"1366x768\",\n  \"zoom\": 1.2\n}");

        // A malformed argument is refused by the bridge and changes nothing.
        EXPECT_EQ(driver.ask(R"({"call":"set_settings","args":{"settings":{"zoom":"1.3"}}})"),
                  "err:invalid args `settings` for command `set_settings`: invalid type: string "
                  "\"1.3\", expected a number for key `zoom`");
        EXPECT_EQ(driver.ask(R"({"call":"set_settings"})"),
                  "err:invalid args `settings` for command `set_settings`: command set_settings "
                  "missing required key settings");
        EXPECT_EQ(driver.settings(), R"(ok:{"mode":"windowed","size":"1366x768","zoom":1.2})");
        EXPECT_EQ(stored(),
                  "{\n  \"mode\": \"windowed\",\n  \"size\": \"1366x768\",\n  \"zoom\": 1.2\n}");

        // Zoom 3 is above the range and is brought down to 1.5, not refused, whereas the size
        // keeps its text and is read as 1280 x 720.
        EXPECT_EQ(driver.ask(R"({"call":"set_settings","args":{"settings":)"
                             R"({"mode":"windowed","size":" +1280 x 720 ","zoom":3}}})"),
                  R"(ok:{"mode":"windowed","size":" +1280 x 720 ","zoom":1.5})");
        EXPECT_EQ(driver.window(),
                  "visible=true maximized=false fullscreen=false width=1280 height=720 x=320 "
                  "y=180 zoom=1.5");
        driver.close();
    }
    EXPECT_EQ(stored(),
              "{\n  \"mode\": \"windowed\",\n  \"size\": \" +1280 x 720 \",\n  \"zoom\": 1.5\n}");
    // The temporary neighbour of the settings file must not stay behind after a save.
    EXPECT_FALSE(stored_exists(".part"));

    // The next run starts from the file.
    Driver driver(arguments());
    // Size and zoom differ from the defaults, which shows that they were read from the file. The
    // position is centred for this size: (1920 - 1280) / 2 = 320 and (1080 - 720) / 2 = 180.
    EXPECT_EQ(driver.window(),
              "visible=true maximized=false fullscreen=false width=1280 height=720 x=320 y=180 "
              "zoom=1.5");
    driver.close();
}

TEST_F(SettingsThroughTheDriver, ToggleFullscreenDoesNotChangeTheSettings) {
    Driver driver(arguments());
    const std::string defaults = R"(ok:{"mode":"windowed","size":"1366x768","zoom":1.0})";
    // The answer is the new state: true for full screen, false once it is left.
    EXPECT_EQ(driver.ask(R"({"call":"toggle_fullscreen"})"), "ok:true");
    EXPECT_EQ(driver.settings(), defaults);
    EXPECT_EQ(driver.ask(R"({"call":"toggle_fullscreen"})"), "ok:false");
    EXPECT_EQ(driver.settings(), defaults);
    // The second toggle has to bring back the former size and position as well.
    EXPECT_EQ(driver.window(),
              "visible=true maximized=false fullscreen=false width=1366 height=768 x=277 y=156 "
              "zoom=1.0");

    // Full screen by toggle; set_settings puts the window back into the stored mode.
    EXPECT_EQ(driver.ask(R"({"call":"toggle_fullscreen"})"), "ok:true");
    // The window must leave full screen as well as become maximized; otherwise both flags would be
    // true below.
    EXPECT_EQ(driver.ask(R"({"call":"set_settings","args":{"settings":{"mode":"maximized"}}})"),
              R"(ok:{"mode":"maximized","size":"1366x768","zoom":1.0})");
    EXPECT_EQ(driver.window(),
              "visible=true maximized=true fullscreen=false width=1366 height=768 x=277 y=156 "
              "zoom=1.0");
    driver.close();
}

}  // namespace
}  // namespace ombrelune
