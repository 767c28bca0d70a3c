#include "update/installer_format.h"

#include <gtest/gtest.h>

#include "zip_writer.h"

namespace ombrelune::update {
namespace {

using testing::make_zip;

const std::string kProgram = std::string("MZ\x90\x00\x03\x00", 6) + std::string(5000, 'p');
const std::string kPackage = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "package";
const std::string kDebian =
    "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";

TEST(InstallerFormat, RecognisesInstallersByTheirFirstBytes) {
    struct Case {
        const char* name;
        std::string download;
        InstallerKind kind;
        std::string bytes;
    };
    const Case kCases[] = {
        {"program", kProgram, InstallerKind::Program, kProgram},
        {"package", kPackage, InstallerKind::Package, kPackage},
        {"just MZ", "MZ", InstallerKind::Program, "MZ"},
        {"zip holding a package", make_zip({{"Ombrelune_1.2.0_x64_pt-BR.msi", kPackage}}),
         InstallerKind::Package, kPackage},
        {"zip holding a program",
         make_zip({{"readme.txt", "hi"}, {"setup/Ombrelune.EXE", kProgram}}),
         InstallerKind::Program, kProgram},
        {"first installer entry wins", make_zip({{"a.msi", kPackage}, {"b.exe", kProgram}}),
         InstallerKind::Package, kPackage},
        {"content decides, not the name", make_zip({{"setup.msi", kProgram}}),
         InstallerKind::Program, kProgram},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto installer = recognise_installer(c.download);
        ASSERT_TRUE(installer) << installer.error().message();
        EXPECT_EQ(installer->kind, c.kind);
        EXPECT_EQ(installer->bytes, c.bytes);
    }
    EXPECT_EQ(installer_extension(InstallerKind::Program), ".exe");
    EXPECT_EQ(installer_extension(InstallerKind::Package), ".msi");
}

// Each kind of program takes only its own installers: a Windows build never takes a Debian
// package, nor a Debian build a Windows installer or an archive that is not a Debian package.
TEST(InstallerFormat, TakesOnlyTheInstallersOfTheProgramsKind) {
    using platform::PackageKind;
    struct Case {
        const char* name;
        std::string download;
        PackageKind kind;
        bool taken;
    };
    const Case kCases[] = {
        {"package on Debian", kDebian, PackageKind::DebianPackage, true},
        {"ar member named by GNU ar", "!<arch>\ndebian-binary/  ", PackageKind::DebianPackage,
         true},
        {"package on Windows", kDebian, PackageKind::WindowsInstaller, false},
        {"program on Debian", kProgram, PackageKind::DebianPackage, false},
        {"zip of a package on Debian", make_zip({{"o.deb", kDebian}}), PackageKind::DebianPackage,
         false},
        {"other ar archive on Debian", "!<arch>\ncontrol.tar.xz  ", PackageKind::DebianPackage,
         false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto installer = recognise_installer(c.download, kMaxInstallerSize, c.kind);
        ASSERT_EQ(installer.has_value(), c.taken);
        if (c.taken) {
            EXPECT_EQ(installer->kind, InstallerKind::DebianPackage);
            EXPECT_EQ(installer->bytes, c.download);
        } else {
            EXPECT_EQ(installer.error().message(), kInvalidInstallerFormat);
        }
    }
    EXPECT_EQ(installer_extension(InstallerKind::DebianPackage), ".deb");
}

TEST(InstallerFormat, RefusesEverythingElse) {
    std::string damaged = make_zip({{"setup.exe", kProgram}});
    // Inside the compressed data, just past the local header and the name: the entry no longer
    // inflates to bytes matching its CRC.
    damaged[30 + std::string_view("setup.exe").size() + 2] ^= 0x55;
    std::string truncated = make_zip({{"setup.exe", kProgram}});
    truncated.resize(truncated.size() - 30);
    struct Case {
        const char* name;
        std::string download;
    };
    const Case kCases[] = {
        {"empty", ""},
        {"one byte", "M"},
        {"lower-case mz", "mz" + kProgram.substr(2)},
        {"an HTML error page", "<!doctype html><title>404</title>"},
        {"a shell script", "#!/bin/sh\nexit 0\n"},
        {"compound-file signature cut short", kPackage.substr(0, 7)},
        {"PK with another marker", "PK\x01\x02" + kProgram},
        {"zip without an installer entry",
         make_zip({{"readme.txt", "hi"}, {"setup.exe.txt", "x"}})},
        {"empty zip", make_zip({})},
        {"installer entry of unknown content", make_zip({{"setup.exe", "#!/bin/sh\n"}})},
        {"zip inside zip", make_zip({{"inner.exe", make_zip({{"setup.exe", kProgram}})}})},
        {"directory named like an installer", make_zip({{"setup.exe/", ""}})},
        {"damaged zip", damaged},
        {"truncated zip", truncated},
        {"only the zip marker", std::string("PK\x03\x04", 4)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto installer = recognise_installer(c.download);
        ASSERT_FALSE(installer);
        EXPECT_EQ(installer.error().message(), kInvalidInstallerFormat);
    }
}

TEST(InstallerFormat, BoundsTheSize) {
    // Highly compressible: a tiny archive that inflates past the limit must not be inflated.
    std::string big = "MZ" + std::string(1 << 20, '\0');
    std::string archive = make_zip({{"setup.exe", big}});
    ASSERT_LT(archive.size(), 8192u);
    EXPECT_FALSE(recognise_installer(archive, 1 << 19));
    EXPECT_TRUE(recognise_installer(archive, big.size()));
    EXPECT_FALSE(recognise_installer(big, big.size() - 1));
    EXPECT_TRUE(recognise_installer(big, big.size()));
}

}  // namespace
}  // namespace ombrelune::update
