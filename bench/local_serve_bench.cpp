// The local file server's cost per answered request, beside what any answer from disk costs at
// least, measured in the same run on the same files (a 100 KiB and a 4 MiB stored file, both in
// the page cache after the first read; the large one is answered as a stream, read here whole
// as a port reads it):
//   BM_CachedAnswer  a GET answered through the verified cache (the everyday case)
//   BM_Floor         stat + read of the same file into memory, nothing else
//   BM_FirstAnswer   a GET answered with the hash check (cache emptied before each request)
//   BM_ReadAndHash   stat + read into memory + SHA-256 of the bytes
//   BM_ServedLookup  looking up every path of a 49,999-file install in the served map
//   BM_StringMapLookup  the same lookups in a std::unordered_map<std::string, std::string> of
//                    the same paths and hashes (how the served map used to be kept)
// At the end it prints BM_CachedAnswer / BM_Floor and BM_FirstAnswer / BM_ReadAndHash per size,
// and BM_ServedLookup / BM_StringMapLookup,
// by wall-clock time and by processor time (the steadier one on a busy machine), taken from the
// medians when --benchmark_repetitions is given. Suggested:
//   nice -n 10 build/default/bench/local_serve_bench --benchmark_repetitions=9
//       --benchmark_enable_random_interleaving=true   (one line)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/sha256.h"
#include "game/manifest.h"
#include "lib/local_file_server.h"

namespace {

using namespace ombrelune;

constexpr std::string_view kOrigin = "https://ombrelune.com.br";
constexpr std::int64_t kSmall = 100 * 1024;
constexpr std::int64_t kLarge = 4 * 1024 * 1024;

constexpr std::size_t kInstalledFiles = 49999;

// One installed tree for the whole run: a stored file per size, listed as "/img/<size>.webp",
// among the paths of a full install (the others have no stored file).
struct Installed {
    std::filesystem::path root;
    std::shared_ptr<PatchStore> store;
    std::map<std::int64_t, std::filesystem::path> stored;
    std::vector<std::string> paths;  // every served path, in a shuffled order

    Installed() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ombrelune-serve-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder");
        root = pattern;
        store = std::make_shared<PatchStore>(root / "game");
        std::filesystem::create_directories(store->files_dir());
        Manifest manifest;
        manifest.reserve(kInstalledFiles);
        std::mt19937_64 random(42);
        for (std::int64_t size : {kSmall, kLarge}) {
            std::string content(static_cast<std::size_t>(size), '\0');
            for (char& c : content)
                c = static_cast<char>(random());
            const std::string hash = to_hex(sha256(content));
            stored[size] = store->files_dir() / hash;
            std::ofstream(stored[size], std::ios::binary) << content;
            manifest.add_file(path(size).substr(1), static_cast<std::uint64_t>(size), hash);
        }
        static constexpr const char* kTop[] = {"assets", "maps", "sfx", "ui", "data", "sprites"};
        for (std::size_t i = manifest.files().size(); i < kInstalledFiles; ++i) {
            const std::string other = std::string(kTop[random() % 6]) + "/set_" +
                                      std::to_string(random() % 400) + "/" + std::to_string(i) +
                                      "_" + std::to_string(random() % 100000) + ".webp";
            manifest.add_file(other, 1, to_hex(sha256(other)));
        }
        for (const ManifestFile& file : manifest.files())
            paths.push_back("/" + std::string(file.path));
        std::shuffle(paths.begin(), paths.end(), random);
        store->set_served(std::make_shared<ServedMap>(std::move(manifest)));
    }
    ~Installed() { std::filesystem::remove_all(root); }

    static std::string path(std::int64_t size) { return "/img/" + std::to_string(size) + ".webp"; }
    platform::WebRequest request(std::int64_t size) const {
        return {"GET", std::string(kOrigin) + path(size) + "?h=0123456789abcdef"};
    }
};

Installed& installed() {
    static Installed tree;
    return tree;
}

