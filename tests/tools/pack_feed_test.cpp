// ombrelune-pack feed: the feed it writes is the one the programs take, and every file a program
// would refuse (signature, signed version, kind of file, address) stops it from writing one.

#include "tools/pack_feed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/base64.h"
#include "base/fs.h"
#include "fixtures/temp_dir.h"
#include "minisign_tool.h"
#include "update/release_feed.h"

namespace ombrelune::pack {
namespace {

using update::testing::MinisignTool;
using update::testing::SignOptions;

const std::string kSetup = std::string("MZ\x90\x00\x03\x00", 6) + std::string(2048, 's');
const std::string kDebian =
    "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";

std::string signed_for(const std::string& version) {
    return "timestamp:1700000000\tfile:x\tversion:" + version;
}

class PackFeed : public ::testing::Test {
  protected:
    PackFeed() {
        write("release.pub", MinisignTool::get().public_key_text());
        write("other.pub", MinisignTool::get().public_key_text(1));
    }

    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = m_folder / name;
        EXPECT_TRUE(write_file_replacing(path, m_folder / (name + ".part"), bytes));
        return path;
    }

    // FILE and FILE.minisig, signed over `signed_bytes` (the file itself unless given).
    FeedPlatform release(const std::string& key, const std::string& name, const std::string& bytes,
                         SignOptions sign = {.trusted_comment = signed_for("1.2.0")},
                         std::optional<std::string> signed_bytes = std::nullopt) {
        write(name + ".minisig", MinisignTool::get().sign(signed_bytes.value_or(bytes), sign));
        return {key, "https://ombrelune.com.br/app/update/" + name, write(name, bytes)};
    }

    FeedRequest request(std::vector<FeedPlatform> platforms) {
        return {.version = "1.2.0",
                .notes = "Novidades",
                .pub_date = "2027-01-02T12:00:00Z",
                .public_key_file = m_folder / "release.pub",
                .platforms = std::move(platforms)};
    }

