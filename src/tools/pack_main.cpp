// ombrelune-pack: makes the manifest of a game build and checks a deployed site against it.
//
//   ombrelune-pack BUILD_DIR --version V --game G -o manifest.json [--jobs N] [--exclude
//   PATTERN]... ombrelune-pack --check https://SITE manifest.json [--jobs 6] [--ca-file F]
//   ombrelune-pack feed ...   the release feed (pack_feed.h)
//
// Exit codes, for deploy scripts: 0 all is well; 1 the build folder or the deployed site has
// problems (each one listed on standard error); 2 the command line is wrong or the tool could
// not do its job (manifest unreadable, output not writable).

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "tools/pack.h"
#include "tools/pack_feed.h"

namespace {

using namespace ombrelune;
using namespace std::chrono_literals;

constexpr int kProblems = 1;
constexpr int kUsage = 2;

constexpr std::string_view kUsageText =
    "usage: ombrelune-pack BUILD_DIR --version V --game G -o manifest.json [--jobs N]\n"
    "                      [--exclude PATTERN]... (and BUILD_DIR/.ombreluneignore)\n"
    "       ombrelune-pack --check https://SITE manifest.json [--jobs 6] [--ca-file FILE]\n"
    "       ombrelune-pack feed --help   (the release feed)\n";

// Returns kUsage so that a caller can print the reason and leave in one statement.
int usage(std::string_view why) {
    std::fprintf(stderr, "ombrelune-pack: %.*s\n%.*s", static_cast<int>(why.size()), why.data(),
                 static_cast<int>(kUsageText.size()), kUsageText.data());
    return kUsage;
}

// Decimal megabytes with one digit: 1,500,000 bytes give "1.5 MB". The largest 64-bit count takes
// 19 characters, so the 32-byte buffer is long enough for any value.
std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// A line on standard error, redrawn twice a second while a job runs, only when standard error
// is a terminal: in a script the tool prints nothing but its result.
class ProgressLine {
  public:
    // Keeps a reference to progress, so the caller's Progress has to outlive this object. The
    // thread starts in the body, after the members it reads are set; when standard error is not a
    // terminal, m_thread stays empty and the destructor has nothing to do.
    ProgressLine(const pack::Progress& progress, std::uint64_t total_files,
                 std::uint64_t total_bytes)
        : m_progress(progress), m_total_files(total_files), m_total_bytes(total_bytes) {
        if (isatty(STDERR_FILENO))
            m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    // Stops and joins the thread before erasing the line, so no redraw can land after the erase.
    // The callers end this object's scope before they print problems or results, which would
    // otherwise share the line.
    ~ProgressLine() {
        if (m_thread.joinable()) {
            m_thread.request_stop();
            m_thread.join();
            std::fputs("\r\033[K", stderr);
        }
    }

  private:
    void run(std::stop_token stop) {
        const auto start = std::chrono::steady_clock::now();
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(mutex);
                wake.wait_for(lock, stop, 500ms, [] { return false; });
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const std::uint64_t bytes = m_progress.bytes.load();
            const double speed = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
            std::string left = "?";
            if (speed > 0 && m_total_bytes >= bytes) {
                const auto rest =
                    static_cast<long>(static_cast<double>(m_total_bytes - bytes) / speed);
                left = std::to_string(rest / 60) + ":" + (rest % 60 < 10 ? "0" : "") +
                       std::to_string(rest % 60);
            }
            std::fprintf(stderr, "\r\033[K%llu/%llu files, %s of %s, %s/s, %s left",
                         static_cast<unsigned long long>(m_progress.files.load()),
                         static_cast<unsigned long long>(m_total_files), megabytes(bytes).c_str(),
                         megabytes(m_total_bytes).c_str(),
                         megabytes(static_cast<std::uint64_t>(speed)).c_str(), left.c_str());
            std::fflush(stderr);
        }
    }

