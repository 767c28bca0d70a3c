#pragma once

// Recognising a downloaded update by its first bytes: an installer program (".exe", "MZ"), an
// installer package (".msi", the compound-file signature D0 CF 11 E0 A1 B1 1A E1), or a zip
// archive holding one of them.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/platform.h"

namespace ombrelune::update {

inline constexpr std::string_view kInvalidInstallerFormat = "invalid updater binary format";

enum class InstallerKind {
    Program,        // started directly
    Package,        // started through msiexec
    DebianPackage,  // handed to the system's package installer
};

// ".exe", ".msi" or ".deb".
std::string_view installer_extension(InstallerKind kind);

struct Installer {
    InstallerKind kind = InstallerKind::Program;
    std::string bytes;
};

// Installers larger than this are refused, also when a zip entry claims or inflates to more.
inline constexpr std::size_t kMaxInstallerSize = std::size_t{512} * 1024 * 1024;

// Recognises `download` (moved in so that a plain installer is not copied). From a zip archive
// ("PK" followed by 03 04, 05 06 or 07 08) it takes the first entry whose name ends in ".exe"
// or ".msi" (letter case ignored) and recognises that entry's bytes as a program or package;
// archives inside archives are not opened. Fails with kInvalidInstallerFormat for anything
// else, including a damaged archive or an entry over `max_size`. Any thread.
//
// For a program installed as a Debian package the download must instead be one: an "ar"
// archive whose first member is "debian-binary"; nothing else is accepted.
Result<Installer> recognise_installer(
    std::string download, std::size_t max_size = kMaxInstallerSize,
    platform::PackageKind package_kind = platform::PackageKind::WindowsInstaller);

}  // namespace ombrelune::update
