#include "lib/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "platform/headless/headless_platform.h"

namespace ombrelune {
namespace {

namespace fs = std::filesystem;

// Used as input only: a NaN never equals itself, so it could not serve as an expected value in
// these comparisons.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A fresh folder per test, removed afterwards.
class SettingsFiles : public ::testing::Test {
  protected:
    // The folder is named after the running test, which makes a leftover from an aborted run easy
    // to place.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_root = fixtures::make_unique_folder(std::string("ombrelune-settings-") + info->name());
    }
    void TearDown() override { fs::remove_all(m_root); }

    const fs::path& root() const { return m_root; }

    // Binary mode keeps line ends as given, which the byte comparisons depend on. The temporary
    // stream is closed at the end of the statement, so the bytes are on file before the next call
    // reads them, and earlier content is replaced.
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as empty text, not as a failure, so checks for absence
    // use fs::exists instead.
    static std::string read(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        return bytes.str();
    }

  private:
    fs::path m_root;
};

// The text is split at the first lower-case x, white space is trimmed around each part, and each
// part must be digits with at most one leading plus. Width must lie in 960 to 3840 and height in
// 600 to 2160, bounds included. For " +1280 x 720 " the parts are "+1280" and "720", giving 1280
// by 720.
TEST(ParseSize, AcceptsOnlyBoundedDecimalPairs) {
    struct Case {
        const char* text;
        std::optional<WindowSize> expected;
    };
    // The very long widths check that numbers beyond 32 and 64 bits are refused, not wrapped:
    // 18446744073709551617 is 2^64 + 1. Leading zeros are harmless, so 0001366 counts as 1366.
    const Case kCases[] = {
        {"1366x768", WindowSize{1366, 768}},
        {" +1280 x 720 ", WindowSize{1280, 720}},
        {"\t1280\r\nx\v720\f", WindowSize{1280, 720}},
        {"\xC2\xA0"
         "1280x720\xE3\x80\x80",
         WindowSize{1280, 720}},                // no-break, ideographic
        {"960x600", WindowSize{960, 600}},      // both lower bounds
        {"3840x2160", WindowSize{3840, 2160}},  // both upper bounds
        {"0001366x+0768", WindowSize{1366, 768}},
        {"959x600", std::nullopt},
        {"960x599", std::nullopt},
        {"3841x700", std::nullopt},
        {"1366x2161", std::nullopt},
        {"1366x768x2", std::nullopt},  // the height part is "768x2"
        {"1920X1080", std::nullopt},   // only a lower-case x separates
        {"-1000x700", std::nullopt},
        {"1366x-768", std::nullopt},
        {"4294967296x700", std::nullopt},  // one past the 32-bit range
        {"4294967295x700", std::nullopt},  // in range, above the width bound
        {"18446744073709551617x700", std::nullopt},
        {"+x768", std::nullopt},
        {"++1366x768", std::nullopt},
        {"+ 1366x768", std::nullopt},  // the sign belongs to the digits
        {"1 366x768", std::nullopt},
        {"1366.0x768", std::nullopt},
        {"x768", std::nullopt},
        {"1366x", std::nullopt},
        {"1366 768", std::nullopt},
        {"", std::nullopt},
        {"\xEF\xBC\x91\xEF\xBC\x93\xEF\xBC\x96\xEF\xBC\x96x768",
         std::nullopt},  // full-width digits
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_size(c.text), c.expected);
    }
}

