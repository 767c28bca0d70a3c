#pragma once

// The page's way to update the shell: app_update_check and app_update_install, both run in the
// background.
//
//   app_update_check   -> {"available": true, "version": "1.2.0"} for a newer version, else
//                         {"available": false, "version": <the shell's own version>}
//   app_update_install -> null when nothing newer is offered; otherwise downloads, verifies and
//                         starts the installer, then ends the process with exit code 0 (the
//                         call never answers)
// Both fail with the update facility's text.

#include <string_view>

#include "lib/command_table.h"
#include "update/updater.h"

namespace ombrelune {

// The release signer's public key compiled into this build (CMake cache variable
// OMBRELUNE_UPDATE_PUBKEY): base64 of the two-line minisign public key file.
std::string_view compiled_update_public_key();

// The update facility's configuration for one command: the feed on the game site, the shell's
// version, the application's public key, the game site's extra CA (tests only), the port's
// temporary folder, the shell's arguments and SYSTEMROOT. Any thread.
update::UpdaterConfig updater_config(App& app);

void register_update_commands(CommandTable& table);

}  // namespace ombrelune