// The least any answer from disk does: learn the length, read that many bytes into memory.
std::string stat_and_read(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw std::runtime_error("stat failed");
    std::string body(static_cast<std::size_t>(info.st_size), '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open failed");
    std::size_t done = 0;
    while (done < body.size()) {
        const ssize_t got = ::read(fd, body.data() + done, body.size() - done);
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (done != body.size())
        throw std::runtime_error("short read");
    return body;
}

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The answer to `request` with its whole body in memory: a streamed answer (a large file) is
// checked and read the way a port reads it, a megabyte at a time.
std::optional<std::string> answer_whole(Installed& tree, const platform::WebRequest& request) {
    auto response = serve_local_request(tree.store, kOrigin, request);
    if (!response)
        return std::nullopt;
    if (auto* bytes = std::get_if<std::string>(&response->body))
        return std::move(*bytes);
    auto& stream = *std::get<std::shared_ptr<platform::BodyStream>>(response->body);
    if (!stream.check())
        return std::nullopt;
    std::string body(static_cast<std::size_t>(stream.size().value_or(0)), '\0');
    std::size_t done = 0;
    for (;;) {
        const std::size_t room = std::min<std::size_t>(body.size() - done, 1024 * 1024);
        const auto got =
            stream.read(std::span(reinterpret_cast<std::byte*>(body.data()) + done, room));
        if (!got)
            return std::nullopt;
        if (*got == 0)
            return body;
        done += *got;
    }
}

void BM_CachedAnswer(benchmark::State& state) {
    Installed& tree = installed();
    const auto request = tree.request(state.range(0));
    if (!answer_whole(tree, request))
        return state.SkipWithError("not answered");
    for (auto _ : state) {
        auto body = answer_whole(tree, request);
        benchmark::DoNotOptimize(body);
    }
    set_bytes(state);
}

void BM_Floor(benchmark::State& state) {
    const auto& path = installed().stored.at(state.range(0));
    for (auto _ : state) {
        auto body = stat_and_read(path);
        benchmark::DoNotOptimize(body);
    }
    set_bytes(state);
}

void BM_FirstAnswer(benchmark::State& state) {
    Installed& tree = installed();
    const auto request = tree.request(state.range(0));
    for (auto _ : state) {
        tree.store->clear_verified();
        auto body = answer_whole(tree, request);
        if (!body)
            return state.SkipWithError("not answered");
        benchmark::DoNotOptimize(body);
    }
    set_bytes(state);
}

void BM_ReadAndHash(benchmark::State& state) {
    const auto& path = installed().stored.at(state.range(0));
    for (auto _ : state) {
        auto body = stat_and_read(path);
        auto digest = to_hex(sha256(body));
        benchmark::DoNotOptimize(digest);
    }
    set_bytes(state);
}

// One lookup per served path, in a shuffled order, as the requests of a page come.
void BM_ServedLookup(benchmark::State& state) {
    Installed& tree = installed();
    const std::shared_ptr<const ServedMap> served = tree.store->served();
    for (auto _ : state) {
        std::size_t found = 0;
        for (const std::string& path : tree.paths)
            found += served->find(path).has_value();
        if (found != tree.paths.size())
            return state.SkipWithError("a path was not found");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tree.paths.size()));
}

void BM_StringMapLookup(benchmark::State& state) {
    Installed& tree = installed();
    std::unordered_map<std::string, std::string> map;
    for (const ManifestFile& file : tree.store->served()->files())
        map.emplace("/" + std::string(file.path), std::string(file.hash));
    for (auto _ : state) {
        std::size_t found = 0;
        for (const std::string& path : tree.paths)
            found += map.find(path) != map.end();
        if (found != tree.paths.size())
            return state.SkipWithError("a path was not found");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tree.paths.size()));
}

BENCHMARK(BM_ServedLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StringMapLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedAnswer)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstAnswer)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAndHash)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);

// The console report, then the ratios, each from the median when there are repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            const std::string key = run.run_name.function_name + "/" + run.run_name.args;
            // A median replaces single runs; without repetitions the single run stands.
            if (median || !m_medians.contains(key)) {
                m_times[key] = run.GetAdjustedRealTime();
                m_cpu_times[key] = run.GetAdjustedCPUTime();
            }
            if (median)
                m_medians[key] = true;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n");
        for (std::int64_t size : {kSmall, kLarge}) {
            const std::string arg = std::to_string(size);
            ratio("cached answer / (stat + read)", "BM_CachedAnswer/" + arg, "BM_Floor/" + arg,
                  size, 1.3);
            ratio("first answer / (read + SHA-256)", "BM_FirstAnswer/" + arg,
                  "BM_ReadAndHash/" + arg, size, 1.2);
        }
        const std::string lookup = "BM_ServedLookup/";
        const std::string baseline = "BM_StringMapLookup/";
        if (m_times.contains(lookup) && m_times.contains(baseline)) {
            std::printf(
                "served map / string map, %zu lookups: wall %.3f (%.0f us vs %.0f us), "
                "processor %.3f; target <= 1.0\n",
                kInstalledFiles, m_times[lookup] / m_times[baseline], m_times[lookup],
                m_times[baseline], m_cpu_times[lookup] / m_cpu_times[baseline]);
        }
    }

  private:
    void ratio(const char* what, const std::string& measured, const std::string& floor,
               std::int64_t size, double target) {
        if (!m_times.contains(measured) || !m_times.contains(floor))
            return;
        std::printf(
            "%-32s %5lld KiB: wall %.3f (%.1f us vs %.1f us), processor %.3f (%.1f us vs %.1f "
            "us); target <= %.1f\n",
            what, static_cast<long long>(size / 1024), m_times[measured] / m_times[floor],
            m_times[measured], m_times[floor], m_cpu_times[measured] / m_cpu_times[floor],
            m_cpu_times[measured], m_cpu_times[floor], target);
    }

    std::map<std::string, double> m_times;
    std::map<std::string, double> m_cpu_times;
    std::map<std::string, bool> m_medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