    const pack::Progress& m_progress;
    std::uint64_t m_total_files;
    std::uint64_t m_total_bytes;
    std::jthread m_thread;
};

void report(const std::vector<pack::TreeProblem>& problems) {
    for (const pack::TreeProblem& problem : problems)
        std::fprintf(stderr, "%s: %s\n", problem.path.c_str(), problem.what.c_str());
}

// from_chars skips no spaces and takes no sign for an unsigned, and the end check refuses trailing
// text such as "6x". A number out of range, such as 65, is refused after it was stored in jobs, so
// the caller may use jobs only on true.
bool parse_jobs(std::string_view text, unsigned& jobs) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    return error == std::errc() && end == text.data() + text.size() && jobs >= 1 && jobs <= 64;
}

int make_manifest(const std::filesystem::path& root, std::string version, std::string game,
                  const std::filesystem::path& output, unsigned jobs, pack::ExcludeList excluded) {
    std::vector<pack::TreeProblem> problems;
    if (version.empty() || version.size() > kMaxVersionBytes)
        problems.push_back({"--version", "must be 1 to 63 bytes long"});
    for (pack::TreeProblem& problem : pack::add_ignore_file(root, excluded))
        problems.push_back(std::move(problem));
    pack::TreeScan scan = pack::scan_tree(root, output, excluded);
    problems.insert(problems.end(), scan.problems.begin(), scan.problems.end());
    if (!problems.empty()) {
        report(problems);
        std::fprintf(stderr, "ombrelune-pack: %zu problem(s); no manifest written\n",
                     problems.size());
        return kProblems;
    }

    std::uint64_t total_bytes = 0;
    for (const pack::TreeFile& file : scan.files)
        total_bytes += file.size;
    pack::Progress progress;
    pack::HashedTree tree;
    {
        ProgressLine line(progress, scan.files.size(), total_bytes);
        tree = pack::hash_tree(scan.files, std::move(version), std::move(game), jobs, progress);
    }
    if (!tree.problems.empty()) {
        report(tree.problems);
        std::fprintf(stderr, "ombrelune-pack: %zu problem(s); no manifest written\n",
                     tree.problems.size());
        return kProblems;
    }
    // The shell's own writer, and the shell's own reader as the last word on what was written.
    const std::string document = write_manifest(tree.manifest);
    if (!read_valid_manifest(document)) {
        std::fputs("ombrelune-pack: the manifest made does not read back as valid\n", stderr);
        return kUsage;
    }
    std::filesystem::path part = output;
    part += ".part";
    if (auto written = write_file_replacing(output, part, document); !written) {
        std::fprintf(stderr, "ombrelune-pack: %s: %s\n", output.string().c_str(),
                     written.error().message().c_str());
        return kUsage;
    }
    std::printf("%s: %zu files, %s, version %s\n", output.string().c_str(),
                tree.manifest.files().size(), megabytes(total_bytes).c_str(),
                tree.manifest.v.c_str());
    for (const std::string& line : pack::serving_lines(tree.manifest))
        std::printf("  %s\n", line.c_str());
    return 0;
}