// Each field is judged alone, so one bad value does not cost the user the other two. Mode and size
// fall back to their defaults, while a finite zoom is moved to the nearer bound of 0.8 to 1.5.
TEST(SanitizeSettings, ReplacesEachInvalidValueAlone) {
    struct Case {
        const char* name;
        Settings input;
        Settings expected;
    };
    // An infinite zoom becomes 1.0 and not 1.5 or 0.8, because values that are not finite take the
    // default before any clamping. A valid size keeps its original spelling, spaces and sign
    // included.
    const Case kCases[] = {
        {"valid record kept",
         {"maximized", " +1280 x 720 ", 1.2},
         {"maximized", " +1280 x 720 ", 1.2}},
        {"fullscreen kept", {"fullscreen", "3840x2160", 1.5}, {"fullscreen", "3840x2160", 1.5}},
        {"mode is case-sensitive", {"Maximized", "1920x1080", 1.0}, {"windowed", "1920x1080", 1.0}},
        {"mode padded", {" windowed", "1920x1080", 1.0}, {"windowed", "1920x1080", 1.0}},
        {"empty mode", {"", "1920x1080", 1.0}, {"windowed", "1920x1080", 1.0}},
        {"size out of range", {"maximized", "3841x700", 1.0}, {"maximized", "1366x768", 1.0}},
        {"size upper-case X", {"maximized", "1920X1080", 1.0}, {"maximized", "1366x768", 1.0}},
        {"zoom above", {"windowed", "1366x768", 3.0}, {"windowed", "1366x768", 1.5}},
        {"zoom below", {"windowed", "1366x768", 0.5}, {"windowed", "1366x768", 0.8}},
        {"zoom negative zero", {"windowed", "1366x768", -0.0}, {"windowed", "1366x768", 0.8}},
        {"zoom NaN", {"windowed", "1366x768", kNaN}, {"windowed", "1366x768", 1.0}},
        {"zoom +inf", {"windowed", "1366x768", kInfinity}, {"windowed", "1366x768", 1.0}},
        {"zoom -inf", {"windowed", "1366x768", -kInfinity}, {"windowed", "1366x768", 1.0}},
        {"all invalid", {"tiny", "1x1", kNaN}, {"windowed", "1366x768", 1.0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_settings(c.input), c.expected);
    }
}

// Settings may arrive as an object or as an array in the order mode, size, zoom. Wrong types are
// refused here, whereas values of the right type but out of range are left to sanitize_settings.
TEST(SettingsFromJson, RefusalsDescribeTheFault) {
    struct Case {
        const char* json;
        const char* error;
    };
    const Case kCases[] = {
        {R"("windowed")",
         R"(invalid type: string "windowed", expected settings as an object or an array)"},
        {"null", "invalid type: null, expected settings as an object or an array"},
        {R"({"mode":3})", "invalid type: integer `3`, expected a string for key `mode`"},
        {R"({"zoom":"1.2"})", R"(invalid type: string "1.2", expected a number for key `zoom`)"},
        {R"({"zoom":null})", "invalid type: null, expected a number for key `zoom`"},
        {R"({"size":[1366,768]})", "invalid type: sequence, expected a string for key `size`"},
        {R"(["windowed","1366x768",1,2])", "expected at most 3 elements, found 4"},
        {R"([true])", "invalid type: boolean `true`, expected a string for key `mode`"},
        {R"({"mode":"windowed","mode":"fullscreen"})", "duplicate key `mode`"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.json);
        // All the texts are valid for the parser, or this dereference would fail. The refusals
        // therefore come from settings_from_json, including the one for a repeated key, which
        // means the parser passes both entries on.
        Result<Settings> settings = settings_from_json(*json::parse(c.json));
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error().message(), c.error);
    }
}

