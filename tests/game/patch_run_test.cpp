#include "game/patch_run.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/os_error.h"
#include "crypto/sha256.h"
#include "fixtures/https_server.h"
#include "fixtures/temp_dir.h"
#include "game/install_record.h"
#include "game/manifest.h"

namespace ombrelune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Test waits: the real retry waits (800/1600/3200 ms) and the 30 s idle limit would make the
// suite crawl; the behaviour does not depend on their length.
PatchTimings fast_timings() {
    return {.report_interval = 20ms,
            .retry_wait = 1ms,
            .longest_limiter_sleep = 2000ms,
            .connect_timeout = 5000ms,
            .idle_timeout = 2000ms};
}

std::string content(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7919) >> 3);
    return bytes;
}

std::string hash_of(std::string_view bytes) {
    return to_hex(sha256(bytes));
}

struct Asset {
    std::string path;
    std::string bytes;
};

// Takes back a fault of the disk made for one test when it goes out of scope.
class Undo {
  public:
    explicit Undo(std::function<void()> undo) : m_undo(std::move(undo)) {}
    Undo(Undo&& other) noexcept : m_undo(std::exchange(other.m_undo, nullptr)) {}
    Undo& operator=(Undo&&) = delete;
    ~Undo() {
        if (m_undo)
            m_undo();
    }

  private:
    std::function<void()> m_undo;
};

#ifdef _WIN32
// What Windows answers to a rename over a folder: ERROR_ACCESS_DENIED.
constexpr int kFolderInTheWay = 5;
#else
// A full disk, as a limit on the size of every file this process writes: writes past it fail
// with "File too large" instead of raising SIGXFSZ, which is ignored meanwhile.
Undo limit_file_size(rlim_t bytes) {
    struct rlimit old_limit {};
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = bytes;
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    return Undo([old_limit, old_handler] {
        setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
    });
}

// Folders this thread, and every thread it starts from now on, may read but not change. The
// permission bits alone do not stop root, so the thread also drops the capability that lets it
// pass over them, from its effective set only, and takes it back afterwards.
Undo make_read_only(const std::vector<fs::path>& folders) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    EXPECT_EQ(syscall(SYS_capget, &header, caps), 0);
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> saved;
    std::copy(std::begin(caps), std::end(caps), saved.begin());
    caps[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    EXPECT_EQ(syscall(SYS_capset, &header, caps), 0);
    for (const fs::path& folder : folders)
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    return Undo([folders, saved]() mutable {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        syscall(SYS_capset, &header, saved.data());
        for (const fs::path& folder : folders)
            fs::permissions(folder, fs::perms::owner_all);
    });
}
#endif

// A game site on loopback, a game directory, and a record of every event of the runs.
class PatchRunTest : public ::testing::Test {
  protected:
    PatchRunTest() : m_store(m_dir / "game") {
        create_files_dir(m_store.game_dir());
        m_site = {.origin = m_server.origin(),
                  .extra_ca_file = m_server.ca_file(),
                  .timings = fast_timings()};
    }

    // Publishes a manifest of `assets` and serves each asset at its path. Returns the manifest.
    Manifest serve(const std::vector<Asset>& assets, std::string version = "v1") {
        Manifest manifest(std::move(version), "game text");
        for (const Asset& asset : assets) {
            manifest.add_file(asset.path, asset.bytes.size(), hash_of(asset.bytes));
            m_server.reply("/" + asset.path, {.body = asset.bytes});
        }
        m_server.reply(std::string(kManifestPath), {.body = write_manifest(manifest)});
        return manifest;
    }

    Result<PatchOutcome> run(bool repair = false) {
        return run_patch(m_store, m_site, repair, [this](const PatchStatus& status) {
            std::lock_guard lock(m_events_mutex);
            m_events.push_back(status);
        });
    }

    std::future<Result<PatchOutcome>> run_async(bool repair = false) {
        return std::async(std::launch::async, [this, repair] { return run(repair); });
    }

    std::vector<PatchStatus> events() const {
        std::lock_guard lock(m_events_mutex);
        return m_events;
    }
    void clear_events() {
        std::lock_guard lock(m_events_mutex);
        m_events.clear();
    }

    fs::path stored(std::string_view bytes) const { return m_store.files_dir() / hash_of(bytes); }

    // What the download workers of a run share, for calling them directly.
    std::unique_ptr<DownloadShared> download_state(HttpClient& client,
                                                   std::vector<DownloadItem> items = {},
                                                   std::uint64_t bytes_done = 0) {
        return std::unique_ptr<DownloadShared>(
            new DownloadShared{.store = m_store,
                               .client = client,
                               .origin = m_server.origin(),
                               .timings = m_site.timings,
                               .queue = DownloadQueue(std::move(items)),
                               .error_slot = {},
                               .bytes_done = bytes_done,
                               .files_done = 0,
                               .start = std::chrono::steady_clock::now(),
                               .stop = {}});
    }

    void store_file(const std::string& name, std::string_view bytes) const {
        m_dir.write(fs::path("game") / "f" / name, bytes);
    }

    std::vector<std::string> files_in_f() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_store.files_dir()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Waits until the server has seen a request for `path`.
    void wait_for_request(const std::string& path) {
        for (int i = 0; i < 2000 && m_server.requests_for(path).empty(); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(m_server.requests_for(path).empty()) << path << " was never requested";
    }

    fixtures::TempDir m_dir;
    fixtures::HttpsServer m_server;
    PatchStore m_store;
    PatchSite m_site;
    mutable std::mutex m_events_mutex;
    std::vector<PatchStatus> m_events;
};

TEST_F(PatchRunTest, FullRunStoresEveryHashOnceWritesTheRecordAndReportsProgress) {
    const std::string a = content(300000, 1), b = content(1000, 2), shared = content(5000, 3);
    const Manifest manifest = serve({{"img/a.png", a},
                                     {"js/m.js", b},
                                     {"copies/one.bin", shared},
                                     {"copies/two.bin", shared},
                                     {"three.bin", shared}});
    // Left-overs of earlier runs: stray content, an interrupted download, and a name that is
    // no hash however it is read.
    store_file(std::string(64, 'e'), "old");
    store_file(hash_of(b) + ".part", "half");
    store_file(hash_of(a) + "\xc3\xa9", "renamed");

    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, PatchOutcome::Finished);

