#pragma once

// The user's window preferences: how the main window is shown, its size when windowed and the
// web view's zoom. They live in memory in State, persist in "settings.json" in the roaming
// application-data folder, and every value that comes in (from the file or from a page) goes
// through sanitize_settings, so that only valid records are ever held, written or answered.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/platform.h"

namespace ombrelune {

class CommandTable;

// The main window's first size as a settings size, "1366x768". Any thread.
std::string main_window_size_text();

struct Settings {
    std::string mode = "windowed";               // "windowed", "maximized" or "fullscreen"
    std::string size = main_window_size_text();  // kept verbatim when valid, spaces and "+" too
    double zoom = 1.0;                           // 0.8 to 1.5

    friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";

// A settings file larger than this is not read at all; a real one is under 100 bytes.
inline constexpr std::size_t kSettingsFileLimit = 64 * 1024;

// A window size in logical pixels.
struct WindowSize {
    double width = 0;
    double height = 0;

    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// Reads "WIDTHxHEIGHT": split at the first lower-case "x", each part trimmed of white space and
// read as an unsigned 32-bit decimal with an optional "+"; the width must lie in 960..3840 and
// the height in 600..2160. Answers nothing for any other text. Any thread may call it.
std::optional<WindowSize> parse_size(std::string_view text);

// The record with every invalid value replaced: an unknown mode by "windowed", a size that
// parse_size refuses by "1366x768", a non-finite zoom by 1.0, then zoom clamped to 0.8..1.5.
Settings sanitize_settings(Settings settings);

// Decodes a JSON value in the shape of the record: an object with any of the keys "mode"
// (string), "size" (string) and "zoom" (number), other keys ignored whatever their value, or an
// array of at most three elements in that order. Missing members take their defaults. Fails with
// a description of the first fault (not an object or array, a member of the wrong type, a
// duplicate key, more than three elements). The result is not sanitized.
Result<Settings> settings_from_json(const json::Value& value);

// The record as a JSON object with the members mode, size and zoom, in that order.
json::Value settings_to_json(const Settings& settings);

// The exact bytes of the settings file: pretty-printed, no line break after the closing brace.
std::string settings_file_text(const Settings& settings);

// The sanitized record held by the text of a settings file, or the sanitized defaults when the
// text is not exactly one valid record (see load_settings_file). Any thread may call it.
Settings settings_from_file_text(std::string_view text);

// Reads and sanitizes the settings file at `path`. A missing, unreadable, oversized or invalid
// file (bad UTF-8, a byte-order mark, trailing text, a duplicate key, a wrong type) yields the
// sanitized defaults, silently; the file is never changed. Any thread may call it.
Settings load_settings_file(const std::filesystem::path& path);

// Writes the record to `path`, creating the missing folders. The bytes go to `path` + ".part",
// are flushed to the disk and replace `path` in one rename, so that a crash or a failed write
// leaves the previous file whole instead of a torn one that would reset the user's settings.
// Failures are ignored (the settings then simply do not persist). Any thread may call it, but
// two concurrent writers to the same path are not supported.
void save_settings_file(const std::filesystem::path& path, const Settings& settings);

// The full path of "settings.json": the roaming application-data folder joined with the
// application identifier and the file name. Nothing when the system names no such folder.
// Any thread.
std::optional<std::filesystem::path> settings_path(const platform::Folders& folders);

// The settings in effect at start-up: load_settings_file at settings_path, or the defaults when
// there is no path. Never fails and never writes. Any thread.
Settings load_settings(const platform::Folders& folders);

// save_settings_file at settings_path; without a path nothing is written. Never fails.
void save_settings(const platform::Folders& folders, const Settings& settings);

// Brings the window in line with the record: the zoom first, then the mode; a windowed window
// leaves full screen and the maximised state, takes the stored size (limited to its monitor's
// logical size less 16 x 48 for the frame and task bar) and is centred. Each window operation
// that fails is skipped and the rest still run. Main thread.
void apply_settings(platform::Window& window, const Settings& settings);

// get_settings and set_settings. The table calls them with the App whose State holds the
// settings in effect.
void register_settings_commands(CommandTable& table);

}  // namespace ombrelune