// Two kinds of bad content must be kept apart. A well-formed record with unusable values is
// repaired field by field, but a fault in syntax, type or structure discards the whole file,
// including fields that were fine.
TEST_F(SettingsFiles, LoaderAcceptsRecordsAndFallsBackSilentlyOnAnyFault) {
    const Settings kDefaults;
    struct Case {
        const char* name;
        std::string bytes;
        Settings expected;
    };
    // Compare the two large zooms: 18446744073709551616 fits a double and is clamped to 1.5, while
    // 1e400 overflows and voids the file. Unknown keys are ignored whatever their type, yet a
    // repeated unknown key is still a fault. The oversized case holds a string as long as the
    // limit itself, so the quotes and keys around it push the file over.
    const Case kCases[] = {
        {"written form",
         "{\n  \"mode\": \"maximized\",\n  \"size\": \"1920x1080\",\n  \"zoom\": 1.25\n}",
         {"maximized", "1920x1080", 1.25}},
        {"any order and white space",
         " \t\r\n{\"zoom\":0.9 ,\r\n\"size\" :\t\"+1280 x 720\",\"mode\":\"fullscreen\"}\n ",
         {"fullscreen", "+1280 x 720", 0.9}},
        {"missing keys take defaults", R"({"size":"1920x1080"})", {"windowed", "1920x1080", 1.0}},
        {"empty object", "{}", kDefaults},
        {"extra key with an array",
         R"({"zoom":1.2,"extra":[1,{"a":null}]})",
         {"windowed", "1366x768", 1.2}},
        {"extra keys of every type",
         R"({"a":null,"b":true,"c":"x","d":{},"zoom":0.9})",
         {"windowed", "1366x768", 0.9}},
        {"integer zoom", R"({"zoom":1})", kDefaults},
        {"zoom beyond 64 bits", R"({"zoom":18446744073709551616})", {"windowed", "1366x768", 1.5}},
        {"values sanitized",
         R"({"mode":"Maximized","size":"1920X1080","zoom":3})",
         {"windowed", "1366x768", 1.5}},
        {"non-ASCII text",
         "{\"size\":\"1280x720\xE3\x80\x80\"}",
         {"windowed", "1280x720\xE3\x80\x80", 1.0}},
        {"array of three", R"(["maximized","1920x1080",0.8])", {"maximized", "1920x1080", 0.8}},
        {"array of one", R"(["fullscreen"])", {"fullscreen", "1366x768", 1.0}},
        {"empty array", "[]", kDefaults},
        // Every fault below makes the whole file count as absent.
        {"empty file", "", kDefaults},
        {"white space only", " \n", kDefaults},
        {"byte-order mark", "\xEF\xBB\xBF{\"mode\":\"maximized\"}", kDefaults},
        {"trailing text", R"({"mode":"maximized"}x)", kDefaults},
        {"second value", R"({"mode":"maximized"} {})", kDefaults},
        {"duplicate mode", R"({"mode":"maximized","mode":"maximized"})", kDefaults},
        {"duplicate unknown key", R"({"mode":"maximized","a":1,"a":1})", kDefaults},
        {"mode of wrong type", R"({"mode":1,"zoom":1.2})", kDefaults},
        {"zoom as text", R"({"mode":"maximized","zoom":"1.2"})", kDefaults},
        {"zoom null", R"({"mode":"maximized","zoom":null})", kDefaults},
        {"size null", R"({"mode":"maximized","size":null})", kDefaults},
        {"zoom overflows a double", R"({"mode":"maximized","zoom":1e400})", kDefaults},
        {"array of four", R"(["maximized","1920x1080",0.8,1])", kDefaults},
        {"array element of wrong type", R"(["maximized",1920])", kDefaults},
        {"bare string", R"("maximized")", kDefaults},
        {"invalid UTF-8", "{\"mode\":\"maximized\",\"x\":\"\xC3\x28\"}", kDefaults},
        {"lone surrogate", R"({"mode":"maximized","x":"\ud800"})", kDefaults},
        {"truncated", R"({"mode":"maximized")", kDefaults},
        {"single quotes", "{'mode':'maximized'}", kDefaults},
        {"trailing comma", R"({"mode":"maximized",})", kDefaults},
        {"comment", "{\"mode\":\"maximized\"} // note", kDefaults},
        {"NUL byte", std::string("{\"mode\":\"maximized\"}\0", 21), kDefaults},
        {"nested too deep",
         R"({"mode":"maximized","x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         kDefaults},
        {"oversized", R"({"mode":"maximized","x":")" + std::string(kSettingsFileLimit, 'a') + "\"}",
         kDefaults},
    };
    const fs::path path = root() / "settings.json";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        write(path, c.bytes);
        // The path is the same for all cases, so the result must come from the bytes just written
        // and not from anything kept between loads.
        EXPECT_EQ(load_settings_file(path), c.expected);
        EXPECT_EQ(read(path), c.bytes) << "the loader never changes the file";
        EXPECT_FALSE(fs::exists(root() / "settings.json.part"));
    }
}

// A missing file and a path that names a folder both give the defaults, and loading creates
// nothing.
TEST_F(SettingsFiles, LoaderUsesDefaultsWhenTheFileCannotBeRead) {
    EXPECT_EQ(load_settings_file(root() / "settings.json"), Settings{});
    EXPECT_FALSE(fs::exists(root() / "settings.json"));
    fs::create_directory(root() / "folder.json");
    EXPECT_EQ(load_settings_file(root() / "folder.json"), Settings{});
}

// The exact layout is pinned: two-space indent, fixed key order, no final newline, and a zoom with
// a fraction even when whole, as in 1.0. Saving does not sanitise, so a padded size goes to disk
// as it stands.
TEST_F(SettingsFiles, SaveWritesExactBytes) {
    struct Case {
        const char* name;
        Settings settings;
        std::string bytes;
    };
    const Case kCases[] = {
        {"defaults",
         {},
         "{\n  \"mode\": \"windowed\",\n  \"size\": \"1366x768\",\n  \"zoom\": 1.0\n}"},
        {"zoom 0.8",
         {"fullscreen", "1920x1080", 0.8},
         "{\n  \"mode\": \"fullscreen\",\n  \"size\": \"1920x1080\",\n  \"zoom\": 0.8\n}"},
        {"zoom 1.25, size kept verbatim",
         {"maximized", " +1280 x 720 ", 1.25},
         "{\n  \"mode\": \"maximized\",\n  \"size\": \" +1280 x 720 \",\n  \"zoom\": 1.25\n}"},
        {"shortest round trip",
         {"windowed", "1366x768", 1.1},
         "{\n  \"mode\": \"windowed\",\n  \"size\": \"1366x768\",\n  \"zoom\": 1.1\n}"},
        {"white space escaped or kept as UTF-8",
         {"windowed", "\t1280x720\xC2\xA0", 1.0},
         "{\n  \"mode\": \"windowed\",\n  \"size\": \"\\t1280x720\xC2\xA0\",\n  \"zoom\": 1.0\n}"},
    };
    const fs::path path = root() / "settings.json";
    // A longer earlier file must not leave a tail behind.
    write(path, std::string(500, ' '));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        save_settings_file(path, c.settings);
        EXPECT_EQ(read(path), c.bytes);
        // The texts must also load back to equal settings, which holds because these sizes and
        // zooms are all valid and sanitising leaves them unchanged.
        EXPECT_EQ(load_settings_file(path), c.settings);
        EXPECT_EQ(fs::directory_iterator(root())->path(), path) << "no stray .part file";
    }
}

