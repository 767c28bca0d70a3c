#pragma once

// The game directory on disk and the install record kept in it.
//
//   <local data>/com.ombrelune.desktop/game/     (fallback <temporary>/ombrelune-<user id>/game/)
//       patch.lock            held by the one patch run of this store, across processes
//       installed.json        the Manifest of the last successful patch run, compact JSON
//       installed.json.part   written first, then renamed over installed.json in one step
//       f/<hash>              one stored game file per distinct hash, no extension
//       f/<hash>.part         a download in progress
//
// Game files are never stored under their manifest paths: a path reaches the disk only
// through its hash, so nothing a manifest says can name a place outside "f". Nothing in the
// store is reached through a link: the folders must be real ones, and files in them are
// opened refusing a link at their name.

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "game/manifest.h"
#include "game/patch_store.h"

namespace ombrelune {

inline constexpr std::string_view kApplicationIdentifier = "com.ombrelune.desktop";
inline constexpr std::string_view kInstallRecordName = "installed.json";
inline constexpr std::string_view kInstallRecordPartName = "installed.json.part";
inline constexpr std::string_view kPatchLockName = "patch.lock";

// Creates the folder "f" of the game directory with its parents. Failures are ignored: a
// patch run reports them when it tries to store a file.
void create_files_dir(const std::filesystem::path& game_dir);

// Writes the compact form of `manifest` to "installed.json.part" and renames it over
// "installed.json" in one step; a record that already holds exactly those bytes is left as it
// is. On failure returns the operating system's error text; a
// previous "installed.json" is then left as it was. Called by the patch run's thread.
Result<void> write_install_record(const std::filesystem::path& game_dir, const Manifest& manifest);

// Replaces the published install data of `store` with that of `manifest`: `served` becomes
// "/" + path -> hash for every file (a map that keeps `manifest` itself), `game_value` the
// "game" text. Each is replaced whole under its own lock. Any thread may call it.
void publish(PatchStore& store, Manifest manifest);
// The same, with the index of its paths that the reader built (an empty one is built here).
void publish(PatchStore& store, IndexedManifest indexed);

// Start-up: reads "installed.json" of the store's game directory and publishes it if it is a
// valid manifest. In every other case (missing, unreadable, malformed, invalid) nothing is
// published and the file is left as it is. Called once by the set-up step.
void load_install_record(PatchStore& store);

}  // namespace ombrelune
