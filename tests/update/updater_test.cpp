#include "update/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "fixtures/https_server.h"
#include "fixtures/temp_dir.h"
#include "minisign_tool.h"
#include "update/installer_download.h"
#include "update/minisign.h"
#include "zip_writer.h"

namespace ombrelune::update {
namespace {

using testing::make_zip;
using testing::MinisignTool;
using testing::SignOptions;

const std::string kProgram = std::string("MZ\x90\x00\x03\x00", 6) + std::string(3000, 'x');
const std::string kPackage = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "package";
const std::string kDebian =
    "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";

// Records installer starts instead of making them.
class RecordingProcesses final : public platform::Processes {
  public:
    struct Start {
        std::filesystem::path program;
        std::vector<std::string> arguments;
    };

    Result<void> open_in_browser(const std::string&) override { return {}; }
    Result<void> start_installer(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments) override {
        std::lock_guard lock(m_mutex);
        m_starts.push_back({program, arguments});
        if (m_failure)
            return fail(*m_failure);
        return {};
    }
    Result<std::vector<std::string>> running_process_names() override {
        return std::vector<std::string>{};
    }
    [[noreturn]] void exit_process(int) override { std::abort(); }

    void fail_with(std::string text) { m_failure = std::move(text); }
    std::vector<Start> starts() {
        std::lock_guard lock(m_mutex);
        return m_starts;
    }

  private:
    std::mutex m_mutex;
    std::vector<Start> m_starts;
    std::optional<std::string> m_failure;
};

class UpdaterTest : public ::testing::Test {
  protected:
    UpdaterConfig config() {
        UpdaterConfig config;
        config.feed_url = m_server.url(std::string(kReleaseFeedPath));
        config.current_version = "1.1.2";
        config.public_key = MinisignTool::get().public_key_base64();
        config.http.user_agent = "ombrelune-updater-test";
        config.http.extra_ca_file = m_server.ca_file();
        config.temp_folder = m_temp.path();
        config.shell_arguments = {"--minimized"};
        return config;
    }

    std::unique_ptr<Updater> updater(UpdaterConfig settings) {
        auto made = Updater::create(std::move(settings));
        EXPECT_TRUE(made) << made.error().message();
        return made ? std::move(*made) : nullptr;
    }
    std::unique_ptr<Updater> updater() { return updater(config()); }

    void serve_feed(std::string body) {
        m_server.reply(std::string(kReleaseFeedPath), {.body = body});
    }

    // Serves `installer` at `path` and a feed offering it as `version` with `signature`.
    void offer(const std::string& version, const std::string& path, const std::string& installer,
               const std::string& signature) {
        m_server.reply(path, {.body = installer});
        serve_feed(json::serialize(json::Value::object()
                                       .set("version", version)
                                       .set("url", m_server.url(path))
                                       .set("signature", signature)));
    }
    void offer(const std::string& path, const std::string& installer,
               const SignOptions& options = {}) {
        offer("1.2.0", path, installer, MinisignTool::get().sign_base64(installer, options));
    }

    // Folders the updater created in the temporary folder.
    std::vector<std::filesystem::path> written() const {
        std::vector<std::filesystem::path> folders;
        for (const auto& entry : std::filesystem::directory_iterator(m_temp.path()))
            folders.push_back(entry.path());
        return folders;
    }

