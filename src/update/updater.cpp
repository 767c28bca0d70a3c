#include "update/updater.h"

#include "update/installer_download.h"
#include "update/update_signature.h"

namespace ombrelune::update {

Result<std::unique_ptr<Updater>> Updater::create(UpdaterConfig config) {
    if (config.feed_url.empty())
        return fail("the update facility has no release feed address");
    if (config.public_key.empty())
        return fail("the update facility has no public key");
    TRY_ASSIGN(SemanticVersion current, SemanticVersion::parse(config.current_version));
    return std::unique_ptr<Updater>(new Updater(std::move(config), std::move(current)));
}

Updater::Updater(UpdaterConfig config, SemanticVersion current_version)
    : m_config(std::move(config)),
      m_current_version(std::move(current_version)),
      m_client(m_config.http) {}

Result<std::optional<UpdateOffer>> Updater::check() {
    HttpResult<HttpTextResponse> response =
        m_client.get_to_string(m_config.feed_url, kMaxReleaseFeedSize);
    if (!response) {
        const HttpError& error = response.error();
        if (error.kind == HttpErrorKind::Status)
            return fail(std::string(kFeedStatusFailure));
        if (error.kind == HttpErrorKind::TooLarge)
            return fail("the release feed is larger than " + std::to_string(kMaxReleaseFeedSize) +
                        " bytes");
        return fail(error.message);
    }
    int status = response->head.status;
    if (status == 204)
        return std::optional<UpdateOffer>();
    if (status < 200 || status > 299)
        return fail(std::string(kFeedStatusFailure));

    TRY_ASSIGN(ReleaseFeed feed, parse_release_feed(response->body));
    if (!(feed.version > m_current_version))
        return std::optional<UpdateOffer>();
    TRY_ASSIGN(ReleaseTarget target, select_release_target(feed, m_config.package_kind));
    return std::optional<UpdateOffer>(UpdateOffer{std::move(feed.version), std::move(target)});
}

Result<InstallerLaunch> Updater::prepare(const UpdateOffer& offer) {
    TRY_ASSIGN(std::string bytes,
               download_installer(m_client, offer.target.url, m_config.max_installer_size));
    TRY(verify_update_signature(m_config.public_key, offer.target.signature, bytes,
                                offer.version.to_string()));
    TRY_ASSIGN(
        Installer installer,
        recognise_installer(std::move(bytes), m_config.max_installer_size, m_config.package_kind));
    if (!m_config.temp_folder)
        return fail("the system names no temporary folder for the update");
    TRY_ASSIGN(std::filesystem::path file, write_installer(*m_config.temp_folder, installer));
    if (installer.kind == InstallerKind::DebianPackage)
        return debian_package_launch(file, m_config.search_path);
    return installer_launch(installer.kind, file, m_config.shell_arguments, m_config.system_root);
}

Result<void> Updater::install(const UpdateOffer& offer, platform::Processes& processes) {
    TRY_ASSIGN(InstallerLaunch launch, prepare(offer));
    return processes.start_installer(launch.program, launch.arguments);
}

}  // namespace ombrelune::update