    fixtures::TempDir m_folder;
};

TEST_F(PackFeed, WritesTheFeedEachProgramTakesItsInstallerFrom) {
    FeedRequest both =
        request({release("windows-x86_64-nsis", "Ombrelune_1.2.0_x64-setup.exe", kSetup),
                 release("linux-x86_64-deb", "ombrelune_1.2.0_amd64.deb", kDebian)});
    both.version = "v1.2.0";
    const FeedResult result = make_feed(both);
    ASSERT_TRUE(result.problems.empty()) << result.problems.front();

    auto feed = update::parse_release_feed(result.document);
    ASSERT_TRUE(feed) << feed.error().message();
    EXPECT_EQ(feed->version.to_string(), "1.2.0");
    EXPECT_EQ(feed->notes, "Novidades");
    EXPECT_EQ(feed->pub_date, "2027-01-02T12:00:00Z");
    auto windows = update::select_release_target(*feed, platform::PackageKind::WindowsInstaller);
    auto debian = update::select_release_target(*feed, platform::PackageKind::DebianPackage);
    ASSERT_TRUE(windows && debian);
    EXPECT_EQ(windows->url, "https://ombrelune.com.br/app/update/Ombrelune_1.2.0_x64-setup.exe");
    EXPECT_EQ(debian->url, "https://ombrelune.com.br/app/update/ombrelune_1.2.0_amd64.deb");
    EXPECT_EQ(windows->signature,
              encode_base64(*read_file(m_folder / "Ombrelune_1.2.0_x64-setup.exe.minisig", 4096)));
}

TEST_F(PackFeed, RefusesWhatAProgramWouldRefuse) {
    const std::string setup = "Ombrelune_1.2.0_x64-setup.exe";
    struct Case {
        const char* name;
        std::function<FeedRequest()> make;
        std::string problem;
    };
    const Case kCases[] = {
        {"file changed after signing",
         [&] {
             return request({release("windows-x86_64-nsis", setup, kSetup,
                                     {.trusted_comment = signed_for("1.2.0")}, kSetup + "x")});
         },
         "windows-x86_64-nsis: The signature verification failed"},
        {"signed with another key",
         [&] {
             return request({release("windows-x86_64-nsis", setup, kSetup,
                                     {.key = 1, .trusted_comment = signed_for("1.2.0")})});
         },
         "windows-x86_64-nsis: The signature was created with a different key"},
        {"signed for another version",
         [&] {
             return request({release("windows-x86_64-nsis", setup, kSetup,
                                     {.trusted_comment = signed_for("1.2.1")})});
         },
         "windows-x86_64-nsis: The update was signed for version 1.2.1 but the update endpoint "
         "announced version 1.2.0"},
        {"signed without a version",
         [&] {
             return request({release("windows-x86_64-nsis", setup, kSetup,
                                     {.trusted_comment = "timestamp:1700000000"})});
         },
         "windows-x86_64-nsis: the signature's trusted comment names no version"},
        {"a package under the Windows key",
         [&] { return request({release("windows-x86_64", "ombrelune_1.2.0_amd64.deb", kDebian)}); },
         "windows-x86_64: " + (m_folder / "ombrelune_1.2.0_amd64.deb").string() +
             ": invalid updater binary format (not a Windows installer)"},
        {"a setup program under the Debian key",
         [&] { return request({release("linux-x86_64-deb", setup, kSetup)}); },
         ": invalid updater binary format (not a Debian package)"},
        {"unknown key", [&] { return request({release("macos-aarch64", setup, kSetup)}); },
         "macos-aarch64: no program reads this key"},
        {"plain http address",
         [&] {
             FeedPlatform platform = release("windows-x86_64-nsis", setup, kSetup);
             platform.url = "http://ombrelune.com.br/app/update/" + setup;
             return request({platform});
         },
         "windows-x86_64-nsis: the address must start with https://"},
        {"address naming another file",
         [&] {
             FeedPlatform platform = release("windows-x86_64-nsis", setup, kSetup);
             platform.url = "https://ombrelune.com.br/app/update/Ombrelune_1.1.0_x64-setup.exe";
             return request({platform});
         },
         "the address names Ombrelune_1.1.0_x64-setup.exe, not the file " + setup},
        {"no signature file",
         [&] {
             FeedPlatform platform = release("windows-x86_64-nsis", setup, kSetup);
             std::filesystem::remove(m_folder / (setup + ".minisig"));
             return request({platform});
         },
         setup + ".minisig: "},
        {"key given twice",
         [&] {
             FeedPlatform platform = release("windows-x86_64-nsis", setup, kSetup);
             return request({platform, platform});
         },
         "windows-x86_64-nsis: given twice"},
        {"feed checked against another key",
         [&] {
             FeedRequest other = request({release("windows-x86_64-nsis", setup, kSetup)});
             other.public_key_file = m_folder / "other.pub";
             return other;
         },
         "The signature was created with a different key"},
        {"version that is not semantic",
         [&] {
             FeedRequest bad = request({release("windows-x86_64-nsis", setup, kSetup)});
             bad.version = "1.2";
             return bad;
         },
         "--version: "},
        {"date that is not RFC 3339",
         [&] {
             FeedRequest bad = request({release("windows-x86_64-nsis", setup, kSetup)});
             bad.pub_date = "2027-02-30T12:00:00Z";
             return bad;
         },
         "--pub-date: not an RFC 3339 date-time"},
        {"nothing offered", [&] { return request({}); }, "--platform: "},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const FeedResult result = make_feed(c.make());
        EXPECT_TRUE(result.document.empty());
        ASSERT_FALSE(result.problems.empty());
        EXPECT_NE(result.problems.front().find(c.problem), std::string::npos)
            << result.problems.front();
    }
}

TEST_F(PackFeed, CommandWritesOnlyAFeedThatPasses) {
    const FeedPlatform good =
        release("windows-x86_64-nsis", "Ombrelune_1.2.0_x64-setup.exe", kSetup);
    const std::string output = (m_folder / "latest.json").string();
    const std::vector<std::string> arguments = {
        "--version",  "1.2.0",  "--public-key", (m_folder / "release.pub").string(),
        "--platform", good.key, good.url,       good.file.string(),
        "-o",         output};
    EXPECT_EQ(feed_command(arguments), 0);
    auto written = read_file(output, 1 << 20);
    ASSERT_TRUE(written);
    auto feed = update::parse_release_feed(*written);
    ASSERT_TRUE(feed) << feed.error().message();
    ASSERT_TRUE(feed->pub_date);  // the time of the run

    // Changed after signing: exit 1, and the feed written before stays as it was.
    write("Ombrelune_1.2.0_x64-setup.exe", kSetup + "x");
    EXPECT_EQ(feed_command(arguments), 1);
    EXPECT_EQ(*read_file(output, 1 << 20), *written);

    EXPECT_EQ(feed_command({"--version", "1.2.0", "--platform", good.key}), 2);
    EXPECT_EQ(feed_command({"--version", "1.2.0", "-o", output}), 2);
}

}  // namespace
}  // namespace ombrelune::pack