    // The server goes first, so that none of its threads still runs when the folder goes.
    fixtures::TempDir m_temp;
    fixtures::HttpsServer m_server;
    RecordingProcesses m_processes;
};

TEST_F(UpdaterTest, ComparesTheOfferedVersionWithTheShells) {
    const std::string platforms =
        R"("platforms":{"windows-x86_64":{"url":"https://h/p.exe","signature":"s"}})";
    struct Case {
        const char* name;
        std::string version;
        const char* offered;  // null: no update
    };
    const Case kCases[] = {
        {"equal", "1.1.2", nullptr},
        {"equal, with a leading v", "v1.1.2", nullptr},
        {"lower", "1.1.1", nullptr},
        {"lower major, higher minor", "0.9.9", nullptr},
        {"pre-release of the current version", "1.1.2-rc.1", nullptr},
        {"equal but for build metadata", "1.1.2+win", nullptr},
        {"higher patch", "1.1.3", "1.1.3"},
        {"higher, with a leading v", "v1.2.0", "1.2.0"},
        {"pre-release of the next version", "1.1.3-beta.2", "1.1.3-beta.2"},
        {"higher major", "2.0.0", "2.0.0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        serve_feed("{\"version\":\"" + c.version + "\"," + platforms + "}");
        auto offer = updater()->check();
        ASSERT_TRUE(offer) << offer.error().message();
        if (c.offered == nullptr) {
            EXPECT_FALSE(*offer);
        } else {
            ASSERT_TRUE(*offer);
            EXPECT_EQ((*offer)->version.to_string(), c.offered);
            EXPECT_EQ((*offer)->target.url, "https://h/p.exe");
        }
    }
    // Every check fetched the feed afresh.
    EXPECT_EQ(m_server.requests_for(kReleaseFeedPath).size(), std::size(kCases));
}

TEST_F(UpdaterTest, ReportsFeedFailures) {
    struct Case {
        const char* name;
        fixtures::Reply reply;
        std::string error;  // empty: no update, no error
    };
    const Case kCases[] = {
        {"204 means no update", {.status = 204}, ""},
        {"404", {.status = 404}, std::string(kFeedStatusFailure)},
        {"500",
         {.status = 500, .body = "{\"version\":\"9.0.0\"}"},
         std::string(kFeedStatusFailure)},
        {"not JSON", {.body = "<html>oops</html>"}, "expected value at line 1 column 1"},
        {"JSON broken on line 3",
         {.body = "{\n\"version\": \"2.0.0\",\n\"url\" \"x\"}"},
         "expected `:` at line 3 column 7"},
        {"no version",
         {.body = R"({"notes":"x","url":"https://h/a.exe","signature":"s"})"},
         "the release feed has no `version`"},
        {"pub_date that does not parse",
         {.body = R"({"version":"1.0.0","pub_date":"01/05/2024"})"},
         "`pub_date` in the release feed is not an RFC 3339 date-time: \"01/05/2024\""},
        {"no target key for a newer version",
         {.body =
              R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"}}})"},
         "none of the target keys \"windows-x86_64-nsis\", \"windows-x86_64\" was found in the "
         "`platforms` object of the release feed"},
        {"no target key, but nothing newer", {.body = R"({"version":"1.1.2","platforms":{}})"}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        m_server.reply(std::string(kReleaseFeedPath), c.reply);
        auto offer = updater()->check();
        if (c.error.empty()) {
            ASSERT_TRUE(offer) << offer.error().message();
            EXPECT_FALSE(*offer);
        } else {
            ASSERT_FALSE(offer);
            EXPECT_EQ(offer.error().message(), c.error);
        }
    }
}

TEST_F(UpdaterTest, ReportsTheNetworksOwnDescription) {
    UpdaterConfig settings = config();
    settings.feed_url = "https://127.0.0.1:" + std::to_string(fixtures::unused_loopback_port()) +
                        std::string(kReleaseFeedPath);
    auto offer = updater(std::move(settings))->check();
    ASSERT_FALSE(offer);
    EXPECT_NE(offer.error().message(), kFeedStatusFailure);
    EXPECT_FALSE(offer.error().message().empty());
}

TEST_F(UpdaterTest, PicksTheTargetKeysInOrder) {
    auto entry = [](const char* url) {
        return std::string("{\"url\":\"") + url + "\",\"signature\":\"s\"}";
    };
    serve_feed(std::string(R"({"version":"1.2.0","platforms":{"windows-x86_64":)") +
               entry("https://h/plain.exe") +
               ",\"windows-x86_64-nsis\":" + entry("https://h/nsis.exe") + "}}");
    auto both = updater()->check();
    ASSERT_TRUE(both && *both);
    EXPECT_EQ((*both)->target.url, "https://h/nsis.exe");

    serve_feed(std::string(R"({"version":"1.2.0","platforms":{"windows-x86_64":)") +
               entry("https://h/plain.exe") + "}}");
    auto second = updater()->check();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->target.url, "https://h/plain.exe");
}

TEST_F(UpdaterTest, InstallsAVerifiedProgram) {
    offer("/dl/Ombrelune_1.2.0_x64-setup.exe", kProgram,
          {.trusted_comment = "timestamp:1714564800\tfile:setup.exe\tversion:1.2.0"});
    auto up = updater();
    auto found = up->check();
    ASSERT_TRUE(found && *found);
    auto installed = up->install(**found, m_processes);
    ASSERT_TRUE(installed) << installed.error().message();

    auto starts = m_processes.starts();
    ASSERT_EQ(starts.size(), 1u);
    const std::filesystem::path& program = starts[0].program;
    EXPECT_EQ(program.filename(), "ombrelune-setup.exe");
    EXPECT_EQ(program.parent_path().parent_path(), m_temp.path());
    EXPECT_TRUE(program.parent_path().filename().string().starts_with("ombrelune-update-"));
    EXPECT_EQ(starts[0].arguments,
              (std::vector<std::string>{"/P", "/UPDATE", "/ARGS", "--minimized"}));
    EXPECT_EQ(m_temp.read(std::filesystem::relative(program, m_temp.path())), kProgram);
    // Only the installer is left in its folder (no ".part").
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program.parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    auto downloads = m_server.requests_for("/dl/Ombrelune_1.2.0_x64-setup.exe");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].header("Accept"), "application/octet-stream");
    EXPECT_EQ(downloads[0].header("User-Agent"), "ombrelune-updater-test");
}

// The next update removes the folders of earlier ones: only this user's own private folders,
// never a link or a folder others may enter, whatever its name.
TEST_F(UpdaterTest, ANewUpdateRemovesTheFoldersOfEarlierOnes) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(make_private_directory(m_temp / "ombrelune-update-earlier"));
    m_temp.write("ombrelune-update-earlier/ombrelune-setup.exe", kProgram);
    m_temp.write("elsewhere/keep", "kept");
    const bool linked =
        fixtures::make_link(m_temp / "elsewhere", m_temp / "ombrelune-update-link", true);
    fixtures::make_folder_open_to_everyone(m_temp / "ombrelune-update-open");
    m_temp.write("ombrelune-update-open/theirs", "kept");

