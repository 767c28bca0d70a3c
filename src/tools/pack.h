#pragma once

// ombrelune-pack: the game team's tool for publishing the manifest the shell reads. It builds
// a manifest from a folder with the shell's own manifest rules and writer, and checks a
// deployed site by asking for every file exactly as the shell's patcher does.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "game/manifest.h"
#include "tools/pack_exclude.h"

namespace ombrelune::pack {

// A file found under the build folder: its manifest path and where it is on disk.
struct TreeFile {
    std::string path;  // relative, "/"-separated
    std::filesystem::path location;
    std::uint64_t size = 0;
};

// Something in the build folder that keeps it from being published: which path (as text, bytes
// that are not UTF-8 shown as U+FFFD) and what is wrong with it.
struct TreeProblem {
    std::string path;
    std::string what;

    friend bool operator==(const TreeProblem&, const TreeProblem&) = default;
};

struct TreeScan {
    std::vector<TreeFile> files;  // sorted by path
    std::vector<TreeProblem> problems;
};

// Walks `root` without following symbolic links. Every regular file becomes a TreeFile; each
// path that breaks a manifest rule, each file of 256 MiB or more, each symbolic link, special
// file or folder that cannot be listed becomes a problem, and so do more files than a manifest
// may hold. Left out, and so never a problem: what `excluded` names, the ignore file at the top,
// and `skip` (when it lies under `root`), the manifest being written there. Any thread.
TreeScan scan_tree(const std::filesystem::path& root,
                   const std::optional<std::filesystem::path>& skip = std::nullopt,
                   const ExcludeList& excluded = {});

// Why `path` cannot be listed, naming the offending character and its place, e.g.
// "\"@\" (byte 9) is not allowed: path may hold only ...", or nothing when it may be.
std::optional<std::string> path_fault(std::string_view path);

// How the shell will serve the files of a manifest, by its own routing rule: listed paths, in
// manifest order.
struct ServingSummary {
    std::vector<std::string> always;        // from disk whatever the query
    std::vector<std::string> with_version;  // from disk only with ?v=<game value>
    std::vector<std::string> never;         // always from the site
};
ServingSummary summarize_serving(const Manifest& manifest);

// The summary as the tool prints it after writing, a line for each kind of file there is (the
// first always), with up to three paths of the kinds that need care, e.g.
// "from disk only with ?v=G: 5 files (src/a.js, src/b.js, ui/c.css and 2 more)".
std::vector<std::string> serving_lines(const Manifest& manifest);

// Adds the patterns of the ignore file at the top of `root` (kIgnoreFileName), when there is
// one. A file that cannot be read, and each line that is no pattern, is a problem.
std::vector<TreeProblem> add_ignore_file(const std::filesystem::path& root, ExcludeList& excluded);

// How far a long job has come, for the progress line.
struct Progress {
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> bytes{0};
};

struct HashedTree {
    Manifest manifest;
    std::vector<TreeProblem> problems;  // files that could not be read, or changed size
};

// Hashes every file of `files` on `jobs` threads (at least one) and builds the manifest with
// version `v` and game text `game`, files in the order given. Files that cannot be read, or
// whose size changed since the scan, are problems and left out. Counts into `progress` as it
// goes. Blocks; any thread.
HashedTree hash_tree(const std::vector<TreeFile>& files, std::string v, std::string game,
                     unsigned jobs, Progress& progress);

// What is wrong with one deployed file.
enum class DeployFault { Missing, WrongStatus, WrongSize, WrongHash, NetworkFailure };

struct DeployProblem {
    std::string path;
    DeployFault fault = DeployFault::Missing;
    std::string detail;  // the status, the sizes, the network's text
};

struct DeployCheck {
    std::uint64_t files_checked = 0;
    std::uint64_t bytes_received = 0;
    std::vector<DeployProblem> problems;  // in manifest order
};

struct CheckOptions {
    std::string origin;  // "https://host[:port]", no trailing slash
    std::optional<std::filesystem::path> extra_ca_file;
    unsigned jobs = 6;
};

// Asks the site for every file of `manifest` at the address the patcher uses, with its user
// agent and TLS rules, on `jobs` connections at once, and compares status, size and SHA-256.
// Fails only when the origin is not an https origin. Blocks; any thread.
Result<DeployCheck> check_deploy(const Manifest& manifest, const CheckOptions& options,
                                 Progress& progress);

std::string_view describe(DeployFault fault);

}  // namespace ombrelune::pack