    const std::uint64_t total = a.size() + b.size() + shared.size();
    const auto seen = events();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), (PatchStatus{.state = "checking"}));
    EXPECT_EQ(seen[1],
              (PatchStatus{.state = "downloading", .total = total, .files = 3, .version = "v1"}));
    for (std::size_t i = 2; i + 1 < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].state, "downloading");
        EXPECT_LE(seen[i].done, total);
    }
    const PatchStatus& last = seen.back();
    EXPECT_EQ(last.state, "ready");
    EXPECT_EQ(last.done, total);
    EXPECT_EQ(last.total, total);
    EXPECT_EQ(last.files, 3u);
    EXPECT_EQ(last.files_done, 3u) << "every file stored, not the reporter's last sample";
    EXPECT_EQ(last.speed, 0.0);
    EXPECT_EQ(last.version, "v1");
    EXPECT_EQ(m_store.status(), last);

    // One request per distinct hash, exactly origin/path?h=<16 digits>, with the user agent.
    for (const auto& [path, bytes] : std::vector<Asset>{{"img/a.png", a}, {"js/m.js", b}}) {
        const auto requests = m_server.requests_for("/" + path);
        ASSERT_EQ(requests.size(), 1u) << path;
        EXPECT_EQ(requests[0].target, "/" + path + "?h=" + hash_of(bytes).substr(0, 16));
        EXPECT_EQ(requests[0].header("User-Agent"), "Ombrelune/1.1.2");
    }
    EXPECT_EQ(m_server.requests_for("/copies/one.bin").size() +
                  m_server.requests_for("/copies/two.bin").size() +
                  m_server.requests_for("/three.bin").size(),
              1u);
    const auto manifest_requests = m_server.requests_for(std::string(kManifestPath));
    ASSERT_EQ(manifest_requests.size(), 1u);
    EXPECT_EQ(manifest_requests[0].target, "/app/manifest.json");
    EXPECT_EQ(manifest_requests[0].header("User-Agent"), "Ombrelune/1.1.2");
    EXPECT_LE(m_server.connection_count(), 6u) << "the workers share one client's connections";

    // Exactly one stored file per hash; left-overs gone.
    std::vector<std::string> expected = {hash_of(a), hash_of(b), hash_of(shared)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in_f(), expected);
    EXPECT_EQ(m_dir.read("game/f/" + hash_of(a)), a);
    EXPECT_EQ(m_dir.read("game/installed.json"), write_manifest(manifest));
    EXPECT_FALSE(m_dir.exists("game/installed.json.part"));
    EXPECT_EQ(m_store.served()->size(), 5u);
    EXPECT_EQ(m_store.served()->at("/copies/two.bin"), hash_of(shared));
    EXPECT_EQ(m_store.game_value(), "game text");
    EXPECT_FALSE(m_store.running.load());
}

// With the reporter never getting to a sample, the counts at the end come from the run itself:
// "ready" shows every file stored, while a paused run keeps the last sample it had.
TEST_F(PatchRunTest, ReadyCountsTheFilesStoredAndAPauseKeepsTheLastSample) {
    m_site.timings.report_interval = 600000ms;
    std::vector<Asset> assets;
    for (unsigned i = 0; i < 4; ++i)
        assets.push_back({"f" + std::to_string(i) + ".bin", content(1000 + i, i)});
    serve(assets);
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().message();
    const PatchStatus last = events().back();
    EXPECT_EQ(last.state, "ready");
    EXPECT_EQ(last.files, 4u);
    EXPECT_EQ(last.files_done, 4u);
    EXPECT_EQ(last.done, last.total);

    const std::string stalled = content(100000, 9);
    assets.push_back({"stalled.bin", stalled});
    serve(assets, "v2");
    m_site.timings.idle_timeout = 600000ms;
    m_server.reply("/stalled.bin", {.body = stalled, .stall_at = 1000, .stall_for = 600000ms});
    auto running = run_async();
    wait_for_request("/stalled.bin");
    patch_pause(m_store);
    ASSERT_FALSE(running.get());
    EXPECT_EQ(events().back().state, "paused");
    EXPECT_EQ(events().back().files, 1u);
    EXPECT_EQ(events().back().files_done, 0u);
}

TEST_F(PatchRunTest, NothingToDownloadGoesStraightToReadyTrustingLengths) {
    const std::string a = content(100, 1);
    const std::string b = content(200, 2);
    serve({{"a.bin", a}, {"b.bin", b}});
    store_file(hash_of(a), a);
    // Right length, wrong content: without repair a stored file is trusted by its length.
    store_file(hash_of(b), content(200, 9));

    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().message();
    const std::vector<PatchStatus> expected = {
        {.state = "checking"},
        {.state = "verifying", .version = "v1"},
        {.state = "ready", .version = "v1"},
    };
    EXPECT_EQ(events(), expected);
    EXPECT_TRUE(m_server.requests_for("/a.bin").empty());
    EXPECT_TRUE(m_server.requests_for("/b.bin").empty());
    EXPECT_EQ(m_dir.read("game/f/" + hash_of(b)), content(200, 9));
}

TEST_F(PatchRunTest, RepairDeletesCountsAndRefetchesBadContent) {
    const std::string good = content(100, 1), bad = content(200, 2), missing = content(300, 3);
    serve({{"good.bin", good}, {"bad.bin", bad}, {"missing.bin", missing}});
    store_file(hash_of(good), good);
    store_file(hash_of(bad), content(200, 9));
    m_store.set_verified(hash_of(good), {100, 1});

    auto outcome = run(true);
    ASSERT_TRUE(outcome) << outcome.error().message();
    const auto seen = events();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[1], (PatchStatus{.state = "verifying", .total = 3}));
    const auto downloading =
        std::find_if(seen.begin(), seen.end(), [](auto& s) { return s.state == "downloading"; });
    ASSERT_NE(downloading, seen.end());
    EXPECT_EQ(downloading->files, 2u) << "the bad file and the missing one";
    EXPECT_EQ(downloading->total, 500u);
    EXPECT_EQ(downloading->repaired, 1u) << "a missing file is not counted";
    EXPECT_EQ(seen.back().state, "ready");
    EXPECT_EQ(seen.back().repaired, 1u);
    EXPECT_EQ(m_dir.read("game/f/" + hash_of(bad)), bad);
    EXPECT_TRUE(m_server.requests_for("/good.bin").empty());
    EXPECT_EQ(m_store.verified(hash_of(good)), std::nullopt) << "the repair pass empties it";
}

