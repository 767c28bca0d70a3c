#include "tools/pack.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "crypto/sha256.h"
#include "game/download.h"
#include "game/patch_run.h"
#include "http/http_client.h"
#include "routes/local_routes.h"

namespace ombrelune::pack {

namespace fs = std::filesystem;

namespace {

// File names may hold bytes that are not UTF-8. This form is for messages only; the scan keeps the
// path as it was read.
std::string shown(std::string_view bytes) {
    return detail::utf8_lossy(bytes);
}

class TreeWalker {
  public:
    TreeWalker(const fs::path& root, const std::optional<fs::path>& skip,
               const ExcludeList& excluded)
        : m_root(root), m_excluded(excluded) {
        if (skip) {
            std::error_code error;
            const fs::path absolute = fs::weakly_canonical(*skip, error);
            if (!error)
                m_skip = absolute;
        }
    }

    TreeScan walk() {
        // The folder named may itself be reached through a link; what lies in it may not.
        std::error_code error;
        const fs::file_status status = fs::status(m_root, error);
        if (error) {
            m_scan.problems.push_back(
                {m_root.string(), "cannot be read: " + os_error_text(error.value())});
        } else if (!fs::is_directory(status)) {
            m_scan.problems.push_back({m_root.string(), "is not a folder"});
        } else {
            walk_folder(m_root, "");
        }
        std::ranges::sort(m_scan.files, {}, &TreeFile::path);
        std::ranges::sort(m_scan.problems, {}, &TreeProblem::path);
        if (m_scan.files.size() > kMaxManifestFiles) {
            m_scan.problems.insert(m_scan.problems.begin(),
                                   {m_root.string(), std::to_string(m_scan.files.size()) +
                                                         " files, more than a manifest may hold (" +
                                                         std::to_string(kMaxManifestFiles) + ")"});
        }
        return std::move(m_scan);
    }

  private:
    void problem(const std::string& path, std::string what) {
        m_scan.problems.push_back({shown(path), std::move(what)});
    }

    void walk_folder(const fs::path& folder, const std::string& prefix) {
        std::error_code error;
        fs::directory_iterator entries(folder, error);
        if (error) {
            problem(prefix.empty() ? "." : prefix.substr(0, prefix.size() - 1),
                    "folder cannot be listed: " + os_error_text(error.value()));
            return;
        }
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            const fs::directory_entry& entry = *entries;
            const std::string path = prefix + entry.path().filename().string();
            if (m_excluded.excludes(path) || path == kIgnoreFileName)
                continue;
            std::error_code status_error;
            const fs::file_status status = entry.symlink_status(status_error);
            if (status_error) {
                problem(path, "cannot be examined: " + os_error_text(status_error.value()));
            } else if (fs::is_symlink(status)) {
                problem(path, "is a symbolic link (copy the file itself into the folder)");
            } else if (fs::is_directory(status)) {
                if (!is_skipped(entry.path()))
                    walk_folder(entry.path(), path + "/");
            } else if (!fs::is_regular_file(status)) {
                problem(path, "is not a regular file (a device, pipe or socket)");
            } else if (!is_skipped(entry.path())) {
                add_file(entry, path);
            }
        }
        if (error)
            problem(prefix, "folder cannot be listed to its end: " + os_error_text(error.value()));
    }

    void add_file(const fs::directory_entry& entry, const std::string& path) {
        if (std::optional<std::string> fault = path_fault(path)) {
            problem(path, std::move(*fault));
            return;
        }
        std::error_code error;
        const std::uintmax_t size = entry.file_size(error);
        if (error) {
            problem(path, "cannot be examined: " + os_error_text(error.value()));
            return;
        }
        if (size >= kFileSizeLimit) {
            problem(path, std::to_string(size) + " bytes, files must be smaller than " +
                              std::to_string(kFileSizeLimit) + " bytes");
            return;
        }
        m_scan.files.push_back({path, entry.path(), size});
    }

    bool is_skipped(const fs::path& path) const {
        // By name first: resolving every path of a large tree would cost a walk of its own.
        if (!m_skip || path.filename() != m_skip->filename())
            return false;
        std::error_code error;
        // The error is read after the call has set it, as && works from left to right. A path that
        // cannot be resolved counts as not skipped.
        return fs::weakly_canonical(path, error) == *m_skip && !error;
    }