    offer("/dl/Ombrelune_1.2.0_x64-setup.exe", kProgram,
          {.trusted_comment = "timestamp:1714564800\tfile:setup.exe\tversion:1.2.0"});
    auto up = updater();
    auto found = up->check();
    ASSERT_TRUE(found && *found);
    ASSERT_TRUE(up->install(**found, m_processes));

    const fs::path folder = m_processes.starts().at(0).program.parent_path();
    EXPECT_TRUE(require_private_folder(folder));
    std::vector<fs::path> expected = {folder, m_temp / "elsewhere",
                                      m_temp / "ombrelune-update-open"};
    if (linked)
        expected.push_back(m_temp / "ombrelune-update-link");
    std::vector<fs::path> left = written();
    std::sort(expected.begin(), expected.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(m_temp.read("elsewhere/keep"), "kept");
    EXPECT_EQ(m_temp.read("ombrelune-update-open/theirs"), "kept");
}

TEST_F(UpdaterTest, InstallsAPackageFromAZipThroughMsiexec) {
    offer("/dl/setup.zip",
          make_zip({{"LEIAME.txt", "x"}, {"Ombrelune_1.2.0_x64_pt-BR.msi", kPackage}}),
          {.legacy = true});
    UpdaterConfig settings = config();
    settings.shell_arguments = {"--site", "say \"hi\""};
    settings.system_root = "C:\\Windows";
    auto up = updater(std::move(settings));
    auto found = up->check();
    ASSERT_TRUE(found && *found);
    ASSERT_TRUE(up->install(**found, m_processes));

    auto starts = m_processes.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].program, "C:\\Windows\\System32\\msiexec.exe");
    ASSERT_EQ(starts[0].arguments.size(), 6u);
    std::filesystem::path file = starts[0].arguments[1];
    EXPECT_EQ(file.filename(), "ombrelune-setup.msi");
    EXPECT_EQ(m_temp.read(std::filesystem::relative(file, m_temp.path())), kPackage);
    EXPECT_EQ(starts[0].arguments,
              (std::vector<std::string>{"/i", file.string(), "/passive", "/promptrestart",
                                        "AUTOLAUNCHAPP=True",
                                        "LAUNCHAPPARGS=\"--site say \"\"hi\"\"\""}));
}

