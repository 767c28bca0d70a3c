#pragma once

// The patch run and the patch commands that drive it.
//
// A run fetches "/app/manifest.json" from the game site, optionally re-hashes every stored file
// (repair), downloads what is missing or of the wrong length with six workers while a reporter
// sends progress every 400 ms, then writes the install record, publishes it and removes stray
// files from "f". Every change of the progress record is sent to `emit` as well.
//
// These functions are the bodies of the commands patch_start, patch_status, patch_pause,
// patch_limit, patch_disk and patch_clear; src/lib registers them with the command bridge.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/version.h"
#include "game/download.h"
#include "game/patch_status.h"
#include "game/patch_store.h"

namespace ombrelune {

inline constexpr std::string_view kPatchUserAgent = kPatcherUserAgent;
inline constexpr std::string_view kManifestPath = "/app/manifest.json";

// Starts a thread running `body` and returns it, joinable; throws std::system_error when the
// system cannot give one, as the std::thread constructor does.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// Where the game site is and how to talk to it.
struct PatchSite {
    std::string origin;  // "https://host[:port]", no trailing slash
    // Certificates to trust besides the system's (tests, the demo and the headless driver).
    std::optional<std::filesystem::path> extra_ca_file;
    PatchTimings timings;
    // Starts the download workers; empty means std::thread itself. Tests put a starter here
    // that fails on demand, since running the machine out of threads is no way to test.
    ThreadStarter start_worker{};
};

// Receives a copy of the progress record after each change; called on the run's threads,
// never under a lock. Failures to deliver are the sink's own business.
using PatchEventSink = std::function<void(const PatchStatus&)>;

enum class PatchOutcome {
    Finished,        // the run brought the local copy in line with the manifest
    AlreadyRunning,  // another run was in progress; nothing was done
};

// patch_start: one whole patch run. Fails with the run's message ("pausado", "manifesto
// inválido", a network message, a file's message or the operating system's text); the final
// status then shows "paused" or "error". A requested `stop` (the program shutting down) ends
// the run early as if paused, without touching the pause flag. The run counts as running until
// its last event has been sent, so a start that comes meanwhile is refused as AlreadyRunning.
// Across processes the store's lock file decides: a run that finds it held ends at once with
// kStoreInUseMessage, and one whose game directory or "f" is a link with the system's text.
// Blocks until the run ends; call it on a thread of its own.
Result<PatchOutcome> run_patch(PatchStore& store, const PatchSite& site, bool repair,
                               const PatchEventSink& emit, std::stop_token stop = {});

// patch_status: a copy of the progress record.
PatchStatus patch_status(const PatchStore& store);

// patch_pause: asks a running run to stop taking work. Also set by patch_clear; cleared when
// the next run starts.
void patch_pause(PatchStore& store);

// patch_limit: the download limit in MiB per second, at most 1000; 0 removes the limit. A run
// in progress picks it up at its next chunk.
void patch_limit(PatchStore& store, std::uint64_t mebibytes_per_second);

// patch_disk: the total size of the entries of "f" as the directory listing reports them,
// ".part" files included; 0 when "f" cannot be listed.
std::uint64_t patch_disk(const PatchStore& store);

// patch_clear: asks a running run to stop, deletes everything in the game directory but its
// lock (nothing when the game directory is a link), creates "f" again and forgets the published
// paths and the verified cache. Failures to delete are ignored. While another copy of the
// program has a run on the same store, nothing changes and it fails with kStoreInUseMessage.
// The progress record and "game" text stay as they are.
Result<void> patch_clear(PatchStore& store);

}  // namespace ombrelune
