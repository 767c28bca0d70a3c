// Reading and validating a large manifest, side by side with simdjson merely walking the same
// document, and the start-up cost of loading the same install record from disk.
//
//   build/default/bench/manifest_bench
//
// The manifest has 49,999 files with realistic paths (about 5 MB), generated from a fixed seed.
// Add --benchmark_enable_random_interleaving=true to interleave the repetitions. The last lines
// print the ratio of our reader to the bare walk (target: at most 2).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "crypto/sha256.h"
#include "game/install_record.h"
#include "game/manifest.h"

namespace {

using namespace ombrelune;

const std::string& manifest_document() {
    static const std::string document = [] {
        static constexpr const char* kTop[] = {"assets", "maps", "sfx",     "music",   "ui",
                                               "fonts",  "data", "sprites", "scripts", "tiles"};
        static constexpr const char* kMiddle[] = {"monsters", "npcs",      "items",   "skills",
                                                  "effects",  "portraits", "icons",   "regions",
                                                  "dungeons", "cities",    "weather", "interface",
                                                  "loading",  "emotes",    "mounts"};
        static constexpr const char* kExtension[] = {"webp", "png", "ogg",   "json",
                                                     "js",   "bin", "atlas", "woff2"};
        std::mt19937_64 random(20241105);
        Manifest manifest{"2024.11.05-r3", "https://ombrelune.com.br/jogo/index.html", {}};
        for (std::size_t i = 0; i < 49999; ++i) {
            std::string path = kTop[random() % 10];
            path += '/';
            path += kMiddle[random() % 15];
            if (random() % 2)
                path += "/set_" + std::to_string(random() % 400);
            path += "/" + std::to_string(i) + "_" + std::to_string(random() % 100000) + "." +
                    kExtension[random() % 8];
            const std::uint64_t size = 512 + random() % (4 << 20);
            manifest.add_file(path, size, to_hex(sha256(path)));
        }
        std::string text = write_manifest(manifest);
        text.reserve(text.size() + kManifestPadding);
        return text;
    }();
    return document;
}

void BM_ReadAndValidate(benchmark::State& state) {
    const std::string& document = manifest_document();
    for (auto _ : state) {
        auto manifest = read_valid_manifest(document, readable_after(document));
        if (!manifest || manifest->files().size() != 49999)
            state.SkipWithError("manifest not read");
        benchmark::DoNotOptimize(manifest);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.size()));
}

// What simdjson costs on its own: the same On-Demand walk over every member, touching each key,
// size and hash once, with nothing kept. Both read the document in place.
void BM_SimdjsonWalk(benchmark::State& state) {
    const simdjson::padded_string_view padded(
        manifest_document().data(), manifest_document().size(), manifest_document().capacity());
    for (auto _ : state) {
        simdjson::ondemand::parser parser;
        simdjson::ondemand::document document;
        std::uint64_t checksum = 0;
        if (parser.iterate(padded).get(document)) {
            state.SkipWithError("not JSON");
            break;
        }
        for (auto member : document.get_object()) {
            std::string_view key = member.unescaped_key();
            if (key != "files") {
                std::string_view text = member.value().get_string();
                checksum += text.size();
                continue;
            }
            for (auto file : member.value().get_object()) {
                std::string_view path = file.unescaped_key();
                checksum += path.size();
                for (auto element : file.value().get_array()) {
                    simdjson::ondemand::value value = element.value();
                    if (value.type() == simdjson::ondemand::json_type::number)
                        checksum += std::uint64_t(value.get_uint64());
                    else
                        checksum += std::string_view(value.get_string()).size();
                }
            }
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(manifest_document().size()));
}

// Start-up: read "installed.json" from disk, read and validate it, publish `served` and
// `game_value`. The record's large buffers are allocated for large pages and go back to the
// system when freed, so every iteration fills fresh memory, as a starting program does;
// bench/startup_bench.sh measures the whole start of a process.
void BM_LoadInstallRecord(benchmark::State& state) {
    const auto game_dir = std::filesystem::temp_directory_path() / "ombrelune-manifest-bench";
    std::filesystem::create_directories(game_dir);
    std::FILE* file = std::fopen((game_dir / "installed.json").c_str(), "wb");
    std::fwrite(manifest_document().data(), 1, manifest_document().size(), file);
    std::fclose(file);
    for (auto _ : state) {
        auto store = std::make_unique<PatchStore>(game_dir);
        load_install_record(*store);
        // The store lives as long as the program; its destruction is not part of start-up.
        state.PauseTiming();
        if (store->served()->size() != 49999)
            state.SkipWithError("record not loaded");
        store.reset();
        state.ResumeTiming();
    }
    std::filesystem::remove_all(game_dir);
}

// Repeated and interleaved, because the machines these run on are shared: the ratio is taken
// between the fastest repetitions of each, the figure least disturbed by other work.
BENCHMARK(BM_SimdjsonWalk)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(15);
BENCHMARK(BM_ReadAndValidate)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(15);
BENCHMARK(BM_LoadInstallRecord)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(15);

// Collects the fastest and the median repetition of each benchmark and prints the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration)
                m_times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
        }
    }
    void print_summary() {
        for (auto& [name, times] : m_times)
            std::sort(times.begin(), times.end());
        auto fastest = [&](const char* name) { return m_times[name].front(); };
        auto median = [&](const char* name) { return m_times[name][m_times[name].size() / 2]; };
        std::printf("\nmanifest: %zu bytes, 49999 files\n", manifest_document().size());
        std::printf("%-34s %10s %10s\n", "", "fastest", "median");
        for (const char* name : {"BM_SimdjsonWalk", "BM_ReadAndValidate", "BM_LoadInstallRecord"}) {
            if (!m_times[name].empty())
                std::printf("%-34s %8.2f ms %8.2f ms\n", name, fastest(name), median(name));
        }
        // With --benchmark_filter, one of the two may not have run.
        if (m_times["BM_ReadAndValidate"].empty() || m_times["BM_SimdjsonWalk"].empty())
            return;
        std::printf("read + validate / bare walk: %.2f fastest, %.2f median (target <= 2)\n",
                    fastest("BM_ReadAndValidate") / fastest("BM_SimdjsonWalk"),
                    median("BM_ReadAndValidate") / median("BM_SimdjsonWalk"));
    }

  private:
    std::map<std::string, std::vector<double>> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
