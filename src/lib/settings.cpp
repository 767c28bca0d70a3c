#include "lib/settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/fs.h"
#include "lib/app.h"
#include "lib/app_config.h"
#include "lib/command_table.h"

namespace ombrelune {

namespace {

constexpr std::string_view kModes[] = {"windowed", "maximized", "fullscreen"};
constexpr double kMinimumZoom = 0.8;
constexpr double kMaximumZoom = 1.5;
// A stored size is never below the main window's minimum.
constexpr auto kMinimumWidth = static_cast<std::uint64_t>(platform::kMainWindowMinWidth);
constexpr std::uint64_t kMaximumWidth = 3840;
constexpr auto kMinimumHeight = static_cast<std::uint64_t>(platform::kMainWindowMinHeight);
constexpr std::uint64_t kMaximumHeight = 2160;

// The UTF-8 forms of the Unicode White_Space characters, so that a size typed with a no-break or
// ideographic space around its numbers is trimmed like one typed with plain spaces.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000 to U+200A, the typographic spaces
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

std::string_view trim_white_space(std::string_view text) {
    bool trimmed = true;
    while (trimmed) {
        trimmed = false;
        for (std::string_view space : kWhiteSpace) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                trimmed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                trimmed = true;
            }
        }
    }
    return text;
}

// An unsigned 32-bit decimal: one optional "+", then at least one digit and nothing else.
std::optional<std::uint64_t> parse_u32(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFF'FFFFu)
            return std::nullopt;
    }
    return value;
}

// A value of the wrong type, in the bridge's wording, naming the member it was given for.
Error wrong_type(std::string_view key, std::string_view expected, const json::Value& found) {
    return Error(type_mismatch_detail(found, expected) + " for key `" + std::string(key) + "`");
}

// Stores one member into the record, or says why its value does not fit.
Result<void> decode_member(Settings& settings, std::string_view key, const json::Value& value) {
    if (key == "mode" || key == "size") {
        const std::string* text = value.as_string();
        if (!text)
            return fail(wrong_type(key, "a string", value));
        (key == "mode" ? settings.mode : settings.size) = *text;
    } else if (key == "zoom") {
        const std::optional<double> number = value.as_double();
        if (!number)
            return fail(wrong_type(key, "a number", value));
        settings.zoom = *number;
    }
    return {};
}

}  // namespace

std::string main_window_size_text() {
    static const std::string text = std::to_string(static_cast<int>(platform::kMainWindowWidth)) +
                                    "x" +
                                    std::to_string(static_cast<int>(platform::kMainWindowHeight));
    return text;
}

std::optional<WindowSize> parse_size(std::string_view text) {
    const std::size_t separator = text.find('x');
    if (separator == std::string_view::npos)
        return std::nullopt;
    const std::optional<std::uint64_t> width =
        parse_u32(trim_white_space(text.substr(0, separator)));
    const std::optional<std::uint64_t> height =
        parse_u32(trim_white_space(text.substr(separator + 1)));
    if (!width || !height)
        return std::nullopt;
    if (*width < kMinimumWidth || *width > kMaximumWidth)
        return std::nullopt;
    if (*height < kMinimumHeight || *height > kMaximumHeight)
        return std::nullopt;
    return WindowSize{static_cast<double>(*width), static_cast<double>(*height)};
}

Settings sanitize_settings(Settings settings) {
    if (std::find(std::begin(kModes), std::end(kModes), settings.mode) == std::end(kModes))
        settings.mode = Settings{}.mode;
    if (!parse_size(settings.size))
        settings.size = Settings{}.size;
    if (!std::isfinite(settings.zoom))
        settings.zoom = 1.0;
    settings.zoom = std::min(kMaximumZoom, std::max(kMinimumZoom, settings.zoom));
    return settings;
}

Result<Settings> settings_from_json(const json::Value& value) {
    Settings settings;
    if (const json::Object* object = value.as_object()) {
        if (std::optional<std::string> duplicate = json::first_duplicate_key(*object))
            return fail("duplicate key `" + *duplicate + "`");
        for (const json::Member& member : *object)
            TRY(decode_member(settings, member.key, member.value));
        return settings;
    }
    if (const json::Array* array = value.as_array()) {
        static constexpr std::string_view kKeys[] = {"mode", "size", "zoom"};
        if (array->size() > std::size(kKeys))
            return fail("expected at most 3 elements, found " + std::to_string(array->size()));
        for (std::size_t i = 0; i < array->size(); ++i)
            TRY(decode_member(settings, kKeys[i], (*array)[i]));
        return settings;
    }
    return fail(type_mismatch_detail(value, "settings as an object or an array"));
}