TEST_F(PatchRunTest, RepairOverManyFilesReportsInOrderAndStopsOnPause) {
    // More files than threads, every seventh stored with bad content: the checks run side by
    // side, but the events still come every forty files, in order, and count every bad file.
    std::vector<Asset> assets;
    std::size_t bad = 0;
    for (unsigned i = 0; i < 130; ++i) {
        assets.push_back({"f" + std::to_string(i) + ".bin", content(100 + i, i)});
        const bool damaged = i % 7 == 3;
        store_file(hash_of(assets.back().bytes),
                   damaged ? content(100 + i, i + 1000) : assets.back().bytes);
        bad += damaged;
    }
    serve(assets);
    auto verifying_done = [](const std::vector<PatchStatus>& seen) {
        std::vector<std::uint64_t> done;
        for (const PatchStatus& status : seen) {
            if (status.state == "verifying" && status.total == 130)
                done.push_back(status.done);
        }
        return done;
    };

    auto outcome = run(true);
    ASSERT_TRUE(outcome) << outcome.error().message();
    const std::vector<PatchStatus> all = events();
    EXPECT_EQ(verifying_done(all), (std::vector<std::uint64_t>{0, 0, 40, 80, 120}));
    const auto downloading =
        std::find_if(all.begin(), all.end(), [](auto& s) { return s.state == "downloading"; });
    ASSERT_NE(downloading, all.end());
    EXPECT_EQ(downloading->repaired, bad);
    EXPECT_EQ(downloading->files, bad);
    for (const Asset& asset : assets)
        EXPECT_EQ(m_dir.read("game/f/" + hash_of(asset.bytes)), asset.bytes) << asset.path;

    // A pause asked for while the pass runs ends it at the next file in order.
    std::vector<PatchStatus> seen;
    const auto paused = run_patch(m_store, m_site, true, [&](const PatchStatus& status) {
        seen.push_back(status);
        if (status.state == "verifying" && status.done == 40)
            patch_pause(m_store);
    });
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().message(), kPausedMessage);
    EXPECT_EQ(verifying_done(seen), (std::vector<std::uint64_t>{0, 0, 40}));
    EXPECT_EQ(seen.back().state, "paused");
}

TEST_F(PatchRunTest, ManifestFailuresEndTheRunWithTheirMessage) {
    const std::string h(64, 'a');
    struct Case {
        const char* name;
        std::optional<fixtures::Reply> reply;  // nothing: the site is unreachable
        std::string message;
    };
    const Case kCases[] = {
        {"status 404", fixtures::Reply{.status = 404}, "falha de rede (404)"},
        {"status 503", fixtures::Reply{.status = 503}, "falha de rede (503)"},
        {"not JSON", fixtures::Reply{.body = "<html>"}, "manifesto inválido"},
        {"breaks a rule",
         fixtures::Reply{.body = R"({"v":"1","game":"","files":{"../x":[1,")" + h + R"("]}})"},
         "manifesto inválido"},
        {"body broken off", fixtures::Reply{.body = std::string(5000, ' '), .drop_at = 100},
         "manifesto inválido"},
        {"unreachable", std::nullopt, "sem conexão com o servidor do jogo"},
    };
    publish(m_store, Manifest("old", "old game", {{"keep.png", 1, h}}));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        clear_events();
        if (c.reply) {
            m_site.origin = m_server.origin();
            m_server.reply(std::string(kManifestPath), *c.reply);
        } else {
            m_site.origin = "https://127.0.0.1:" + std::to_string(fixtures::unused_loopback_port());
        }
        auto outcome = run();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), c.message);
        const auto seen = events();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1], (PatchStatus{.state = "error", .error = c.message}));
        EXPECT_FALSE(m_dir.exists("game/installed.json"));
        EXPECT_EQ(m_store.served()->size(), 1u) << "the published data stays";
        EXPECT_FALSE(m_store.running.load());
    }
}

TEST_F(PatchRunTest, AFileThatFailsThreeTimesEndsTheRunWithItsMessage) {
    const std::string a = content(1000, 1);
    serve({{"a.bin", a}});
    m_server.reply("/a.bin", {.body = a.substr(1)});

    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "a.bin: arquivo diferente do esperado");
    EXPECT_EQ(m_server.requests_for("/a.bin").size(), 3u);
    EXPECT_EQ(events().back().state, "error");
    EXPECT_EQ(events().back().error, "a.bin: arquivo diferente do esperado");
    EXPECT_EQ(files_in_f(), std::vector<std::string>{}) << "no final file, no .part file";
    EXPECT_FALSE(m_dir.exists("game/installed.json"));
}

TEST_F(PatchRunTest, ABrokenConnectionOrAStallIsRetried) {
    const std::string a = content(100000, 1), b = content(100000, 2);
    serve({{"a.bin", a}, {"b.bin", b}});
    m_server.reply_sequence("/a.bin", {{.body = a, .drop_at = 5000}, {.body = a}});
    // No byte for longer than the idle limit: a time-out, retried like any failure.
    m_site.timings.idle_timeout = 300ms;
    m_server.reply_sequence("/b.bin",
                            {{.body = b, .stall_at = 5000, .stall_for = 3000ms}, {.body = b}});

    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(m_server.requests_for("/a.bin").size(), 2u);
    EXPECT_EQ(m_server.requests_for("/b.bin").size(), 2u);
    EXPECT_EQ(m_dir.read("game/f/" + hash_of(a)), a);
    EXPECT_EQ(m_dir.read("game/f/" + hash_of(b)), b);
}

