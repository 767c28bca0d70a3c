#include "update/installer_launch.h"

#include <algorithm>
#include <random>
#include <string_view>
#include <system_error>

#include "base/fs.h"
#include "base/os_error.h"

namespace ombrelune::update {

namespace {

std::string package_arguments_property(const std::vector<std::string>& shell_arguments) {
    std::string value;
    for (const std::string& argument : shell_arguments) {
        if (!value.empty())
            value += ' ';
        for (char c : argument) {
            value += c;
            if (c == '"')
                value += '"';
        }
    }
    return "LAUNCHAPPARGS=\"" + value + "\"";
}

std::filesystem::path msiexec_path(const std::optional<std::string>& system_root) {
    if (!system_root || system_root->empty())
        return "msiexec.exe";
    // A Windows path, built as text so that it reads the same on every build.
    std::string path = *system_root;
    if (path.back() != '\\' && path.back() != '/')
        path += '\\';
    return path + "System32\\msiexec.exe";
}

}  // namespace

InstallerLaunch installer_launch(InstallerKind kind, const std::filesystem::path& file,
                                 const std::vector<std::string>& shell_arguments,
                                 const std::optional<std::string>& system_root) {
    InstallerLaunch launch;
    if (kind == InstallerKind::Program) {
        launch.program = file;
        launch.arguments = {"/P", "/UPDATE"};
        if (!shell_arguments.empty()) {
            launch.arguments.push_back("/ARGS");
            launch.arguments.insert(launch.arguments.end(), shell_arguments.begin(),
                                    shell_arguments.end());
        }
    } else {
        launch.program = msiexec_path(system_root);
        launch.arguments = {"/i",
                            file.string(),
                            "/passive",
                            "/promptrestart",
                            "AUTOLAUNCHAPP=True",
                            package_arguments_property(shell_arguments)};
    }
    return launch;
}

InstallerLaunch debian_package_launch(const std::filesystem::path& file,
                                      const std::optional<std::string>& search_path) {
    std::string_view folders = search_path ? std::string_view(*search_path) : "";
    while (!folders.empty()) {
        const std::size_t end = std::min(folders.find(':'), folders.size());
        const std::string_view folder = folders.substr(0, end);
        folders.remove_prefix(std::min(end + 1, folders.size()));
        // Only absolute folders: a relative one would depend on the shell's working folder.
        if (!folder.starts_with('/'))
            continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / "pkexec";
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(candidate, error);
        using std::filesystem::perms;
        if (!error && std::filesystem::is_regular_file(status) &&
            (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
                perms::none)
            return {candidate, {"apt-get", "install", "-y", file.string()}};
    }
    return {"xdg-open", {file.string()}};
}

namespace {

constexpr std::string_view kUpdateFolderPrefix = "ombrelune-update-";

// The folders of earlier updates: their installers have done their work by now, as this copy is
// what one of them installed or a later one. Only folders of this user's own that no one else
// may enter; a link or another account's folder under such a name is left alone.
void remove_earlier_updates(const std::filesystem::path& temp_folder) {
    auto entries = list_directory_names(temp_folder);
    if (!entries)
        return;
    for (const DirectoryEntry& entry : *entries) {
        if (!entry.error && entry.name.starts_with(kUpdateFolderPrefix) &&
            require_private_folder(entry.path))
            remove_all_quietly(entry.path);
    }
}

}  // namespace

Result<std::filesystem::path> write_installer(const std::filesystem::path& temp_folder,
                                              const Installer& installer) {
    remove_earlier_updates(temp_folder);
    // A new folder, private from its first moment: a name that exists already, whoever made
    // it, is never used.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    std::filesystem::path folder;
    for (int attempt = 0;; ++attempt) {
        std::string name(kUpdateFolderPrefix);
        for (int i = 0; i < 12; ++i)
            name += kLetters[pick(random)];
        folder = temp_folder / name;
        auto made = make_private_directory(folder);
        if (made && *made == PrivateFolder::Created)
            break;
        if (attempt == 16)
            return fail("could not create a new temporary folder under " + temp_folder.string() +
                        (made ? std::string() : ": " + made.error().message()));
    }

    std::string name = "ombrelune-setup" + std::string(installer_extension(installer.kind));
    std::filesystem::path file = folder / name;
    TRY(write_file_replacing(file, folder / (name + ".part"), installer.bytes));
    return file;
}

}  // namespace ombrelune::update
