#include "lib/commands.h"

namespace ombrelune {

namespace {

Result<json::Value> app_info(CommandContext&, const json::Value&) {
    return json::Value::object()
        .set("version", std::string(config::kVersion))
        .set("os", std::string(config::build_os_name()));
}

// Flips the calling window's full screen and answers the new state. The stored settings stay as
// they are: the next start or set_settings brings the stored mode back.
Result<json::Value> toggle_fullscreen(CommandContext& context, const json::Value&) {
    if (!context.window)
        return fail(std::string(platform::kWindowClosed));
    TRY_ASSIGN(bool fullscreen, context.window->is_fullscreen());
    TRY(context.window->set_fullscreen(!fullscreen));
    return json::Value(!fullscreen);
}

}  // namespace

void register_core_commands(CommandTable& table) {
    table.add("app_info", RunsOn::Main, app_info);
    table.add("toggle_fullscreen", RunsOn::Main, toggle_fullscreen);
}

}  // namespace ombrelune