// Names that differ only in case are different files to the site and to the manifest. On disk
// they never meet, even where the file system ignores case (Windows): files are stored under
// their content's hash, and only the served map, which compares paths exactly, knows the names.
// So each name is answered with its own bytes, and names that share content share one file.
TEST_F(PatchRunTest, NamesDifferingOnlyInCaseKeepTheirOwnContent) {
    const std::string upper = content(3000, 1), lower = content(2000, 2);
    serve({{"img/Logo.png", upper}, {"img/logo.png", lower}, {"IMG/LOGO.PNG", upper}});
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().message();

    EXPECT_EQ(files_in_f(), (std::vector<std::string>{std::min(hash_of(upper), hash_of(lower)),
                                                      std::max(hash_of(upper), hash_of(lower))}));
    EXPECT_EQ(m_dir.read("game/f/" + hash_of(upper)), upper);
    EXPECT_EQ(m_dir.read("game/f/" + hash_of(lower)), lower);
    const auto served = m_store.served();
    EXPECT_EQ(*served, (ServedMap{{"/img/Logo.png", hash_of(upper)},
                                  {"/img/logo.png", hash_of(lower)},
                                  {"/IMG/LOGO.PNG", hash_of(upper)}}));

    // The next run finds everything in place and fetches nothing.
    m_server.clear_requests();
    ASSERT_TRUE(run());
    EXPECT_EQ(m_server.requests().size(), 1u) << "only the manifest";
}

// Faults of the disk while the site has a new version: a full disk, a read-only game folder
// (with a file to fetch, or only the record to write) and a folder standing where the final
// file must go. Each ends the run with the system's text and leaves what was installed as it
// was: no file deleted, no final file with wrong bytes, the old record and the old data served.
// Once the fault is gone the next run brings the new version in.
TEST_F(PatchRunTest, DiskFaultsEndTheRunWithTheSystemsTextAndKeepWhatIsInstalled) {
    const std::string a = content(1000, 1), b = content(2000, 2), c = content(300000, 3);
    struct Case {
        const char* name;
        std::function<Undo()> fault;
        int error;
    };
    const Case kCases[] = {
#ifndef _WIN32
        // A file size limit and the permission bits stand in for a full disk and a read-only
        // folder; Windows has neither in a form a test can set.
        {"disk full", [&] { return limit_file_size(65536); }, EFBIG},
        // Bytes are written a buffer at a time: here only the last, partial write fails.
        {"disk full at the last write", [&] { return limit_file_size(c.size() - 1000); }, EFBIG},
        {"read-only folder",
         [&] {
             return make_read_only({m_store.game_dir(), m_store.files_dir()});
         },
         EACCES},
        {"read-only folder, record only",
         [&] {
             store_file(hash_of(c), c);
             return make_read_only({m_store.game_dir(), m_store.files_dir()});
         },
         EACCES},
#endif
        {"folder at the final name",
         [&] {
             fs::create_directories(stored(c) / "inside");
             return Undo([&] { fs::remove_all(stored(c)); });
         },
#ifdef _WIN32
         kFolderInTheWay},
#else
         EISDIR},
#endif
    };
    for (const Case& c_case : kCases) {
        SCOPED_TRACE(c_case.name);
        remove_all_quietly(m_store.game_dir());
        create_files_dir(m_store.game_dir());
        serve({{"a.bin", a}, {"b.bin", b}}, "v1");
        ASSERT_TRUE(run());
        const std::string record = m_dir.read("game/installed.json");
        serve({{"a.bin", a}, {"c.bin", c}}, "v2");
        clear_events();

        Result<PatchOutcome> outcome;
        {
            Undo undo = c_case.fault();
            outcome = run();
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), os_error_text(c_case.error));
        EXPECT_EQ(events().back().state, "error");
        EXPECT_EQ(events().back().error, os_error_text(c_case.error));
        EXPECT_FALSE(m_store.running.load());
        EXPECT_EQ(m_dir.read("game/f/" + hash_of(a)), a);
        EXPECT_EQ(m_dir.read("game/f/" + hash_of(b)), b);
        if (fs::is_regular_file(stored(c))) {
            EXPECT_EQ(m_dir.read("game/f/" + hash_of(c)), c);
        }
        EXPECT_EQ(m_dir.read("game/installed.json"), record);
        EXPECT_TRUE(m_store.served()->contains("/b.bin"));
        EXPECT_FALSE(m_store.served()->contains("/c.bin"));

        auto next = run();
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_EQ(m_dir.read("game/f/" + hash_of(c)), c);
        EXPECT_TRUE(m_store.served()->contains("/c.bin"));
        EXPECT_FALSE(fs::exists(stored(b)));
    }
}

TEST_F(PatchRunTest, PauseEndsTheRunKeepsFinishedFilesAndTheNextRunFetchesTheRest) {
    const std::string small = content(1000, 1), large = content(1 << 20, 2);
    serve({{"small.bin", small}, {"large.bin", large}});
    m_server.reply("/large.bin", {.body = large, .chunk_size = 16384, .chunk_delay = 20ms});

    auto running = run_async();
    wait_for_request("/large.bin");
    for (int i = 0; i < 2000 && !fs::exists(stored(small)); ++i)
        std::this_thread::sleep_for(5ms);
    patch_pause(m_store);
    auto outcome = running.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "pausado");
    EXPECT_EQ(events().back().state, "paused");
    EXPECT_EQ(events().back().error, "") << "only the state changes";
    EXPECT_TRUE(fs::exists(stored(small)));
    EXPECT_EQ(files_in_f(), std::vector<std::string>{hash_of(small)}) << "no .part file left";
    EXPECT_EQ(m_server.requests_for("/large.bin").size(), 1u) << "a paused file is not retried";

    // The flag stays set until the next run, which clears it and fetches only what is missing.
    EXPECT_TRUE(m_store.pause_requested.load());
    m_server.reply("/large.bin", {.body = large});
    m_server.clear_requests();
    auto second = run();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(m_server.requests_for("/small.bin").empty());
    EXPECT_EQ(m_server.requests_for("/large.bin").size(), 1u);
}

