#include "lib/commands.h"

#include "lib/navigation.h"
#include "lib/patch_commands.h"
#include "lib/settings.h"
#include "lib/update_commands.h"

namespace ombrelune {

// One line per module that offers commands. A module that is not part of the build yet is not
// listed; its commands are then unknown to the bridge.
CommandTable shell_command_table() {
    CommandTable table;
    register_core_commands(table);
    register_settings_commands(table);
    register_navigation_commands(table);
    register_update_commands(table);
    register_patch_commands(table);
    return table;
}

}  // namespace ombrelune