// Two levels of folders are missing here, so creating just the last one would not be enough.
TEST_F(SettingsFiles, SaveCreatesMissingFolders) {
    const fs::path path = root() / "roaming" / "com.ombrelune.desktop" / "settings.json";
    save_settings_file(path, {"maximized", "1920x1080", 1.0});
    EXPECT_EQ(load_settings_file(path), (Settings{"maximized", "1920x1080", 1.0}));
}

TEST_F(SettingsFiles, FailedSaveIsIgnoredAndKeepsThePreviousFile) {
    // A folder that cannot be created: its would-be parent is a plain file.
    write(root() / "blocker", "x");
    // A failed save returns normally. Callers get no error to handle, and the plain file in the
    // way keeps its content.
    save_settings_file(root() / "blocker" / "settings.json", {});
    EXPECT_EQ(read(root() / "blocker"), "x");

    // The new bytes cannot be written: the previous file stays whole instead of being cut short.
    const fs::path path = root() / "settings.json";
    const Settings previous{"fullscreen", "1920x1080", 1.2};
    save_settings_file(path, previous);
    // A folder with something in it takes the name of the temporary file, so that name can neither
    // be opened for writing nor cleared by a simple remove. This makes the save fail before the
    // real file is touched.
    fs::create_directories(root() / "settings.json.part" / "occupied");
    save_settings_file(path, {"maximized", "1366x768", 0.8});
    // The settings come from the first save, which shows that new bytes are never written directly
    // over the existing file.
    EXPECT_EQ(load_settings_file(path), previous);
    EXPECT_TRUE(fs::exists(root() / "settings.json.part" / "occupied"));
}

// The loader reads settings.json alone, so a half-written .part beside it has no effect. The next
// save must replace that leftover instead of tripping over it or appending to it.
TEST_F(SettingsFiles, TornPartFileFromAnInterruptedSaveIsHarmless) {
    const fs::path path = root() / "settings.json";
    const Settings previous{"maximized", "1920x1080", 1.2};
    save_settings_file(path, previous);
    // What a crash halfway through the next save leaves behind.
    write(root() / "settings.json.part", "{\n  \"mode\": \"fullscr");
    EXPECT_EQ(load_settings_file(path), previous);

    const Settings next{"fullscreen", "1920x1080", 1.0};
    save_settings_file(path, next);
    EXPECT_EQ(load_settings_file(path), next);
    // Nothing is left under the temporary name once a save succeeds, even if it was occupied by
    // old content beforehand.
    EXPECT_FALSE(fs::exists(root() / "settings.json.part"));
}

// A window that records the operations asked of it, answers a chosen monitor and refuses the
// operations named in `refused`.
class RecordingWindow : public platform::Window {
  public:
    RecordingWindow() : Window("main") {}

    // Operations in the order they were asked for, with their arguments. Refused ones are listed
    // too, which lets a test see that an attempt was made.
    std::vector<std::string> calls;
    std::set<std::string> refused;
    // Both an empty value and a failed result can be set here, since a missing monitor and a
    // failed query are different answers.
    Result<std::optional<platform::MonitorInfo>> monitor =
        std::optional<platform::MonitorInfo>(platform::MonitorInfo{1920, 1080, 1.0});