    fs::path m_root;
    const ExcludeList& m_excluded;
    // Fully resolved, so it can be compared with resolved entries; empty when there is nothing to
    // skip.
    std::optional<fs::path> m_skip;
    TreeScan m_scan;
};

// What hash_file returns holds either a hash or a problem, never both.
struct FileHash {
    std::string hash;  // empty when the file failed
    std::optional<TreeProblem> problem;
};

FileHash hash_file(const TreeFile& file, std::span<std::byte> buffer, Progress& progress) {
    auto input = InputFile::open(file.location);
    if (!input)
        return {{}, TreeProblem{shown(file.path), "cannot be read: " + input.error().message()}};
    Sha256 sha;
    std::uint64_t total = 0;
    for (;;) {
        auto count = input->read(buffer);
        if (!count)
            return {{},
                    TreeProblem{shown(file.path), "cannot be read: " + count.error().message()}};
        if (*count == 0)
            break;
        sha.update(buffer.first(*count));
        total += *count;
        progress.bytes += *count;
    }
    progress.files += 1;
    if (total != file.size) {
        return {
            {},
            TreeProblem{shown(file.path), "changed while being read (" + std::to_string(file.size) +
                                              " bytes, then " + std::to_string(total) + ")"}};
    }
    return {to_hex(sha.finish()), std::nullopt};
}

}  // namespace

TreeScan scan_tree(const fs::path& root, const std::optional<fs::path>& skip,
                   const ExcludeList& excluded) {
    return TreeWalker(root, skip, excluded).walk();
}

std::optional<std::string> path_fault(std::string_view path) {
    const std::optional<PathRule> rule = broken_path_rule(path);
    if (!rule)
        return std::nullopt;
    const std::string sentence = "path " + std::string(describe(*rule));
    if (*rule == PathRule::Length)
        return sentence + " (it has " + std::to_string(path.size()) + ")";
    if (*rule == PathRule::LeadingSlash)
        return sentence;
    const std::size_t at = path_rule_offset(path, *rule);
    std::string character;
    if (*rule == PathRule::DotDot) {
        character = "\"..\"";
    } else {
        // The whole character when it is one that can be shown; its byte's value otherwise.
        const Utf8Sequence sequence = utf8_sequence(path, at);
        const auto lead = static_cast<unsigned char>(path[at]);
        if (sequence.well_formed && lead >= 0x20 && lead != 0x7F) {
            character = "\"" + std::string(path.substr(at, sequence.length)) + "\"";
        } else {
            constexpr char kDigits[] = "0123456789ABCDEF";
            character = std::string("0x") + kDigits[lead >> 4] + kDigits[lead & 15];
        }
    }
    return character + " (byte " + std::to_string(at + 1) + ") is not allowed: " + sentence;
}

ServingSummary summarize_serving(const Manifest& manifest) {
    ServingSummary summary;
    for (const ManifestFile& file : manifest.files()) {
        std::string path(file.path);
        // A listed path is the served path without its leading "/", and never needs decoding.
        switch (path_serving("/" + path)) {
            case PathServing::Always:
                summary.always.push_back(std::move(path));
                break;
            case PathServing::WithVersion:
                summary.with_version.push_back(std::move(path));
                break;
            case PathServing::Never:
                summary.never.push_back(std::move(path));
                break;
        }
    }
    return summary;
}

HashedTree hash_tree(const std::vector<TreeFile>& files, std::string v, std::string game,
                     unsigned jobs, Progress& progress) {
    // Largest files first, so that no thread is left with one big file at the end while the
    // others idle; each thread takes the next file from a shared counter.
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::ranges::stable_sort(order, std::greater<>(), [&](std::size_t i) { return files[i].size; });

    std::vector<FileHash> results(files.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        constexpr std::size_t kBufferBytes = 256 * 1024;
        auto buffer = std::make_unique_for_overwrite<std::byte[]>(kBufferBytes);
        for (std::size_t taken; (taken = next.fetch_add(1)) < order.size();) {
            const std::size_t index = order[taken];
            results[index] = hash_file(files[index], {buffer.get(), kBufferBytes}, progress);
        }
    };
    {
        std::vector<std::jthread> threads;
        const unsigned count = std::max(1u, std::min<unsigned>(jobs, files.size()));
        for (unsigned i = 1; i < count; ++i)
            threads.emplace_back(work);
        work();
    }

    HashedTree tree{Manifest(std::move(v), std::move(game)), {}};
    tree.manifest.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (results[i].problem)
            tree.problems.push_back(std::move(*results[i].problem));
        else
            tree.manifest.add_file(files[i].path, files[i].size, results[i].hash);
    }
    return tree;
}