TEST_F(PatchRunTest, PauseIsHonouredDuringAStalledTransfer) {
    const std::string a = content(100000, 1);
    serve({{"a.bin", a}});
    // Neither the idle limit nor the server would end this transfer within the test's life.
    m_site.timings.idle_timeout = 600000ms;
    m_server.reply("/a.bin", {.body = a, .stall_at = 1000, .stall_for = 600000ms});

    auto running = run_async();
    wait_for_request("/a.bin");
    std::this_thread::sleep_for(100ms);
    patch_pause(m_store);
    auto outcome = running.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "pausado");
    EXPECT_EQ(events().back().state, "paused");
    EXPECT_FALSE(fs::exists(m_store.files_dir() / (hash_of(a) + ".part")));
}

// When the system cannot give the run another download thread, the run stops the workers it
// has (one of them stuck in a transfer that would never end) and fails with the system's text.
TEST_F(PatchRunTest, AWorkerThreadThatCannotStartEndsTheRunWithTheSystemsText) {
    const std::string a = content(100000, 1), b = content(2000, 2);
    serve({{"a.bin", a}, {"b.bin", b}});
    m_site.timings.idle_timeout = 600000ms;
    m_server.reply("/a.bin", {.body = a, .stall_at = 1000, .stall_for = 600000ms});
    publish(m_store, Manifest("old", "old game", {{"old.bin", 1, std::string(64, 'a')}}));
    const std::string expected = os_error_text(EAGAIN);

    for (const int fail_at : {1, 2, 6}) {
        SCOPED_TRACE(fail_at);
        clear_events();
        m_server.clear_requests();
        int started = 0;
        m_site.start_worker = [&](std::function<void()> body) {
            if (++started == fail_at) {
                // Let the workers already started reach the stalled transfer first.
                if (fail_at > 1)
                    wait_for_request("/a.bin");
                throw std::system_error(EAGAIN, std::generic_category(), "thread");
            }
            return std::thread(std::move(body));
        };
        auto outcome = run();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), expected);
        EXPECT_EQ(started, fail_at) << "no thread asked for after the failure";
        EXPECT_EQ(events().back().state, "error");
        EXPECT_EQ(events().back().error, expected);
        EXPECT_FALSE(m_store.running.load());
        EXPECT_FALSE(fs::exists(stored(a)));
        EXPECT_FALSE(m_dir.exists("game/installed.json"));
        EXPECT_EQ(m_store.served()->size(), 1u) << "the published data stays";
    }
}

TEST_F(PatchRunTest, OnlyARunInProgressSeesThePauseFlag) {
    const std::string a = content(100, 1);
    const Manifest manifest = serve({{"a.bin", a}});
    // Asked for while no run exists: the next run clears it.
    patch_pause(m_store);
    auto first = run();
    ASSERT_TRUE(first) << first.error().message();

    // Asked for while the manifest is fetched, with nothing to download: no step looks at it.
    m_server.reply(std::string(kManifestPath),
                   {.body = write_manifest(manifest), .head_delay = 300ms});
    m_server.clear_requests();
    auto running = run_async();
    wait_for_request(std::string(kManifestPath));
    patch_pause(m_store);
    auto second = running.get();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(events().back().state, "ready");
}

TEST_F(PatchRunTest, ShuttingDownEndsARunWithoutTouchingThePauseFlag) {
    const std::string a = content(100000, 1);
    serve({{"a.bin", a}});
    m_site.timings.idle_timeout = 600000ms;
    m_server.reply("/a.bin", {.body = a, .stall_at = 1000, .stall_for = 600000ms});
    std::stop_source shutdown;
    auto running = std::async(std::launch::async, [&] {
        return run_patch(m_store, m_site, false, {}, shutdown.get_token());
    });
    wait_for_request("/a.bin");
    shutdown.request_stop();
    auto outcome = running.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "pausado");
    EXPECT_FALSE(m_store.pause_requested.load());
    EXPECT_FALSE(m_store.running.load());
}

TEST_F(PatchRunTest, ASecondStartWhileRunningAnswersAtOnceAndChangesNothing) {
    const std::string a = content(200000, 1);
    serve({{"a.bin", a}});
    m_server.reply("/a.bin", {.body = a, .chunk_size = 20000, .chunk_delay = 30ms});

    auto running = run_async();
    wait_for_request("/a.bin");
    const PatchStatus status_before = m_store.status();
    auto second = run_patch(m_store, m_site, false, [](const PatchStatus&) { FAIL(); });
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, PatchOutcome::AlreadyRunning);
    EXPECT_EQ(m_store.status().state, status_before.state);
    auto outcome = running.get();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(m_server.requests_for(std::string(kManifestPath)).size(), 1u);
}

// Another copy of the program on the same game folder has a store of its own: the folder's
// lock, not the store's flag, keeps their runs apart.
TEST_F(PatchRunTest, ARunOfAnotherCopyOnTheSameFolderEndsAtOnce) {
    const std::string a = content(200000, 1);
    serve({{"a.bin", a}});
    m_server.reply("/a.bin", {.body = a, .chunk_size = 20000, .chunk_delay = 30ms});

    auto running = run_async();
    wait_for_request("/a.bin");
    PatchStore other(m_store.game_dir());
    std::vector<PatchStatus> other_events;
    auto second = run_patch(other, m_site, false,
                            [&](const PatchStatus& status) { other_events.push_back(status); });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "outra cópia do Ombrelune já está atualizando estes arquivos");
    ASSERT_FALSE(other_events.empty());
    EXPECT_EQ(other_events.back().state, "error");
    EXPECT_EQ(m_server.requests_for(std::string(kManifestPath)).size(), 1u);

    // Nor may the other copy clear the files of the run in progress.
    const auto cleared = patch_clear(other);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message(), second.error().message());

    auto outcome = running.get();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(m_dir.read(fs::path("game") / "f" / hash_of(a)), a);
    auto after = run_patch(other, m_site, false, {});
    EXPECT_TRUE(after) << "the lock goes with the run";
    EXPECT_TRUE(patch_clear(other));
    EXPECT_FALSE(fs::exists(stored(a)));
}