  private:
    bool is_open_impl() const override { return true; }
    Result<void> show_impl() override { return record("show"); }
    Result<void> focus_impl() override { return record("focus"); }
    Result<void> minimize_impl() override { return record("minimize"); }
    Result<void> unminimize_impl() override { return record("unminimize"); }
    Result<void> close_impl() override { return record("close"); }
    Result<bool> is_fullscreen_impl() override { return false; }
    Result<void> set_fullscreen_impl(bool on) override {
        return record(on ? "fullscreen on" : "fullscreen off");
    }
    Result<bool> is_maximized_impl() override { return false; }
    Result<void> maximize_impl() override { return record("maximize"); }
    Result<void> unmaximize_impl() override { return record("unmaximize"); }
    Result<void> toggle_maximize_impl() override { return record("toggle_maximize"); }
    Result<bool> is_minimized_impl() override { return false; }
    Result<bool> is_visible_impl() override { return true; }
    Result<bool> is_focused_impl() override { return true; }
    Result<void> set_inner_size_impl(double width, double height) override {
        return record("size " + json::format_double(width) + " " + json::format_double(height));
    }
    Result<void> center_impl() override { return record("center"); }
    Result<std::optional<platform::MonitorInfo>> current_monitor_impl() override {
        calls.push_back("monitor");
        return monitor;
    }
    Result<void> start_dragging_impl() override { return record("start_dragging"); }
    Result<void> navigate_impl(const std::string&) override { return record("navigate"); }
    Result<void> set_zoom_impl(double factor) override {
        return record("zoom " + json::format_double(factor));
    }
    std::string page_address_impl() override { return {}; }
    void add_request_filter_impl(std::string, platform::RequestHandler) override {}

    Result<void> record(std::string call) {
        // Recorded before the refusal is decided. For "fullscreen off" the name compared is
        // "fullscreen", and a call without a space is compared whole.
        calls.push_back(call);
        // Refusals are named by the operation alone ("size", "zoom"), without its arguments.
        if (refused.contains(call.substr(0, call.find(' '))))
            return fail("refused");
        return {};
    }
};

