#pragma once

// The shell's commands, gathered from every module that offers some.

#include "lib/command_table.h"

namespace ombrelune {

// The names of the fourteen commands the permission rules grant to the local and the site
// contexts, whether or not this build carries each of them.
inline constexpr std::string_view kShellCommandNames[] = {
    "app_info",     "app_update_check", "app_update_install", "get_settings",      "open_external",
    "open_release", "patch_clear",      "patch_disk",         "patch_limit",       "patch_pause",
    "patch_start",  "patch_status",     "set_settings",       "toggle_fullscreen",
};

// The table of every command this build offers. Called once at start-up.
CommandTable shell_command_table();

// app_info and toggle_fullscreen (core_commands.cpp).
void register_core_commands(CommandTable& table);

}  // namespace ombrelune