json::Value settings_to_json(const Settings& settings) {
    json::Value object = json::Value::object();
    object.set("mode", settings.mode);
    object.set("size", settings.size);
    object.set("zoom", settings.zoom);
    return object;
}

std::string settings_file_text(const Settings& settings) {
    return json::serialize(settings_to_json(settings), json::Style::Pretty);
}

Settings settings_from_file_text(std::string_view text) {
    Result<json::Value> document = json::parse(text);
    if (!document)
        return sanitize_settings(Settings{});
    Result<Settings> settings = settings_from_json(*document);
    if (!settings)
        return sanitize_settings(Settings{});
    return sanitize_settings(std::move(*settings));
}

Settings load_settings_file(const std::filesystem::path& path) {
    const Result<std::string> text = read_file(path, kSettingsFileLimit);
    if (!text)
        return sanitize_settings(Settings{});
    return settings_from_file_text(*text);
}

void save_settings_file(const std::filesystem::path& path, const Settings& settings) {
    // Every failure is ignored: the settings stay in effect for this run and are lost at the
    // next start, which is all a user can be offered without a place to keep them.
    if (path.has_parent_path())
        (void)make_directories(path.parent_path());
    std::filesystem::path part = path;
    part += ".part";
    if (!write_file_replacing(path, part, settings_file_text(settings)))
        (void)remove_file(part);
}

std::optional<std::filesystem::path> settings_path(const platform::Folders& folders) {
    if (!folders.roaming_data)
        return std::nullopt;
    return *folders.roaming_data / config::kIdentifier / kSettingsFileName;
}

Settings load_settings(const platform::Folders& folders) {
    const std::optional<std::filesystem::path> path = settings_path(folders);
    if (!path)
        return sanitize_settings(Settings{});
    return load_settings_file(*path);
}

void save_settings(const platform::Folders& folders, const Settings& settings) {
    if (const std::optional<std::filesystem::path> path = settings_path(folders))
        save_settings_file(*path, settings);
}

namespace {

// Lowers `value` to `limit`; a limit that is not a positive finite number (a monitor reported
// with no size or a zero scale) leaves the value as it is.
double limited(double value, double limit) {
    if (!std::isfinite(limit) || limit <= 0)
        return value;
    return std::min(value, limit);
}

}  // namespace

void apply_settings(platform::Window& window, const Settings& settings) {
    // Every step is a request the window system may refuse; a refusal skips only that step.
    (void)window.set_zoom(settings.zoom);
    if (settings.mode == "maximized") {
        (void)window.set_fullscreen(false);
        (void)window.maximize();
        return;
    }
    if (settings.mode == "fullscreen") {
        (void)window.set_fullscreen(true);
        return;
    }
    (void)window.set_fullscreen(false);
    (void)window.unmaximize();
    const std::optional<WindowSize> size = parse_size(settings.size);
    if (!size)
        return;
    double width = size->width;
    double height = size->height;
    // Keep room for the frame and the task bar on a monitor smaller than the stored size.
    const Result<std::optional<platform::MonitorInfo>> monitor = window.current_monitor();
    if (monitor && *monitor) {
        const platform::MonitorInfo& info = **monitor;
        width = limited(width, static_cast<double>(info.width) / info.scale - 16);
        height = limited(height, static_cast<double>(info.height) / info.scale - 48);
    }
    (void)window.set_inner_size(width, height);
    (void)window.center();
}

namespace {

Result<json::Value> get_settings(CommandContext& context, const json::Value&) {
    if (!context.app.state())
        return fail("state missing");
    return settings_to_json(context.app.state()->settings());
}

// Replaces the settings with the page's record: keys it leaves out take their defaults, not the
// values in effect. The new record is stored, written and applied to the calling window, in
// that order, and answered normalised so that the page shows what was kept.
Result<json::Value> set_settings(CommandContext& context, const json::Value& args) {
    const Arguments arguments(context.command, args);
    TRY_ASSIGN(const json::Value* value, arguments.value("settings"));
    Result<Settings> decoded = settings_from_json(*value);
    if (!decoded)
        return fail(arguments.invalid("settings", decoded.error().message()));
    if (!context.app.state())
        return fail("state missing");
    const Settings settings = sanitize_settings(std::move(*decoded));
    context.app.state()->set_settings(settings);
    save_settings(context.app.platform().folders(), settings);
    if (context.window)
        apply_settings(*context.window, settings);
    return settings_to_json(settings);
}

}  // namespace

void register_settings_commands(CommandTable& table) {
    table.add("get_settings", RunsOn::Main, get_settings);
    table.add("set_settings", RunsOn::Main, set_settings);
}

}  // namespace ombrelune