// The Linux desktop program reads its own key from a feed that carries both, verifies the
// package with the same rules, and hands it to pkexec and apt-get, or to xdg-open where there
// is no pkexec; the Windows program reading the same feed is not changed by it.
TEST_F(UpdaterTest, HandsAVerifiedDebianPackageToTheSystemsInstaller) {
#ifdef _WIN32
    GTEST_SKIP() << "only the Linux port installs a Debian package (pkexec is looked up in a "
                    "Unix PATH)";
#endif
    m_server.reply("/dl/ombrelune_1.2.0_amd64.deb", {.body = kDebian});
    m_server.reply("/dl/setup.exe", {.body = kProgram});
    auto entry = [&](const std::string& path, const std::string& bytes) {
        return json::Value::object()
            .set("url", m_server.url(path))
            .set("signature", MinisignTool::get().sign_base64(
                                  bytes, {.trusted_comment = "timestamp:1\tversion:1.2.0"}));
    };
    serve_feed(json::serialize(
        json::Value::object()
            .set("version", "v1.2.0")
            .set("platforms",
                 json::Value::object()
                     .set("windows-x86_64-nsis", entry("/dl/setup.exe", kProgram))
                     .set("linux-x86_64-deb", entry("/dl/ombrelune_1.2.0_amd64.deb", kDebian)))));

    fixtures::TempDir bin;
    const std::filesystem::path pkexec = bin.write("with/pkexec", "#!/bin/sh\n");
    std::filesystem::permissions(pkexec, std::filesystem::perms::owner_all);
    bin.write("without/pkexec", "not executable");
    struct Case {
        const char* name;
        std::string search_path;
        std::filesystem::path program;
    };
    const Case kCases[] = {
        {"pkexec on PATH", "with:" + (bin / "without").string() + ":" + (bin / "with").string(),
         pkexec},
        {"no pkexec", (bin / "without").string(), "xdg-open"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        UpdaterConfig settings = config();
        settings.package_kind = platform::PackageKind::DebianPackage;
        settings.search_path = c.search_path;
        auto up = updater(std::move(settings));
        auto found = up->check();
        ASSERT_TRUE(found && *found) << (found ? "no offer" : found.error().message());
        EXPECT_EQ((*found)->target.url, m_server.url("/dl/ombrelune_1.2.0_amd64.deb"));
        RecordingProcesses processes;
        auto installed = up->install(**found, processes);
        ASSERT_TRUE(installed) << installed.error().message();
        auto starts = processes.starts();
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].program, c.program);
        const std::filesystem::path file = starts[0].arguments.back();
        EXPECT_EQ(file.filename(), "ombrelune-setup.deb");
        EXPECT_EQ(m_temp.read(std::filesystem::relative(file, m_temp.path())), kDebian);
        if (c.program == "xdg-open")
            EXPECT_EQ(starts[0].arguments, std::vector<std::string>{file.string()});
        else
            EXPECT_EQ(starts[0].arguments,
                      (std::vector<std::string>{"apt-get", "install", "-y", file.string()}));
    }

    auto windows = updater()->check();
    ASSERT_TRUE(windows && *windows);
    EXPECT_EQ((*windows)->target.url, m_server.url("/dl/setup.exe"));

    // A feed without the Linux key, or with it twice, fails the check naming the key.
    UpdaterConfig debian = config();
    debian.package_kind = platform::PackageKind::DebianPackage;
    serve_feed(
        R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"https://h/a.exe","signature":"s"}}})");
    auto missing = updater(debian)->check();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "none of the target keys \"linux-x86_64-deb\" was found in the `platforms` object "
              "of the release feed");
    serve_feed(
        R"({"version":"1.2.0","platforms":{"linux-x86_64-deb":{"url":"https://h/a.deb","signature":"s"},"linux-x86_64-deb":{"url":"https://h/b.deb","signature":"s"}}})");
    auto twice = updater(debian)->check();
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message().find("\"linux-x86_64-deb\""), std::string::npos);
}

TEST_F(UpdaterTest, FailsBeforeWritingOrStartingAnything) {
    std::string altered = kProgram;
    altered[100] ^= 0x01;
    const std::string signature = MinisignTool::get().sign_base64(kProgram);
    const std::string signed_garbage = "#!/bin/sh\necho not an installer\n";
    struct Case {
        const char* name;
        std::string installer;  // served at /dl/setup.exe
        std::string signature;
        fixtures::Reply reply;  // for the download, when its status is not 200
        std::string error;
    };
    const Case kCases[] = {
        {"download forbidden",
         kProgram,
         signature,
         {.status = 403},
         "Download request failed with status: 403 Forbidden"},
        {"download not found",
         kProgram,
         signature,
         {.status = 404},
         "Download request failed with status: 404 Not Found"},
        {"altered bytes", altered, signature, {}, std::string(kMinisignVerificationFailed)},
        {"another key",
         kProgram,
         MinisignTool::get().sign_base64(kProgram, {.key = 1}),
         {},
         std::string(kMinisignWrongKey)},
        {"signed for another version",
         kProgram,
         MinisignTool::get().sign_base64(kProgram, {.trusted_comment = "version:1.1.9"}),
         {},
         "The update was signed for version 1.1.9 but the update endpoint announced version "
         "1.2.0. The endpoint response may have been tampered with to force installing a "
         "different release."},
        {"signature not base64", kProgram, "%%%", {}, std::string(kMinisignInvalidEncoding)},
        {"unknown format, properly signed",
         signed_garbage,
         MinisignTool::get().sign_base64(signed_garbage),
         {},
         std::string(kInvalidInstallerFormat)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        offer("1.2.0", "/dl/setup.exe", c.installer, c.signature);
        if (c.reply.status != 200)
            m_server.reply("/dl/setup.exe", c.reply);
        auto up = updater();
        auto found = up->check();
        ASSERT_TRUE(found && *found);
        auto installed = up->install(**found, m_processes);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), c.error);
        EXPECT_TRUE(m_processes.starts().empty());
        EXPECT_TRUE(written().empty());
    }
}