// Zoom comes first in every mode. Fullscreen then needs a single call, maximized leaves fullscreen
// before maximizing, and windowed leaves both states before it sets a size and centres. Resizing
// before leaving those states would not be the sequence expected here.
TEST(ApplySettings, ZoomThenModeWithWindowedSizeLimitedByTheMonitor) {
    using Calls = std::vector<std::string>;
    using Monitor = Result<std::optional<platform::MonitorInfo>>;
    const auto on = [](std::uint32_t w, std::uint32_t h, double scale) {
        return Monitor(std::optional<platform::MonitorInfo>(platform::MonitorInfo{w, h, scale}));
    };
    struct Case {
        const char* name;
        Settings settings;
        Monitor monitor;
        Calls expected;
    };
    // The monitor's pixels are divided by its scale, then 16 is taken from the width and 48 from
    // the height. At scale 1.5, 1920 x 1080 becomes 1280 x 720 and the limit is 1264 x 672. Each
    // side is limited alone: on a monitor 800 high, 1366 x 768 becomes 1366 x 752. Without a
    // usable monitor or scale, the stored size is used as it is.
    const Case kCases[] = {
        {"defaults on a large monitor",
         {},
         on(1920, 1080, 1.0),
         {"zoom 1.0", "fullscreen off", "unmaximize", "monitor", "size 1366.0 768.0", "center"}},
        {"maximized keeps the size",
         {"maximized", "1920x1080", 0.8},
         on(1920, 1080, 1.0),
         {"zoom 0.8", "fullscreen off", "maximize"}},
        {"fullscreen",
         {"fullscreen", "1920x1080", 1.5},
         on(1920, 1080, 1.0),
         {"zoom 1.5", "fullscreen on"}},
        {"size with spaces uses its numbers",
         {"windowed", " +1280 x 720 ", 1.0},
         on(1920, 1080, 1.0),
         {"zoom 1.0", "fullscreen off", "unmaximize", "monitor", "size 1280.0 720.0", "center"}},
        {"limited at scale 1",
         {"windowed", "3840x2160", 1.0},
         on(1920, 1080, 1.0),
         {"zoom 1.0", "fullscreen off", "unmaximize", "monitor", "size 1904.0 1032.0", "center"}},
        {"limited at scale 1.5",
         {"windowed", "3840x2160", 1.0},
         on(1920, 1080, 1.5),
         {"zoom 1.0", "fullscreen off", "unmaximize", "monitor", "size 1264.0 672.0", "center"}},
        {"only the height limited",
         {"windowed", "1366x768", 1.0},
         on(1920, 800, 1.0),
         {"zoom 1.0", "fullscreen off", "unmaximize", "monitor", "size 1366.0 752.0", "center"}},
        {"no monitor reported",
         {"windowed", "3840x2160", 1.0},
         Monitor(std::nullopt),
         {"zoom 1.0", "fullscreen off", "unmaximize", "monitor", "size 3840.0 2160.0", "center"}},
        {"monitor query fails",
         {"windowed", "3840x2160", 1.0},
         Monitor(fail("no monitor")),
         {"zoom 1.0", "fullscreen off", "unmaximize", "monitor", "size 3840.0 2160.0", "center"}},
        {"zero scale gives no limit",
         {"windowed", "3840x2160", 1.0},
         on(1920, 1080, 0.0),
         {"zoom 1.0", "fullscreen off", "unmaximize", "monitor", "size 3840.0 2160.0", "center"}},
        {"invalid size stops before the monitor",
         {"windowed", "1x1", 1.0},
         on(1920, 1080, 1.0),
         {"zoom 1.0", "fullscreen off", "unmaximize"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new window per case starts with an empty call list, so the whole sequence can be
        // compared.
        RecordingWindow window;
        window.monitor = c.monitor;
        apply_settings(window, c.settings);
        EXPECT_EQ(window.calls, c.expected);
    }
}

// All but the monitor query and the centring are refused, yet the sequence is the same as on
// success. One failing operation must not keep the later ones from being tried.
TEST(ApplySettings, EachRefusedOperationIsSkippedAlone) {
    RecordingWindow window;
    window.refused = {"zoom", "fullscreen", "unmaximize", "size"};
    apply_settings(window, {"windowed", "1280x720", 1.2});
    EXPECT_EQ(window.calls, (std::vector<std::string>{"zoom 1.2", "fullscreen off", "unmaximize",
                                                      "monitor", "size 1280.0 720.0", "center"}));
}

TEST_F(SettingsFiles, PathIsInTheRoamingFolderUnderTheApplicationIdentifier) {
    // Without a roaming folder there is no path at all. Loading then yields defaults and saving
    // does nothing, so callers need no check of their own.
    EXPECT_EQ(settings_path(platform::Folders{}), std::nullopt);
    EXPECT_EQ(load_settings(platform::Folders{}), Settings{});
    save_settings(platform::Folders{},
                  {"maximized", "1366x768", 1.0});  // nowhere to write: ignored

    platform::Folders folders;
    folders.roaming_data = root() / "roaming";
    // Both folders are given so that the test can tell them apart: the file must end up under the
    // first, and this one must never be created.
    folders.local_data = root() / "local";
    const fs::path path = root() / "roaming" / "com.ombrelune.desktop" / "settings.json";
    EXPECT_EQ(settings_path(folders), path);
    EXPECT_EQ(load_settings(folders), Settings{});
    EXPECT_FALSE(fs::exists(root() / "roaming")) << "loading never creates the file or folder";

    // The first save creates the folder that loading left absent.
    save_settings(folders, {"maximized", "1366x768", 1.0});
    EXPECT_EQ(load_settings(folders), (Settings{"maximized", "1366x768", 1.0}));
    EXPECT_FALSE(fs::exists(root() / "local"));
}

// The settings commands as the bridge runs them, on the headless port with a "main" window.
class SettingsCommands : public SettingsFiles {
  protected:
    using Headless = platform::headless::HeadlessPlatform;

    // Runs `body` on the main thread of a started shell: State from the settings file, a hidden
    // main window, the settings applied.
    void run(std::function<void()> body) {
        Headless headless(platform::headless::HeadlessOptions::for_home(root()));
        App app(headless, SiteConfig::compiled());
        m_platform = &headless;
        m_app = &app;
        const auto code = headless.event_loop().run([&]() -> Result<void> {
            app.set_state(std::make_shared<State>(load_settings(headless.folders())));
            platform::WindowConfig config = platform::main_window_attributes();
            config.address = "http://ombrelune.localhost/index.html";
            TRY(headless.web_views().create_window(config));
            apply_settings(*app.main_window(), app.state()->settings());
            body();
            headless.event_loop().post([&] { (void)app.main_window()->close(); });
            return {};
        });
        EXPECT_EQ(code, 0);
        m_platform = nullptr;
        m_app = nullptr;
    }

    // Handlers are called directly with a context that names the game site's page as the caller.
    // The command must be in the table and the arguments must be valid JSON, since both results
    // are dereferenced.
    Result<json::Value> call(const std::string& name, std::string_view args) {
        const Command* command = m_table.find(name);
        EXPECT_NE(command, nullptr) << name;
        CommandContext context{*m_app, name, "main", "https://ombrelune.com.br/app/",
                               m_app->main_window()};
        return command->handler(context, *json::parse(args));
    }

    // The answer as one comparable text: the JSON result, or "error: " and the failure text.
    std::string answer(const std::string& name, std::string_view args) {
        Result<json::Value> result = call(name, args);
        return result ? json::serialize(*result) : "error: " + result.error().message();
    }

    const platform::headless::WindowState& window() { return m_platform->window("main")->state(); }

    fs::path settings_file() const {
        // This has to match the path the headless folders lead to, because tests write here what
        // the shell reads at start and read here what set_settings saved.
        return root() / "roaming" / "com.ombrelune.desktop" / "settings.json";
    }

  private:
    CommandTable m_table = shell_command_table();
    Headless* m_platform = nullptr;
    App* m_app = nullptr;
};

// One call must have four effects that agree: the answer, the stored settings, the file and the
// window. Cleaned values are what gets stored, but the monitor limit affects the window alone, so
// "3840x2160" stays in the record while the window becomes 1904 x 1032.
TEST_F(SettingsCommands, SetSettingsNormalisesStoresWritesAndApplies) {
    struct Case {
        const char* name;
        const char* args;
        const char* answer;
        double width;  // the window afterwards, when windowed
        double height;
    };
    // Missing keys take defaults, not the current values: an empty object turns a maximized window
    // at zoom 1.1 into a windowed one at 1.0. Extra arguments beside `settings` are ignored.
    const Case kCases[] = {
        {"empty object resets all", R"({"settings":{}})",
         R"({"mode":"windowed","size":"1366x768","zoom":1.0})", 1366, 768},
        {"mode is case-sensitive", R"({"settings":{"mode":"Maximized"}})",
         R"({"mode":"windowed","size":"1366x768","zoom":1.0})", 1366, 768},
        {"size too wide", R"({"settings":{"size":"3841x700"}})",
         R"({"mode":"windowed","size":"1366x768","zoom":1.0})", 1366, 768},
        {"size with capital X", R"({"settings":{"size":"1920X1080"}})",
         R"({"mode":"windowed","size":"1366x768","zoom":1.0})", 1366, 768},
        {"negative size", R"({"settings":{"size":"-1000x700"}})",
         R"({"mode":"windowed","size":"1366x768","zoom":1.0})", 1366, 768},
        {"size text kept verbatim", R"({"settings":{"size":" +1280 x 720 "}})",
         R"({"mode":"windowed","size":" +1280 x 720 ","zoom":1.0})", 1280, 720},
        {"zoom clamped above", R"({"settings":{"zoom":3}})",
         R"({"mode":"windowed","size":"1366x768","zoom":1.5})", 1366, 768},
        {"zoom clamped below", R"({"settings":{"zoom":0.5}})",
         R"({"mode":"windowed","size":"1366x768","zoom":0.8})", 1366, 768},
        {"array form", R"({"settings":["windowed","1920x1080"],"other":1})",
         R"({"mode":"windowed","size":"1920x1080","zoom":1.0})", 1904, 1032},
        {"limited by the monitor", R"({"settings":{"size":"3840x2160","zoom":1.25}})",
         R"({"mode":"windowed","size":"3840x2160","zoom":1.25})", 1904, 1032},
    };
    run([&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            // Start each case from a different window and record than the defaults.
            ASSERT_EQ(answer("set_settings", R"({"settings":{"mode":"maximized","zoom":1.1}})"),
                      R"({"mode":"maximized","size":"1366x768","zoom":1.1})");
            // If the window were not maximized here, the later check that it no longer is would
            // prove nothing.
            ASSERT_TRUE(window().maximized);

            EXPECT_EQ(answer("set_settings", c.args), c.answer);
            EXPECT_EQ(answer("get_settings", "{}"), c.answer);
            // The expected answer doubles as the source for the file text and zoom, so the table
            // needs no separate columns for them.
            const Settings expected = *settings_from_json(*json::parse(c.answer));
            EXPECT_EQ(read(settings_file()), settings_file_text(expected));
            EXPECT_FALSE(window().maximized);
            EXPECT_FALSE(window().fullscreen);
            EXPECT_EQ(window().width, c.width);
            EXPECT_EQ(window().height, c.height);
            EXPECT_EQ(window().zoom, expected.zoom);
            // Centred on the 1920 x 1080 monitor.
            EXPECT_EQ(window().x, std::round((1920 - c.width) / 2));
            // For a window of 1904 x 1032 the position works out as x = 16 / 2 = 8 and y = 48 / 2
            // = 24; for 1366 x 768 it is 277 and 156.
            EXPECT_EQ(window().y, std::round((1080 - c.height) / 2));
        }
    });
}

// Decoding has to finish before anything is changed. After each refusal the stored settings, the
// file and the window are compared with the starting point, so a partly applied record would show
// up.
TEST_F(SettingsCommands, MalformedArgumentIsRefusedAndChangesNothing) {
    struct Case {
        const char* args;
        const char* answer;
    };
    // The argument name is matched with its case, so "Settings" counts as missing. Behind the
    // common prefix stand the same messages that settings_from_json gives for these faults.
    const Case kCases[] = {
        {"{}",
         "error: invalid args `settings` for command `set_settings`: command set_settings missing "
         "required key settings"},
        {R"({"Settings":{}})",
         "error: invalid args `settings` for command `set_settings`: command set_settings missing "
         "required key settings"},
        {R"({"settings":null})",
         "error: invalid args `settings` for command `set_settings`: invalid type: null, expected "
         "settings as an object or an array"},
        {R"({"settings":"maximized"})",
         "error: invalid args `settings` for command `set_settings`: invalid type: string "
         "\"maximized\", expected settings as an object or an array"},
        {R"({"settings":{"mode":1}})",
         "error: invalid args `settings` for command `set_settings`: invalid type: integer `1`, "
         "expected a string for key `mode`"},
        {R"({"settings":{"zoom":"1.2"}})",
         "error: invalid args `settings` for command `set_settings`: invalid type: string "
         "\"1.2\", expected a number for key `zoom`"},
        {R"({"settings":{"zoom":null}})",
         "error: invalid args `settings` for command `set_settings`: invalid type: null, expected "
         "a number for key `zoom`"},
        {R"({"settings":["windowed","1366x768",1.0,0]})",
         "error: invalid args `settings` for command `set_settings`: expected at most 3 elements, "
         "found 4"},
        {R"({"settings":{"mode":"windowed","mode":"windowed"}})",
         "error: invalid args `settings` for command `set_settings`: duplicate key `mode`"},
    };
    // None of the three values is a default, so a reset to defaults would be noticed as well as a
    // change.
    const Settings stored{"maximized", "1920x1080", 1.2};
    save_settings_file(settings_file(), stored);
    const std::string stored_bytes = read(settings_file());
    run([&] {
        // Confirms that the saved file was loaded and applied at start, which the comparisons
        // below rely on.
        ASSERT_TRUE(window().maximized);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.args);
            EXPECT_EQ(answer("set_settings", c.args), c.answer);
            EXPECT_EQ(answer("get_settings", "{}"),
                      R"({"mode":"maximized","size":"1920x1080","zoom":1.2})");
            EXPECT_EQ(read(settings_file()), stored_bytes);
            EXPECT_TRUE(window().maximized);
            EXPECT_EQ(window().zoom, 1.2);
        }
    });
}