// A ".part" name that leads to another process's file (here a second name of it): the run
// writes a file of its own and leaves that one as it was.
TEST_F(PatchRunTest, APartFileOfAnotherProcessIsNeverWrittenInto) {
    const std::string a = content(50000, 1);
    serve({{"a.bin", a}});
    const fs::path others = m_dir.write("others-download", "another process's bytes");
    fs::create_hard_link(others, m_store.files_dir() / (hash_of(a) + ".part"));

    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(m_dir.read("others-download"), "another process's bytes");
    EXPECT_EQ(m_dir.read(fs::path("game") / "f" / hash_of(a)), a);
}

// Links planted in the store lead the run nowhere: a run over an "f" that is a link to another
// folder does nothing there (its clean-up would delete that folder's files), and a stored file
// that is a link is replaced as a link, its target left alone.
TEST_F(PatchRunTest, NothingInTheStoreIsReachedThroughALink) {
    const std::string a = content(5000, 1);
    serve({{"a.bin", a}});
    const fs::path documents = m_dir / "documents";
    m_dir.write("documents/letter.txt", "mine");
    m_dir.write("documents/" + hash_of(a), "not the game's");
    fs::remove(m_store.files_dir());
    if (!fixtures::make_link(documents, m_store.files_dir(), true))
        GTEST_SKIP() << fixtures::kNoLinksHere;

    auto outcome = run();
    EXPECT_FALSE(outcome);
    EXPECT_EQ(m_dir.read("documents/letter.txt"), "mine");
    EXPECT_EQ(m_dir.read("documents/" + hash_of(a)), "not the game's");
    patch_clear(m_store);
    EXPECT_EQ(m_dir.read("documents/letter.txt"), "mine");
    EXPECT_EQ(patch_disk(m_store), 0u) << "the linked folder is not counted";

    fs::remove(m_store.files_dir());
    create_files_dir(m_store.game_dir());
    ASSERT_TRUE(fixtures::make_link(documents / hash_of(a), stored(a), false));
    outcome = run(true);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_FALSE(fs::is_symlink(stored(a)));
    EXPECT_EQ(m_dir.read(fs::path("game") / "f" / hash_of(a)), a);
    EXPECT_EQ(m_dir.read("documents/" + hash_of(a)), "not the game's");
    EXPECT_EQ(m_dir.read("documents/letter.txt"), "mine");
}

// Pauses and starts in a burst against a file that never arrives, with two threads starting
// runs as fast as they are let. The sink lingers over each run's last event until another
// start has been tried meanwhile, as a page's event can be slow to leave. A run counts as
// running until that event is out, so every run's events stay together: its "checking" first,
// then only its own states, and its "paused" before the next run's "checking".
TEST_F(PatchRunTest, APauseAndStartBurstKeepsEachRunsEventsTogether) {
    const std::string a = content(100000, 1);
    serve({{"a.bin", a}});
    m_site.timings.idle_timeout = 600000ms;
    m_server.reply("/a.bin", {.body = a, .stall_at = 1000, .stall_for = 600000ms});

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PatchStatus> delivered;  // in the order the sink let them go
    std::uint64_t refused = 0;           // starts answered with AlreadyRunning
    std::uint64_t checking = 0;
    bool done = false;
    const PatchEventSink sink = [&](const PatchStatus& status) {
        std::unique_lock lock(mutex);
        if (status.state == "paused" || status.state == "error") {
            const std::uint64_t refused_before = refused, checking_before = checking;
            changed.wait_for(lock, 10s, [&] {
                return done || refused != refused_before || checking != checking_before;
            });
        }
        if (status.state == "checking")
            ++checking;
        delivered.push_back(status);
        changed.notify_all();
    };
    std::stop_source shutdown;
    auto starter = [&] {
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (done)
                    return;
            }
            auto outcome = run_patch(m_store, m_site, false, sink, shutdown.get_token());
            if (outcome && *outcome == PatchOutcome::AlreadyRunning) {
                {
                    std::lock_guard lock(mutex);
                    ++refused;
                }
                changed.notify_all();
                std::this_thread::sleep_for(1ms);
            }
        }
    };
    std::thread first(starter), second(starter);
    constexpr std::size_t kRounds = 8;
    for (std::size_t round = 1; round <= kRounds; ++round) {
        // Each run asks for the manifest and the file, and then waits on the file.
        if (!m_server.wait_for_requests(round + round, 10s)) {
            ADD_FAILURE() << "round " << round << " never came to the file";
            break;
        }
        patch_pause(m_store);
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    shutdown.request_stop();
    first.join();
    second.join();

    std::lock_guard lock(mutex);
    ASSERT_FALSE(delivered.empty());
    EXPECT_GE(std::count_if(delivered.begin(), delivered.end(),
                            [](const PatchStatus& s) { return s.state == "paused"; }),
              static_cast<std::ptrdiff_t>(kRounds));
    EXPECT_GT(refused, 0u);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        SCOPED_TRACE(i);
        const bool run_ended =
            i == 0 || delivered[i - 1].state == "paused" || delivered[i - 1].state == "error";
        EXPECT_EQ(delivered[i].state == "checking", run_ended)
            << delivered[i].state << " after " << (i == 0 ? "nothing" : delivered[i - 1].state);
        if (delivered[i].state != "error") {
            EXPECT_EQ(delivered[i].error, "");
        }
    }
}

