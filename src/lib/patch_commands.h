#pragma once

// The six patch commands as the bridge calls them: patch_start ("background"), patch_status,
// patch_pause, patch_limit, patch_disk and patch_clear ("main"). Their bodies live in the game
// layer (game/patch_run.h); this module decodes the page's arguments, hands them the shared
// PatchStore and the game site, and sends progress as the "game-patch" event.

#include "lib/command_table.h"

namespace ombrelune {

void register_patch_commands(CommandTable& table);

}  // namespace ombrelune
