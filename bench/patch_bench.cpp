// The patcher's contestant in bench/patch_vs_peers.sh, and the maker of its test data.
//
//   patch_bench generate SITE_ROOT assets|big|FILES:BYTES
//       Writes a game site into SITE_ROOT: the files of the set and SITE_ROOT/app/manifest.json
//       naming their sizes and SHA-256 hashes, plus SITE_ROOT/list.txt with one "path hash" line
//       per file for the peer downloaders. "assets": 4000 files of 2 KiB to 512 KiB, sizes
//       log-uniform, about 370 MB; "big": eight files of 64 MiB; FILES:BYTES (bench/scale.sh):
//       FILES files in 100 folders, together BYTES bytes, the largest 256 times the smallest,
//       sizes log-uniform. Contents come from a fixed seed, so every run serves the same bytes.
//   patch_bench run ORIGIN CA_FILE GAME_DIR [repair]
//       One real patch run (run_patch, as patch_start runs it) from the site at ORIGIN into
//       GAME_DIR, trusting CA_FILE. Prints "seconds=… repair_seconds=… files=… bytes=…": the
//       whole run, and the repair pass as its progress events bracket it (0 without repair).
//       Exits 1 with the run's message when it fails.
//   patch_bench record GAME_DIR
//       Loads GAME_DIR's install record as start-up does and prints "resident_bytes=… files=…":
//       what holding it adds to the process's resident memory, and the files it names.
//   patch_bench disk GAME_DIR | clear GAME_DIR
//       patch_disk, or patch_clear, once on GAME_DIR, as the commands run them. Prints
//       "seconds=… bytes=…": the call alone, and what patch_disk reported (0 for clear).

#include <algorithm>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "crypto/sha256.h"
#include "game/install_record.h"
#include "game/patch_run.h"

#if defined(__linux__)
#include <unistd.h>
#endif

namespace {

using namespace ombrelune;
using Clock = std::chrono::steady_clock;

// xoshiro256**: fast, and the same numbers on every compiler and library (unlike the standard
// distributions), so the data set is the same wherever it is made.
class Random {
  public:
    explicit Random(std::uint64_t seed) {
        for (auto& word : m_state) {
            seed += 0x9E3779B97F4A7C15;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
            word = z ^ (z >> 31);
        }
    }
    std::uint64_t next() {
        const std::uint64_t result = std::rotl(m_state[1] * 5, 7) * 9;
        const std::uint64_t t = m_state[1] << 17;
        m_state[2] ^= m_state[0];
        m_state[3] ^= m_state[1];
        m_state[1] ^= m_state[2];
        m_state[0] ^= m_state[3];
        m_state[2] ^= t;
        m_state[3] = std::rotl(m_state[3], 45);
        return result;
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  private:
    std::uint64_t m_state[4];
};

struct GeneratedFile {
    std::string path;
    std::uint64_t size = 0;
    std::string hash;
};

// "FILES:BYTES", both above zero.
std::optional<std::pair<std::size_t, std::uint64_t>> parse_sized_set(std::string_view set) {
    const std::size_t colon = set.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string files(set.substr(0, colon)), bytes(set.substr(colon + 1));
    char* files_end = nullptr;
    char* bytes_end = nullptr;
    const unsigned long long count = std::strtoull(files.c_str(), &files_end, 10);
    const unsigned long long total = std::strtoull(bytes.c_str(), &bytes_end, 10);
    if (files.empty() || bytes.empty() || *files_end != '\0' || *bytes_end != '\0' || count == 0 ||
        total == 0)
        return std::nullopt;
    return std::pair{static_cast<std::size_t>(count), static_cast<std::uint64_t>(total)};
}

int generate(const std::filesystem::path& root, std::string_view set) {
    constexpr std::uint64_t kSeed = 20261214;
    std::vector<std::pair<std::string, std::uint64_t>> plan;
    Random random(kSeed);
    if (set == "assets") {
        constexpr int kFiles = 4000;
        constexpr double kSmallest = 2048, kLargest = 512 * 1024;
        for (int i = 0; i < kFiles; ++i) {
            const double size = kSmallest * std::pow(kLargest / kSmallest, random.unit());
            char path[64];
            std::snprintf(path, sizeof path, "game/d%02d/asset-%04d.bin", i % 40, i);
            plan.emplace_back(path, static_cast<std::uint64_t>(size));
        }
    } else if (set == "big") {
        for (int i = 0; i < 8; ++i)
            plan.emplace_back("game/big/part-" + std::to_string(i) + ".bin", 64ull << 20);
    } else if (const auto sized = parse_sized_set(set)) {
        const auto [count, bytes] = *sized;
        std::vector<double> weights(count);
        double sum = 0;
        for (double& weight : weights) {
            weight = std::exp2(8 * random.unit());
            sum += weight;
        }
        for (std::size_t i = 0; i < count; ++i) {
            char path[64];
            std::snprintf(path, sizeof path, "game/d%02zu/file-%05zu.bin", i % 100, i);
            const double size = weights[i] / sum * static_cast<double>(bytes);
            plan.emplace_back(path, std::max<std::uint64_t>(1, static_cast<std::uint64_t>(size)));
        }
    } else {
        std::fprintf(stderr, "patch_bench: unknown set %.*s\n", static_cast<int>(set.size()),
                     set.data());
        return 2;
    }

    std::vector<GeneratedFile> files;
    std::vector<std::uint64_t> block(1 << 16);
    std::uint64_t total = 0;
    for (const auto& [path, size] : plan) {
        const std::filesystem::path target = root / path;
        std::filesystem::create_directories(target.parent_path());
        auto out = OutputFile::create(target);
        if (!out) {
            std::fprintf(stderr, "patch_bench: %s\n", out.error().message().c_str());
            return 1;
        }
        Sha256 hasher;
        for (std::uint64_t left = size; left > 0;) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
            for (std::size_t w = 0; w < (count + 7) / 8; ++w)
                block[w] = random.next();
            const std::string_view bytes(reinterpret_cast<const char*>(block.data()), count);
            hasher.update(bytes);
            if (auto written = out->write(bytes); !written) {
                std::fprintf(stderr, "patch_bench: %s\n", written.error().message().c_str());
                return 1;
            }
            left -= count;
        }
        if (auto closed = out->close(); !closed) {
            std::fprintf(stderr, "patch_bench: %s\n", closed.error().message().c_str());
            return 1;
        }
        files.push_back({path, size, to_hex(hasher.finish())});
        total += size;
    }