TEST_F(PatchRunTest, ClearDuringARunStopsItAndEmptiesTheGameDirectory) {
    const std::string small = content(1000, 1), large = content(1 << 20, 2);
    serve({{"small.bin", small}, {"large.bin", large}});
    m_server.reply("/large.bin", {.body = large, .chunk_size = 16384, .chunk_delay = 20ms});
    ASSERT_TRUE(run());
    fs::remove(stored(large));
    fs::remove(stored(small));

    auto running = run_async();
    wait_for_request("/large.bin");
    for (int i = 0; i < 2000 && !fs::exists(stored(small)); ++i)
        std::this_thread::sleep_for(5ms);
    patch_clear(m_store);
    EXPECT_TRUE(m_store.served()->empty());
    EXPECT_EQ(m_store.game_value(), "game text") << "clear leaves the game text";
    auto outcome = running.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "pausado");
    EXPECT_EQ(events().back().state, "paused");
    EXPECT_EQ(files_in_f(), std::vector<std::string>{});
    EXPECT_FALSE(m_dir.exists("game/installed.json"));
    EXPECT_EQ(patch_disk(m_store), 0u);

    // Clear does not touch the record of the last run, and does not pause the next one.
    patch_clear(m_store);
    EXPECT_EQ(m_store.status(), events().back());
    m_server.reply("/large.bin", {.body = large});
    auto next = run();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(m_store.status().files, 2u) << "every file again";
    EXPECT_EQ(patch_disk(m_store), small.size() + large.size());
}

TEST_F(PatchRunTest, DiskUsageCountsEveryEntryOfTheContentStore) {
    EXPECT_EQ(patch_disk(m_store), 0u) << "fresh";
    store_file(std::string(64, 'a'), std::string(1000, 'x'));
    store_file(std::string(64, 'b') + ".part", std::string(24, 'x'));
    fs::create_directory(m_store.files_dir() / "folder");
    m_dir.write("game/installed.json", "outside f");
    EXPECT_EQ(patch_disk(m_store), 1024u);
    remove_all_quietly(m_store.files_dir());
    EXPECT_EQ(patch_disk(m_store), 0u) << "missing";
}

TEST_F(PatchRunTest, LimitIsMebibytesPerSecondCappedAtAThousand) {
    struct Case {
        std::uint64_t mb;
        std::uint64_t bytes_per_second;
    };
    for (const Case& c : {Case{5, 5242880}, Case{0, 0}, Case{5000, 1048576000}}) {
        SCOPED_TRACE(c.mb);
        patch_limit(m_store, c.mb);
        EXPECT_EQ(m_store.rate_limit.load(), c.bytes_per_second);
    }
}

// Single attempts against scripted replies: the message, what is left on disk, and the shared
// byte count, which must hold only bytes of attempts still running or successful.
TEST_F(PatchRunTest, DownloadFileVerifiesLengthAndHashAndCleansUpAfterItself) {
    const std::string body = content(50000, 1);
    const std::string path = "img/a.png";
    const std::string mismatch = "img/a.png: arquivo diferente do esperado";
    struct Case {
        const char* name;
        fixtures::Reply reply;
        std::string message;  // empty: success
        bool part_left;
    };
    const Case kCases[] = {
        {"exact body", {.body = body}, "", false},
        {"one byte short", {.body = body.substr(1)}, mismatch, false},
        {"one byte too long", {.body = body + "x"}, mismatch, false},
        {"far too long",
         {.body = body + std::string(100000, 'x'), .chunk_size = 4096},
         mismatch,
         false},
        {"right length, other content", {.body = content(50000, 2)}, mismatch, false},
        {"no content", {.status = 204}, mismatch, false},
        {"not found", {.status = 404}, "falha de rede (404)", false},
        {"server error", {.status = 500}, "falha de rede (500)", false},
        {"dropped mid-body",
         {.body = body, .drop_at = 20000},
         "falha de rede (sem resposta)",
         true},
        {"stalled mid-body",
         {.body = body, .stall_at = 20000, .stall_for = 3000ms},
         "sem conexão com o servidor do jogo",
         true},
    };
    m_site.timings.idle_timeout = 300ms;
    const std::string body_hash = hash_of(body);
    const DownloadItem item{path, body.size(), body_hash};
    const fs::path final_file = m_store.files_dir() / item.hash;
    const fs::path part_file = m_store.files_dir() / (std::string(item.hash) + ".part");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        remove_all_quietly(m_store.files_dir());
        create_files_dir(m_store.game_dir());
        // A stored file of the wrong length is what put the item on the list.
        store_file(body_hash, "stale");
        m_server.reply("/" + path, c.reply);
        HttpClient client({.user_agent = "Ombrelune/1.1.2",
                           .idle_timeout = m_site.timings.idle_timeout,
                           .extra_ca_file = m_server.ca_file()});
        auto shared_state = download_state(client, {}, 777);
        DownloadShared& shared = *shared_state;
        auto result = download_file(shared, item);
        if (c.message.empty()) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(m_dir.read("game/f/" + body_hash), body);
            EXPECT_EQ(shared.bytes_done.load(), 777u + body.size());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.message);
            EXPECT_EQ(m_dir.read("game/f/" + body_hash), "stale") << "replaced only when verified";
            EXPECT_EQ(shared.bytes_done.load(), 777u);
        }
        EXPECT_EQ(fs::exists(part_file), c.part_left);
    }

    // Without the folder "f" the temporary file cannot be created: the system's text.
    remove_all_quietly(m_store.files_dir());
    m_server.reply("/" + path, {.body = body});
    HttpClient client({.extra_ca_file = m_server.ca_file()});
    auto shared_state = download_state(client);
    DownloadShared& shared = *shared_state;
    auto result = download_file(shared, item);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("(os error "), std::string::npos)
        << result.error().message();

    // An empty file needs no chunk at all.
    create_files_dir(m_store.game_dir());
    // Bytes are gathered into larger writes: a body of several such writes, in pieces that
    // divide none of them, is stored whole, its last partial write included.
    const std::string long_body = content(600001, 3);
    m_server.reply("/long.bin", {.body = long_body, .chunk_size = 10007});
    const std::string long_hash = hash_of(long_body);
    const DownloadItem long_item{"long.bin", long_body.size(), long_hash};
    ASSERT_TRUE(download_file(shared, long_item));
    EXPECT_EQ(m_dir.read("game/f/" + long_hash), long_body);

    m_server.reply("/empty.txt", {});
    const std::string empty_hash = hash_of("");
    const DownloadItem empty{"empty.txt", 0, empty_hash};
    ASSERT_TRUE(download_file(shared, empty));
    EXPECT_EQ(m_dir.read("game/f/" + empty_hash), "");
}