namespace {

// Up to three of `paths`, as " (a, b, c and 5 more)".
std::string some_of(const std::vector<std::string>& paths) {
    constexpr std::size_t kShown = 3;
    std::string text = " (";
    for (std::size_t i = 0; i < paths.size() && i < kShown; ++i)
        text += (i == 0 ? "" : ", ") + paths[i];
    if (paths.size() > kShown)
        text += " and " + std::to_string(paths.size() - kShown) + " more";
    return text + ")";
}

std::string files(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

}  // namespace

std::vector<std::string> serving_lines(const Manifest& manifest) {
    const ServingSummary summary = summarize_serving(manifest);
    std::vector<std::string> lines{"from disk whatever the query: " + files(summary.always.size())};
    if (!summary.with_version.empty()) {
        const std::string when = manifest.game.empty() ? "never from disk, since --game is empty"
                                                       : "from disk only with ?v=" + manifest.game;
        lines.push_back(when + ": " + files(summary.with_version.size()) +
                        some_of(summary.with_version));
    }
    if (!summary.never.empty()) {
        lines.push_back("never from disk, always from the site: " + files(summary.never.size()) +
                        some_of(summary.never));
    }
    return lines;
}

std::vector<TreeProblem> add_ignore_file(const fs::path& root, ExcludeList& excluded) {
    const fs::path file = root / kIgnoreFileName;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error)))
        return {};
    const std::string name(kIgnoreFileName);
    auto text = read_file(file, 1 << 20);
    if (!text)
        return {{name, "cannot be read: " + text.error().message()}};
    std::vector<TreeProblem> problems;
    for (std::string& fault : excluded.add_ignore_file(*text))
        problems.push_back({name, std::move(fault)});
    return problems;
}

std::string_view describe(DeployFault fault) {
    switch (fault) {
        case DeployFault::Missing:
            return "missing";
        case DeployFault::WrongStatus:
            return "wrong status";
        case DeployFault::WrongSize:
            return "wrong size";
        case DeployFault::WrongHash:
            return "wrong hash";
        case DeployFault::NetworkFailure:
            return "network failure";
    }
    return "fault";
}

namespace {

std::optional<DeployProblem> check_file(HttpClient& client, const std::string& origin,
                                        const ManifestFile& file, Progress& progress) {
    const DownloadItem item{file.path, file.size, file.hash};

    Sha256 sha;
    std::uint64_t received = 0;
    HttpRequest request;
    request.url = download_url(origin, item);
    // A body longer than the manifest says is wrong whatever follows: stop reading there
    // rather than take in an arbitrarily large answer.
    request.on_body = [&](std::string_view chunk) {
        received += chunk.size();
        progress.bytes += chunk.size();
        if (received > file.size)
            return false;
        sha.update(chunk);
        return true;
    };
    auto response = client.get(request);
    progress.files += 1;
    const std::string path(file.path);
    if (!response) {
        const HttpError& error = response.error();
        if (error.kind == HttpErrorKind::Status) {
            std::string status = std::to_string(error.status);
            if (!error.reason.empty())
                status += " " + error.reason;
            if (error.status == 404)
                return DeployProblem{path, DeployFault::Missing, status};
            return DeployProblem{path, DeployFault::WrongStatus, status};
        }
        return DeployProblem{path, DeployFault::NetworkFailure, error.message};
    }
    if (response->stopped) {
        std::string announced;
        if (auto length = response->head.header("Content-Length"))
            announced = ", " + std::string(*length) + " announced";
        return DeployProblem{path, DeployFault::WrongSize,
                             "more than " + std::to_string(file.size) + " bytes" + announced +
                                 ", expected " + std::to_string(file.size)};
    }
    if (received != file.size) {
        return DeployProblem{
            path, DeployFault::WrongSize,
            std::to_string(received) + " bytes, expected " + std::to_string(file.size)};
    }
    const std::string hash = to_hex(sha.finish());
    if (hash != file.hash)
        return DeployProblem{path, DeployFault::WrongHash,
                             "SHA-256 " + hash + ", expected " + std::string(file.hash)};
    return std::nullopt;
}

}  // namespace

// Fails as a whole only for an unusable origin. What is wrong with single files is returned in the
// check's `problems`.
Result<DeployCheck> check_deploy(const Manifest& manifest, const CheckOptions& options,
                                 Progress& progress) {
    if (!options.origin.starts_with("https://") || options.origin.size() <= 8 ||
        options.origin.find('/', 8) != std::string::npos)
        return fail("the site must be an https origin such as https://example.com, not " +
                    options.origin);
    // The patcher's own client settings: its user agent, and only the system's authorities
    // (plus, for test sites, the CA file given).
    HttpClient client(HttpClientOptions{.user_agent = std::string(kPatchUserAgent),
                                        .extra_ca_file = options.extra_ca_file});
    const auto files = manifest.files();
    std::vector<std::optional<DeployProblem>> results(files.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();)
            results[i] = check_file(client, options.origin, files[i], progress);
    };
    {
        std::vector<std::jthread> threads;
        // An empty manifest runs on the calling thread alone and ends with 0 files checked and no
        // problems.
        const unsigned count = std::max(1u, std::min<unsigned>(options.jobs, files.size()));
        for (unsigned i = 1; i < count; ++i)
            threads.emplace_back(work);
        work();
    }
    DeployCheck check;
    check.files_checked = files.size();
    // Taken from the caller's counter, so a Progress reused from an earlier run would add that
    // run's bytes.
    check.bytes_received = progress.bytes.load();
    // Goes through the slots by index, so the problems follow the manifest's order.
    for (auto& result : results) {
        if (result)
            check.problems.push_back(std::move(*result));
    }
    return check;
}

}  // namespace ombrelune::pack