TEST_F(UpdaterTest, PassesOnTheSystemsStartFailure) {
    offer("/dl/setup.exe", kProgram);
    m_processes.fail_with("no application is associated with the installer");
    auto up = updater();
    auto found = up->check();
    ASSERT_TRUE(found && *found);
    auto installed = up->install(**found, m_processes);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "no application is associated with the installer");
}

TEST_F(UpdaterTest, BoundsTheDownload) {
    offer("/dl/setup.exe", kProgram);
    UpdaterConfig settings = config();
    settings.max_installer_size = kProgram.size() - 1;
    auto up = updater(std::move(settings));
    auto found = up->check();
    ASSERT_TRUE(found && *found);
    auto installed = up->install(**found, m_processes);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
              "the update is larger than " + std::to_string(kProgram.size() - 1) + " bytes");
    EXPECT_TRUE(written().empty());
}

TEST_F(UpdaterTest, RefusesAnUnusableConfiguration) {
    struct Case {
        const char* name;
        void (*change)(UpdaterConfig&);
        const char* error;
    };
    const Case kCases[] = {
        {"no feed", [](UpdaterConfig& c) { c.feed_url.clear(); },
         "the update facility has no release feed address"},
        {"no key", [](UpdaterConfig& c) { c.public_key.clear(); },
         "the update facility has no public key"},
        {"bad version", [](UpdaterConfig& c) { c.current_version = "1.1"; },
         "invalid semantic version \"1.1\": expected major.minor.patch"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        UpdaterConfig settings = config();
        c.change(settings);
        auto made = Updater::create(std::move(settings));
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message(), c.error);
    }
}

TEST(InstallerDownload, WritesTheStatusWithItsStandardPhrase) {
    EXPECT_EQ(download_status_text(403, ""), "Download request failed with status: 403 Forbidden");
    EXPECT_EQ(download_status_text(404, "Nicht Gefunden"),
              "Download request failed with status: 404 Not Found");
    EXPECT_EQ(download_status_text(599, "Custom Reason"),
              "Download request failed with status: 599 Custom Reason");
    EXPECT_EQ(download_status_text(299, ""), "Download request failed with status: 299");
}

TEST(InstallerLaunch, BuildsTheStartOfEachKind) {
    struct Case {
        const char* name;
        InstallerKind kind;
        std::vector<std::string> arguments;
        std::optional<std::string> system_root;
        InstallerLaunch expected;
    };
    const std::filesystem::path file = "/tmp/u/ombrelune-setup.x";
    const Case kCases[] = {
        {"program, no arguments",
         InstallerKind::Program,
         {},
         "C:\\Windows",
         {file, {"/P", "/UPDATE"}}},
        {"program with arguments",
         InstallerKind::Program,
         {"-a", "b c"},
         std::nullopt,
         {file, {"/P", "/UPDATE", "/ARGS", "-a", "b c"}}},
        {"package, no SYSTEMROOT",
         InstallerKind::Package,
         {},
         std::nullopt,
         {"msiexec.exe",
          {"/i", file.string(), "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
           "LAUNCHAPPARGS=\"\""}}},
        {"package, SYSTEMROOT ending in a backslash",
         InstallerKind::Package,
         {"-x"},
         "D:\\Win\\",
         {"D:\\Win\\System32\\msiexec.exe",
          {"/i", file.string(), "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
           "LAUNCHAPPARGS=\"-x\""}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installer_launch(c.kind, file, c.arguments, c.system_root), c.expected);
    }
}

}  // namespace
}  // namespace ombrelune::update
