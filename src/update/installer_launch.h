#pragma once

// Handing a verified installer to the system: the new temporary folder it is written to, and
// the program and arguments that start it in passive mode and start the shell again when it is
// done.
//
// The contract with the installer (it is not part of this program):
//   installer program (.exe):  <file> /P /UPDATE [/ARGS <argument>...]
//     "/P" runs it unattended with only its progress shown, "/UPDATE" says that it replaces a
//     running shell, "/ARGS" (only when the shell was started with arguments) hands the
//     shell's arguments, one each, to the relaunched shell.
//   installer package (.msi):  <SYSTEMROOT>\System32\msiexec.exe /i <file> /passive
//     /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="<arguments>"
//     ("msiexec.exe" alone when SYSTEMROOT is not set); the arguments are joined by spaces,
//     a double quote inside one written twice as Windows Installer property values require.
//   Debian package (.deb):     pkexec apt-get install -y <file>
//     pkexec asks for an administrator's consent in the desktop's own dialog; where there is no
//     pkexec, "xdg-open <file>" opens the desktop's software installer on the file instead, which
//     asks the player in its own way. The package's scripts leave the shell to be started again
//     by the player.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "update/installer_format.h"

namespace ombrelune::update {

struct InstallerLaunch {
    std::filesystem::path program;
    std::vector<std::string> arguments;

    friend bool operator==(const InstallerLaunch&, const InstallerLaunch&) = default;
};

// How to start the installer written at `file`. `shell_arguments` are the shell's own
// command-line arguments without the program name; `system_root` is the SYSTEMROOT
// environment value, when set. Any thread.
InstallerLaunch installer_launch(InstallerKind kind, const std::filesystem::path& file,
                                 const std::vector<std::string>& shell_arguments,
                                 const std::optional<std::string>& system_root);

// How to hand the Debian package written at `file` to the system: through the pkexec found on
// `search_path` (the PATH value, folders separated by ":"), by its full path, or through
// "xdg-open" when there is none. Any thread.
InstallerLaunch debian_package_launch(const std::filesystem::path& file,
                                      const std::optional<std::string>& search_path);

// Writes `installer` as "ombrelune-setup.exe", ".msi" or ".deb" into a folder created for it alone
// under `temp_folder` ("ombrelune-update-" and random letters), private to the user from the
// moment it exists (base/fs.h, make_private_directory), the file created new beside it first.
// The folders of earlier updates, this user's own private ones, are removed first. Returns the
// file's path; fails with the operating system's text. Any thread.
Result<std::filesystem::path> write_installer(const std::filesystem::path& temp_folder,
                                              const Installer& installer);

}  // namespace ombrelune::update