    std::filesystem::create_directories(root / "app");
    std::ofstream manifest(root / "app" / "manifest.json", std::ios::binary);
    std::ofstream list(root / "list.txt", std::ios::binary);
    manifest << "{\"v\":\"bench-" << set << "\",\"game\":\"bench\",\"files\":{";
    for (std::size_t i = 0; i < files.size(); ++i) {
        manifest << (i == 0 ? "" : ",") << '"' << files[i].path << "\":[" << files[i].size << ",\""
                 << files[i].hash << "\"]";
        list << files[i].path << ' ' << files[i].hash << '\n';
    }
    manifest << "}}\n";
    manifest.close();
    list.close();
    if (!manifest || !list) {
        std::fprintf(stderr, "patch_bench: could not write the manifest or the list\n");
        return 1;
    }
    std::printf("%zu files, %" PRIu64 " bytes\n", files.size(), total);
    return 0;
}

int run(const std::string& origin, const std::filesystem::path& ca_file,
        const std::filesystem::path& game_dir, bool repair) {
    PatchStore store(game_dir);
    // Start-up makes "f"; the patch run expects it.
    (void)make_directories(store.files_dir());
    PatchSite site{.origin = origin, .extra_ca_file = ca_file, .timings = {}};

    // The repair pass runs from its "verifying" event (the one with the hash count and no version
    // yet) to the next event that carries the manifest's version, sent once the download list is
    // built (a stat per hash) right after the pass. The sink only looks at two fields, as cheap as
    // the program's own.
    std::optional<Clock::time_point> repair_start, repair_end;
    const PatchEventSink emit = [&](const PatchStatus& status) {
        if (!repair)
            return;
        if (!repair_start && status.state == "verifying" && status.version.empty())
            repair_start = Clock::now();
        else if (repair_start && !repair_end && !status.version.empty())
            repair_end = Clock::now();
    };

    const auto start = Clock::now();
    auto outcome = run_patch(store, site, repair, emit);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!outcome) {
        std::fprintf(stderr, "patch_bench: the run failed: %s\n",
                     outcome.error().message().c_str());
        return 1;
    }
    const PatchStatus status = store.status();
    double repair_seconds = 0;
    if (repair_start && repair_end)
        repair_seconds = std::chrono::duration<double>(*repair_end - *repair_start).count();
    std::printf("seconds=%.6f repair_seconds=%.6f files=%" PRIu64 " bytes=%" PRIu64
                " repaired=%" PRIu64 "\n",
                seconds, repair_seconds, status.files, status.total, status.repaired);
    return 0;
}

// The process's resident memory in bytes, 0 where the system does not say.
std::uint64_t resident_bytes() {
#if defined(__linux__)
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (statm >> size >> resident)
        return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
#endif
    return 0;
}

int load_record(const std::filesystem::path& game_dir) {
    PatchStore store(game_dir);
    const std::uint64_t before = resident_bytes();
    load_install_record(store);
    const std::uint64_t after = resident_bytes();
    std::printf("resident_bytes=%" PRIu64 " files=%zu\n", after - before, store.served()->size());
    return 0;
}

// patch_disk or patch_clear on a store over GAME_DIR, timed alone.
int store_command(const std::filesystem::path& game_dir, std::string_view command) {
    PatchStore store(game_dir);
    std::uint64_t bytes = 0;
    const auto start = Clock::now();
    if (command == "disk")
        bytes = patch_disk(store);
    else
        patch_clear(store);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("seconds=%.6f bytes=%" PRIu64 "\n", seconds, bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "generate")
        return generate(args[1], args[2]);
    if ((args.size() == 4 || (args.size() == 5 && args[4] == "repair")) && args[0] == "run")
        return run(args[1], args[2], args[3], args.size() == 5);
    if (args.size() == 2 && args[0] == "record")
        return load_record(args[1]);
    if (args.size() == 2 && (args[0] == "disk" || args[0] == "clear"))
        return store_command(args[1], args[0]);
    std::fprintf(stderr,
                 "usage: patch_bench generate SITE_ROOT assets|big|FILES:BYTES\n"
                 "       patch_bench run ORIGIN CA_FILE GAME_DIR [repair]\n"
                 "       patch_bench record|disk|clear GAME_DIR\n");
    return 2;
}