TEST_F(PatchRunTest, AWorkerRetriesThenGivesUpAndStopsTakingItems) {
    const std::string good = content(100, 1);
    m_server.reply("/good.bin", {.body = good});
    m_server.reply("/bad.bin", {.status = 404});
    m_server.reply_sequence("/flaky.bin", {{.status = 503}, {.body = good}});
    HttpClient client({.extra_ca_file = m_server.ca_file()});
    auto make_shared_state = [&](std::vector<DownloadItem> items) {
        return download_state(client, std::move(items));
    };
    const std::string good_hash = hash_of(good);
    const DownloadItem good_item{"good.bin", good.size(), good_hash};

    // Items are taken from the end: the flaky one succeeds on its second attempt.
    auto flaky = make_shared_state({good_item, {"flaky.bin", good.size(), good_hash}});
    download_worker(*flaky);
    EXPECT_EQ(flaky->files_done.load(), 2u);
    EXPECT_FALSE(flaky->error_slot.has_message());
    EXPECT_EQ(m_server.requests_for("/flaky.bin").size(), 2u);

    // Three failures: the message goes to the slot and the worker takes nothing more.
    m_server.clear_requests();
    const std::string bad_hash(64, 'b');
    auto failing = make_shared_state({good_item, {"bad.bin", 10, bad_hash}});
    download_worker(*failing);
    EXPECT_EQ(failing->error_slot.message(), "falha de rede (404)");
    EXPECT_EQ(m_server.requests_for("/bad.bin").size(), 3u);
    EXPECT_TRUE(m_server.requests_for("/good.bin").empty());

    // Another worker's message, or a pause, stops a worker before it takes anything.
    auto after_error = make_shared_state({good_item});
    after_error->error_slot.put("earlier");
    download_worker(*after_error);
    m_store.pause_requested.store(true);
    auto paused = make_shared_state({good_item});
    download_worker(*paused);
    m_store.pause_requested.store(false);
    EXPECT_TRUE(m_server.requests_for("/good.bin").empty());
}

// Runs one after another while another thread keeps pausing, limiting, clearing, starting and
// reading the store. Whatever the interleaving, each run ends with a known outcome, the shared
// record stays consistent, and a last undisturbed run brings everything in. Meant for the
// ThreadSanitizer build as much as for the others.
TEST_F(PatchRunTest, RunsStayConsistentUnderConcurrentCommands) {
    std::vector<Asset> assets;
    for (unsigned i = 0; i < 40; ++i)
        assets.push_back({"s/f" + std::to_string(i) + ".bin", content(2000 + i * 997, i)});
    serve(assets);
    for (unsigned i = 0; i < 40; i += 5) {
        m_server.reply("/" + assets[i].path,
                       {.body = assets[i].bytes, .chunk_size = 1000, .chunk_delay = 2ms});
    }
    m_site.timings.longest_limiter_sleep = 20ms;

    auto acceptable = [](const Result<PatchOutcome>& outcome) {
        if (outcome)
            return true;
        const std::string& message = outcome.error().message();
        // A clear may also pull the folder from under a run that is writing its record.
        return message == "pausado" || message.find("(os error ") != std::string::npos;
    };
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    std::thread chaos([&] {
        std::uint64_t step = 0;
        while (!done.load()) {
            switch (step++ % 9) {
                case 0:
                    if (step % 5 == 1)
                        patch_pause(m_store);
                    break;
                case 1:
                    patch_limit(m_store, step % 3);
                    break;
                case 2:
                    if (patch_status(m_store).state.empty())
                        ++unexpected;
                    break;
                case 3:
                    (void)patch_disk(m_store);
                    break;
                case 4:
                    if (step % 4 == 0)
                        patch_clear(m_store);
                    break;
                case 5:
                    (void)m_store.served()->size();
                    (void)m_store.game_value();
                    break;
                case 6:
                    if (!acceptable(run()))
                        ++unexpected;
                    break;
                default:
                    break;
            }
            std::this_thread::sleep_for(3ms);
        }
    });
    for (int round = 0; round < 6; ++round) {
        auto outcome = run(round % 2 == 1);
        EXPECT_TRUE(acceptable(outcome)) << outcome.error().message();
    }
    done.store(true);
    chaos.join();
    EXPECT_EQ(unexpected.load(), 0);

    patch_limit(m_store, 0);
    auto last = run();
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(m_store.status().state, "ready");
    EXPECT_EQ(files_in_f().size(), assets.size());
    EXPECT_EQ(m_store.served()->size(), assets.size());
    EXPECT_FALSE(m_store.running.load());
}

TEST(NetworkMessage, NamesTheThreeKindsOfFailure) {
    auto error = [](HttpErrorKind kind, int status = 0, bool after_head = false) {
        HttpError error;
        error.kind = kind;
        error.status = status;
        error.after_head = after_head;
        return error;
    };
    struct Case {
        HttpError error;
        std::string message;
    };
    const Case kCases[] = {
        {error(HttpErrorKind::Timeout), "sem conexão com o servidor do jogo"},
        {error(HttpErrorKind::Timeout, 0, true), "sem conexão com o servidor do jogo"},
        {error(HttpErrorKind::Connection), "sem conexão com o servidor do jogo"},
        {error(HttpErrorKind::Status, 404), "falha de rede (404)"},
        {error(HttpErrorKind::Status, 599), "falha de rede (599)"},
        {error(HttpErrorKind::Other), "falha de rede (sem resposta)"},
        {error(HttpErrorKind::Other, 0, true), "falha de rede (sem resposta)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(network_message(c.error), c.message);
    }
    EXPECT_EQ(
        download_url("https://site", {"img/a.png", 1, "0123456789abcdef" + std::string(48, '0')}),
        "https://site/img/a.png?h=0123456789abcdef");
}

}  // namespace
}  // namespace ombrelune
