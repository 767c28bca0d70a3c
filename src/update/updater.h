#pragma once

// The update facility: asks the release feed whether a newer shell is offered, and installs
// it: download into memory, signature check, installer recognition, writing to a new
// temporary folder, start. Each command builds its own Updater; nothing is cached between
// calls.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/http_client.h"
#include "platform/platform.h"
#include "update/installer_format.h"
#include "update/installer_launch.h"
#include "update/release_feed.h"
#include "update/semantic_version.h"

namespace ombrelune::update {

// The feed's path on the game site.
inline constexpr std::string_view kReleaseFeedPath = "/app/update/latest.json";

// The text for a feed that answers with a status outside 200..299.
inline constexpr std::string_view kFeedStatusFailure =
    "Could not fetch a valid release JSON from the remote";

struct UpdaterConfig {
    std::string feed_url;         // "https://" + site host + kReleaseFeedPath
    std::string current_version;  // the shell's own version, a semantic version
    std::string public_key;       // the release signer's minisign key, base64 of the key file
    HttpClientOptions http;       // user agent, extra CA for tests; https only
    std::optional<std::filesystem::path> temp_folder;  // where the installer's folder is made
    std::vector<std::string> shell_arguments;          // for the relaunch, program name excluded
    std::optional<std::string> system_root;            // SYSTEMROOT, for msiexec
    // How the running program was installed: which feed keys name its installer, and how the
    // installer is handed over. The port decides; the Windows installer unless it says so.
    platform::PackageKind package_kind = platform::PackageKind::WindowsInstaller;
    std::optional<std::string> search_path;  // PATH, where a Debian package's helper is found
    std::size_t max_installer_size = kMaxInstallerSize;
};

// A newer version the feed offers, and where its installer is.
struct UpdateOffer {
    SemanticVersion version;
    ReleaseTarget target;
};

class Updater {
  public:
    // Fails when the configuration is unusable: no feed address, a current version that is
    // not a semantic version, no public key.
    static Result<std::unique_ptr<Updater>> create(UpdaterConfig config);

    const SemanticVersion& current_version() const { return m_current_version; }

    // Fetches the feed afresh and decides. Nothing when it answers 204 or offers a version not
    // strictly greater than the current one. Fails with kFeedStatusFailure for a status outside
    // 200..299, the network's description when the request fails, the feed reader's text for a
    // body that is not a release feed, and select_release_target's text when an offered
    // update has no installer for this build. Blocks; any thread.
    Result<std::optional<UpdateOffer>> check();

    // Downloads the offer's installer into memory, verifies its signature (and the signed
    // version), recognises its format, and only then writes it to a new temporary folder.
    // Returns how to start it. Every failure happens before anything is written. Blocks; any
    // thread.
    Result<InstallerLaunch> prepare(const UpdateOffer& offer);

    // prepare(), then starts the installer through `processes`. On success the caller ends the
    // process with exit code 0. Fails with prepare()'s texts or the system's text for a start
    // that failed. Blocks; any thread.
    Result<void> install(const UpdateOffer& offer, platform::Processes& processes);

  private:
    Updater(UpdaterConfig config, SemanticVersion current_version);

    UpdaterConfig m_config;
    SemanticVersion m_current_version;
    HttpClient m_client;
};

}  // namespace ombrelune::update