// The toggle acts on the window alone and answers with the new state, true for fullscreen. The
// stored mode stays "windowed" throughout, so a passing switch to fullscreen is not remembered as
// a preference.
TEST_F(SettingsCommands, ToggleFullscreenLeavesTheStoredModeAlone) {
    run([&] {
        EXPECT_EQ(answer("set_settings", R"({"settings":{"mode":"windowed","zoom":0.9}})"),
                  R"({"mode":"windowed","size":"1366x768","zoom":0.9})");
        EXPECT_EQ(answer("toggle_fullscreen", "{}"), "true");
        EXPECT_TRUE(window().fullscreen);
        EXPECT_EQ(answer("get_settings", "{}"),
                  R"({"mode":"windowed","size":"1366x768","zoom":0.9})");
        EXPECT_EQ(answer("toggle_fullscreen", "{}"), "false");
        EXPECT_EQ(answer("get_settings", "{}"),
                  R"({"mode":"windowed","size":"1366x768","zoom":0.9})");

        // The next set_settings brings the window back to the stored mode.
        EXPECT_EQ(answer("toggle_fullscreen", "{}"), "true");
        // Mode is absent here and so defaults to windowed. The window must leave fullscreen even
        // though the stored mode has not changed, so applying cannot be skipped when the record is
        // the same.
        EXPECT_EQ(answer("set_settings", R"({"settings":{"zoom":0.9}})"),
                  R"({"mode":"windowed","size":"1366x768","zoom":0.9})");
        EXPECT_FALSE(window().fullscreen);
    });
}

// A save that fails must not turn the command into an error: the answer, the window and the stored
// settings behave as if it had worked, for as long as this shell runs.
TEST_F(SettingsCommands, SettingsStillApplyWhenTheFileCannotBeWritten) {
    // The application folder cannot be created: a plain file holds its name.
    fs::create_directories(root() / "roaming");
    write(root() / "roaming" / "com.ombrelune.desktop", "x");
    run([&] {
        EXPECT_EQ(answer("set_settings", R"({"settings":{"mode":"fullscreen"}})"),
                  R"({"mode":"fullscreen","size":"1366x768","zoom":1.0})");
        EXPECT_TRUE(window().fullscreen);
        EXPECT_EQ(answer("get_settings", "{}"),
                  R"({"mode":"fullscreen","size":"1366x768","zoom":1.0})");
    });
    // The file that blocks the folder must not be removed or overwritten to make room for it.
    EXPECT_EQ(read(root() / "roaming" / "com.ombrelune.desktop"), "x");
}

}  // namespace
}  // namespace ombrelune
