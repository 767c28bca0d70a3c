// URL parsing speed. BM_ParseList parses a list of addresses per iteration; its ns_per_url
// counter is what bench/url_vs_node.sh sets beside Node's built-in URL for the same list (given
// in OMBRELUNE_URL_LIST as a JSON array of [input, base or null]). Without that variable it
// parses a small built-in list of the shell's everyday addresses.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "url/site_pattern.h"
#include "url/url.h"

namespace {

using namespace ombrelune;

struct Entry {
    std::string input;
    std::optional<std::string> base;
};

std::vector<Entry> built_in_list() {
    return {
        {"https://ombrelune.com.br/app/", std::nullopt},
        {"https://ombrelune.com.br/game/assets/sprites/hero_0042.webp?h=5f2c9a0b1d3e4f60",
         std::nullopt},
        {"https://ombrelune.com.br/game/audio/music/theme-01.ogg?h=0a1b2c3d4e5f6071", std::nullopt},
        {"https://discord.gg/ombrelune", std::nullopt},
        {"ombrelune://localhost/index.html", std::nullopt},
        {"http://ombrelune.localhost/guard.html?app=Ombrelune", std::nullopt},
        {"about:blank", std::nullopt},
        {"../img/ui/button.png", std::string("https://ombrelune.com.br/game/css/main.css")},
    };
}

std::vector<Entry> load_list() {
    const char* path = std::getenv("OMBRELUNE_URL_LIST");
    if (!path)
        return built_in_list();
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const auto document = json::parse(text.str());
    if (!document || !document->as_array())
        throw std::runtime_error("bad list in OMBRELUNE_URL_LIST");
    std::vector<Entry> entries;
    for (const json::Value& item : *document->as_array()) {
        const json::Array& pair = *item.as_array();
        Entry entry{*pair.at(0).as_string(), std::nullopt};
        if (pair.at(1).is_string())
            entry.base = *pair.at(1).as_string();
        entries.push_back(std::move(entry));
    }
    return entries;
}

// One call per entry, as `new URL(input, base)` is in a page: the base is text, parsed each time.
void BM_ParseList(benchmark::State& state) {
    static const std::vector<Entry> entries = load_list();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const Entry& entry : entries) {
            auto url = entry.base ? parse_url(entry.input, *entry.base) : parse_url(entry.input);
            bytes += url ? url->href().size() : 0;
            benchmark::DoNotOptimize(url);
        }
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["urls"] = static_cast<double>(entries.size());
    state.counters["ns_per_url"] = benchmark::Counter(
        static_cast<double>(entries.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseList);

// The local file server's case: one absolute game-file address per intercepted request.
void BM_ParseAssetAddress(benchmark::State& state) {
    const std::string address =
        "https://ombrelune.com.br/game/assets/sprites/characters/hero_0042.webp?h=5f2c9a0b1d3e4f60";
    for (auto _ : state) {
        auto url = parse_url(address);
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ParseAssetAddress);

// A page's relative reference against an already parsed base.
void BM_ParseRelativeToParsedBase(benchmark::State& state) {
    const auto base = parse_url("https://ombrelune.com.br/game/css/main.css?v=3");
    for (auto _ : state) {
        auto url = parse_url("../img/ui/button-hover.png", &*base);
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ParseRelativeToParsedBase);

void BM_InternationalHost(benchmark::State& state) {
    for (auto _ : state) {
        auto url = parse_url(
            "https://b\xC3\xBC"
            "cher.example/");
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_InternationalHost);

void BM_SitePatternMatch(benchmark::State& state) {
    const SitePattern pattern("ombrelune.com.br");
    for (auto _ : state) {
        bool matched = pattern.matches("https://ombrelune.com.br/app/?tab=news#top");
        benchmark::DoNotOptimize(matched);
    }
}
BENCHMARK(BM_SitePatternMatch);

}  // namespace

BENCHMARK_MAIN();