int check_site(std::string site, const std::filesystem::path& manifest_file, unsigned jobs,
               std::optional<std::filesystem::path> ca_file) {
    while (site.size() > 8 && site.back() == '/')
        site.pop_back();
    auto text = read_file(manifest_file, kMaxManifestBytes);
    if (!text) {
        std::fprintf(stderr, "ombrelune-pack: %s: %s\n", manifest_file.string().c_str(),
                     text.error().message().c_str());
        return kUsage;
    }
    auto manifest = read_valid_manifest(*text);
    if (!manifest) {
        std::fprintf(stderr, "ombrelune-pack: %s: not a manifest the shell accepts: %s\n",
                     manifest_file.string().c_str(), manifest.error().message().c_str());
        return kUsage;
    }
    std::uint64_t total_bytes = 0;
    for (const ManifestFile& file : manifest->files())
        total_bytes += file.size;

    pack::Progress progress;
    Result<pack::DeployCheck> check;
    {
        ProgressLine line(progress, manifest->files().size(), total_bytes);
        check = pack::check_deploy(
            *manifest, {.origin = site, .extra_ca_file = std::move(ca_file), .jobs = jobs},
            progress);
    }
    if (!check)
        return usage(check.error().message());

    // Indexed by DeployFault, from Missing at 0 to NetworkFailure at 4. A new fault needs a larger
    // array and a larger bound in the loop below, or the increment writes past the end.
    std::size_t counts[5] = {};
    for (const pack::DeployProblem& problem : check->problems) {
        ++counts[static_cast<int>(problem.fault)];
        const std::string_view fault = pack::describe(problem.fault);
        std::fprintf(stderr, "%.*s: %s (%s)\n", static_cast<int>(fault.size()), fault.data(),
                     problem.path.c_str(), problem.detail.c_str());
    }
    // Counts on at most one problem per checked file: 100 checked with 3 problems leave 97 right.
    const std::uint64_t right = check->files_checked - check->problems.size();
    std::printf("%s: %llu files checked, %llu right", site.c_str(),
                static_cast<unsigned long long>(check->files_checked),
                static_cast<unsigned long long>(right));
    for (int fault = 0; fault < 5; ++fault) {
        if (counts[fault] != 0) {
            const std::string_view name = pack::describe(static_cast<pack::DeployFault>(fault));
            std::printf(", %zu %.*s", counts[fault], static_cast<int>(name.size()), name.data());
        }
    }
    std::printf(" (%s received)\n", megabytes(check->bytes_received).c_str());
    return check->problems.empty() ? 0 : kProblems;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "feed")
        return pack::feed_command(std::vector<std::string>(argv + 2, argv + argc));
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::vector<std::string_view> positional;
    std::optional<std::string> version;
    std::optional<std::string> game;
    std::optional<std::string> output;
    std::optional<std::string> check_site_origin;
    std::optional<std::filesystem::path> ca_file;
    std::optional<unsigned> jobs;
    pack::ExcludeList excluded;
    bool any_excluded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return std::string(args[++i]);
        };
        std::optional<std::string>* target = nullptr;
        std::optional<std::string> ca_text;
        std::optional<std::string> jobs_text;
        std::optional<std::string> exclude_text;
        if (arg == "--version")
            target = &version;
        else if (arg == "--game")
            target = &game;
        else if (arg == "-o" || arg == "--output")
            target = &output;
        else if (arg == "--check")
            target = &check_site_origin;
        else if (arg == "--ca-file")
            target = &ca_text;
        else if (arg == "--jobs")
            target = &jobs_text;
        else if (arg == "--exclude")
            target = &exclude_text;
        else if (arg == "--help" || arg == "-h") {
            std::fwrite(kUsageText.data(), 1, kUsageText.size(), stdout);
            return 0;
        } else if (arg.starts_with("-") && arg != "-")
            return usage("unknown option " + std::string(arg));
        else {
            positional.push_back(arg);
            continue;
        }
        *target = value();
        if (!*target)
            return usage(std::string(arg) + " needs a value");
        if (ca_text)
            ca_file = *ca_text;
        if (jobs_text) {
            unsigned parsed = 0;
            if (!parse_jobs(*jobs_text, parsed))
                return usage("--jobs takes a number from 1 to 64");
            jobs = parsed;
        }
        if (exclude_text) {
            if (auto added = excluded.add(*exclude_text); !added)
                return usage("--exclude " + added.error().message());
            any_excluded = true;
        }
    }

    if (check_site_origin) {
        if (positional.size() != 1 || version || game || output || any_excluded)
            return usage("--check takes the site and one manifest file");
        return check_site(*check_site_origin, std::filesystem::path(positional[0]),
                          jobs.value_or(6), std::move(ca_file));
    }
    if (positional.size() != 1 || !version || !game || !output || ca_file)
        return usage("a manifest needs the build folder, --version, --game and -o");
    return make_manifest(std::filesystem::path(positional[0]), std::move(*version),
                         std::move(*game), std::filesystem::path(*output),
                         jobs.value_or(std::max(1u, std::thread::hardware_concurrency())),
                         std::move(excluded));
}
