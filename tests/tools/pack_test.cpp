#include "tools/pack.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "crypto/sha256.h"
#include "fixtures/https_server.h"
#include "fixtures/temp_dir.h"
#include "game/install_record.h"
#include "game/manifest.h"
#include "game/patch_run.h"
#include "game/patch_store.h"

namespace ombrelune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string hash_of(std::string_view bytes) {
    return to_hex(sha256(bytes));
}

// Gives the same bytes for the same size and seed, without a random source. Each byte is the low
// eight bits of the shifted sum: at i = 0, seed 1 gives 7919 >> 3 = 989, kept as 0xDD, and seed 2
// gives 15838 >> 3 = 1979, kept as 0xBB.
std::string content(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7919) >> 3);
    return bytes;
}

// The files of a small game build: nested folders, an empty file, one larger than the hashing
// buffer, and two files with the same content.
const std::map<std::string, std::string>& game_build() {
    static const std::map<std::string, std::string> files = {
        {"index.html", "<!doctype html>"},
        {"img/a.png", content(3000, 1)},
        {"img/copy-of-a.png", content(3000, 1)},
        {"data/level_1/map.bin", content(700 * 1024, 2)},
        {"data/empty.txt", ""},
        {".well-known/x", "x"},
        {"src/main.js", "main();"},
        {"ui/menu.css", ".menu{}"},
        {"app/boot.js", "boot();"},
    };
    return files;
}

void write_tree(const fixtures::TempDir& dir, const fs::path& below,
                const std::map<std::string, std::string>& files) {
    for (const auto& [path, bytes] : files)
        dir.write(below / path, bytes);
}

struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs ombrelune-pack with `arguments`, standard output and error to files (not a terminal).
CommandResult run_pack(const fixtures::TempDir& dir, const std::string& arguments) {
    // The text goes to the shell as it is, so a caller must quote what the shell would split or
    // interpret. Each run overwrites out.txt and err.txt in dir.
    const std::string command = std::string(OMBRELUNE_PACK_PATH) + " " + arguments + " >" +
                                (dir / "out.txt").string() + " 2>" + (dir / "err.txt").string();
    const int status = std::system(command.c_str());
    CommandResult result;
    // system returns a wait status, not the exit code; -1 stands for a shell that did not start or
    // did not exit normally.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = dir.read("out.txt");
    result.err = dir.read("err.txt");
    return result;
}

// Splits without keeping the line ends. A last line without one still counts, a blank line gives
// an empty entry, and an empty text gives no entries, so an error text of one line with its line
// end has size 1.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The made manifest is the shell's: the patcher installs a site built from the folder with it,
// and the install record is exactly the manifest written.
TEST(PackManifest, MakesAManifestThePatcherInstallsFrom) {
    fixtures::TempDir dir;
    write_tree(dir, "build", game_build());
    dir.write("build/app/manifest.json", "an old manifest");
    // The manifest written into the folder itself, as a site that serves the build folder
    // would have it, is not listed in itself.
    const CommandResult made =
        run_pack(dir, (dir / "build").string() + " --version 2024.11 --game 'jogo \"um\"' -o " +
                          (dir / "build/app/manifest.json").string());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.err, "");
    // Then how the shell will serve them, by its own routing rule.
    EXPECT_EQ(lines(made.out),
              (std::vector<std::string>{
                  (dir / "build/app/manifest.json").string() + ": 9 files, 0.7 MB, version 2024.11",
                  "  from disk whatever the query: 6 files",
                  "  from disk only with ?v=jogo \"um\": 2 files (src/main.js, ui/menu.css)",
                  "  never from disk, always from the site: 1 file (index.html)",
              }));

    const std::string document = dir.read("build/app/manifest.json");
    auto manifest = read_valid_manifest(document);
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(write_manifest(*manifest), document) << "the shell's compact form";
    EXPECT_EQ(manifest->v, "2024.11");
    EXPECT_EQ(manifest->game, "jogo \"um\"");
    std::map<std::string, std::pair<std::uint64_t, std::string>> listed;
    for (const ManifestFile& file : manifest->files())
        listed[std::string(file.path)] = {file.size, std::string(file.hash)};
    ASSERT_EQ(listed.size(), game_build().size());
    for (const auto& [path, bytes] : game_build()) {
        SCOPED_TRACE(path);
        EXPECT_EQ(listed[path], std::make_pair(std::uint64_t{bytes.size()}, hash_of(bytes)));
    }

    fixtures::HttpsServer server;
    server.reply("/app/manifest.json", {.body = document});
    for (const auto& [path, bytes] : game_build())
        server.reply("/" + path, {.body = bytes});
    PatchStore store(dir / "game");
    create_files_dir(store.game_dir());
    PatchSite site;
    site.origin = server.origin();
    site.extra_ca_file = server.ca_file();
    auto outcome = run_patch(store, site, false, [](const PatchStatus&) {});
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(dir.read("game/installed.json"), document);
}

// 310 bytes in folders of names the file system allows.
std::string long_path() {
    // Each round adds 60 + 1 = 61 bytes, so the folders take 305 and the whole path 310, over the
    // limit of 299. Each single name stays well under the 255 bytes Linux file systems commonly
    // allow.
    std::string path;
    for (int i = 0; i < 5; ++i)
        path += std::string(60, 'd') + "/";
    return path + "f.bin";
}

// Every path that breaks a rule and every entry that is not a plain file is reported, each
// with its rule, not only the first; nothing is written then.
TEST(PackManifest, RefusesABadTreeNamingEveryFault) {
    const std::string kCharacters = "path may hold only ASCII letters, digits and \"/._-\"";
    fixtures::TempDir dir;
    write_tree(dir, "build", game_build());
    write_tree(dir, "build",
               {{"a b.png", "1"},
                {"x..y/z.png", "2"},
                {"c:d.png", "3"},
                {"back\\slash", "4"},
                {"\xC3\xA9t\xC3\xA9.png", "5"},
                {"bad\xFFname", "6"},
                {"img/hero@2x.png", "7"},
                {"img/tab\tname.png", "8"},
                {long_path(), "9"}});
    fs::create_symlink("index.html", dir / "build/link.html");
    fs::create_symlink("/etc", dir / "build/img/outside");
    ASSERT_EQ(mkfifo((dir / "build/data/pipe").c_str(), 0600), 0);
    fs::resize_file(dir.write("build/huge.bin", ""), kFileSizeLimit);  // sparse

    const std::string expected[] = {
        "a b.png: \" \" (byte 2) is not allowed: " + kCharacters,
        "back\\slash: \"\\\" (byte 5) is not allowed: path must contain neither \"\\\" nor \":\"",
        "bad\xEF\xBF\xBDname: 0xFF (byte 4) is not allowed: " + kCharacters,
        "c:d.png: \":\" (byte 2) is not allowed: path must contain neither \"\\\" nor \":\"",
        "data/pipe: is not a regular file (a device, pipe or socket)",
        long_path() + ": path must be 1 to 299 bytes long (it has 310)",
        "huge.bin: 268435456 bytes, files must be smaller than 268435456 bytes",
        "img/hero@2x.png: \"@\" (byte 9) is not allowed: " + kCharacters,
        "img/outside: is a symbolic link (copy the file itself into the folder)",
        "img/tab\tname.png: 0x09 (byte 8) is not allowed: " + kCharacters,
        "link.html: is a symbolic link (copy the file itself into the folder)",
        "x..y/z.png: \"..\" (byte 2) is not allowed: path must not contain \"..\"",
        "\xC3\xA9t\xC3\xA9.png: \"\xC3\xA9\" (byte 1) is not allowed: " + kCharacters,
    };

    const CommandResult made =
        run_pack(dir, (dir / "build").string() + " --version '' --game g -o " +
                          (dir / "manifest.json").string());
    EXPECT_EQ(made.exit_code, 1);
    EXPECT_EQ(made.out, "");
    std::vector<std::string> want = {"--version: must be 1 to 63 bytes long"};
    want.insert(want.end(), std::begin(expected), std::end(expected));
    want.push_back("ombrelune-pack: 14 problem(s); no manifest written");
    EXPECT_EQ(lines(made.err), want);
    EXPECT_FALSE(dir.exists("manifest.json"));
}

// What --exclude and the ignore file name is left out: a name pattern at any depth, a path
// pattern from the top, and everything in a left-out folder, even what would be a problem there.
TEST(PackManifest, LeavesOutWhatTheTeamExcludes) {
    fixtures::TempDir dir;
    write_tree(dir, "build",
               {{"index.html", "x"},
                {"img/a.png", "x"},
                {"img/a.png.map", "x"},
                {"img/.DS_Store", "x"},
                {"src/main.js", "x"},
                {"src/main.ts", "x"},
                {"src/lib/util.ts", "x"},
                {"lib/keep.ts", "x"},
                {".env", "x"},
                {".git/HEAD", "x"},
                {"data/levels.json", "x"},
                {"data/live/scores.json", "x"},
                {"node_modules/pkg/Bad Name.js", "x"}});
    fs::create_symlink("/etc", dir / "build/node_modules/outside");
    dir.write("build/.ombreluneignore",
              "# tools and secrets\nnode_modules/\n\n*.map   \r\n.git\n.env\n");
    const std::string build = (dir / "build").string();
    const std::string output = (dir / "manifest.json").string();

    const CommandResult made =
        run_pack(dir, build + " --version 1 --game g -o " + output +
                          " --exclude 'src/**.ts' --exclude /data/live/ --exclude .DS_Store");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto manifest = read_valid_manifest(dir.read("manifest.json"));
    ASSERT_TRUE(manifest);
    std::vector<std::string> listed;
    for (const ManifestFile& file : manifest->files())
        listed.emplace_back(file.path);
    std::ranges::sort(listed);
    EXPECT_EQ(listed, (std::vector<std::string>{"data/levels.json", "img/a.png", "index.html",
                                                "lib/keep.ts", "src/main.js"}));

    // A pattern that cannot mean what was meant stops the tool, naming where it is.
    dir.write("build/.ombreluneignore", "*.map\n[abc\n");
    const CommandResult bad_file = run_pack(dir, build + " --version 1 --game g -o " + output);
    EXPECT_EQ(bad_file.exit_code, 1);
    EXPECT_TRUE(bad_file.err.starts_with(
        ".ombreluneignore: line 2: \"[abc\": a \"[\" is not closed with \"]\"\n"))
        << bad_file.err;
    for (const char* pattern : {"''", "/", "'[x'"}) {
        SCOPED_TRACE(pattern);
        const CommandResult bad_option =
            run_pack(dir, build + " --version 1 --game g -o " + output + " --exclude " + pattern);
        EXPECT_EQ(bad_option.exit_code, 2);
        EXPECT_TRUE(bad_option.err.starts_with("ombrelune-pack: --exclude ")) << bad_option.err;
    }
}

// The summary's kinds by the shell's routing rule, a few paths named, and the query that can
// never match when the game value is empty.
TEST(PackManifest, SummarySaysHowEachKindIsServed) {
    const std::string hash = hash_of("");
    Manifest manifest("1", "g",
                      {{"src/a.js", 0, hash},
                       {"src/b.png", 0, hash},
                       {"ui/c.css", 0, hash},
                       {"d.js", 0, hash},
                       {"app/e.js", 0, hash},
                       {"assets/f.css", 0, hash},
                       {"g.mjs", 0, hash},
                       {"version.json", 0, hash},
                       {"neondb/h.json", 0, hash}});
    EXPECT_EQ(pack::serving_lines(manifest),
              (std::vector<std::string>{
                  "from disk whatever the query: 3 files",
                  "from disk only with ?v=g: 4 files (src/a.js, src/b.png, ui/c.css and 1 more)",
                  "never from disk, always from the site: 2 files (version.json, neondb/h.json)",
              }));
    manifest.game.clear();
    EXPECT_EQ(pack::serving_lines(manifest)[1],
              "never from disk, since --game is empty: 4 files (src/a.js, src/b.png, ui/c.css "
              "and 1 more)");
}

TEST(PackExclude, GlobsMatchAsAShellDoes) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    static constexpr Case kCases[] = {
        {"*.map", "a.js.map", true},
        {"*.map", "a.map.js", false},
        {"*", "", true},
        {"src/*.ts", "src/a.ts", true},
        {"src/*.ts", "src/lib/a.ts", false},  // one star stops at "/"
        {"src/**.ts", "src/lib/a.ts", true},
        {"**/a.ts", "src/lib/a.ts", true},
        {"**/a.ts", "a.ts", false},
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"a?c", "ac", false},
        {"[ab]x", "bx", true},
        {"[ab]x", "cx", false},
        {"[!ab]x", "cx", true},
        {"[^ab]x", "ax", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[]]x", "]x", true},
        {"x[/]y", "x/y", false},  // no class takes "/"
        {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"a.b", "aXb", false},  // "." is literal
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        EXPECT_EQ(pack::glob_matches(c.pattern, c.text), c.matches);
    }
}

// Folders and files this process may not read: root passes over permission bits, so the
// thread drops the two capabilities that let it (new threads inherit that) and takes them back.
TEST(PackManifest, ReportsWhatCannotBeRead) {
    fixtures::TempDir dir;
    write_tree(dir, "build", {{"ok.txt", "fine"}, {"secret.txt", "no"}, {"closed/x.txt", "no"}});
    fs::permissions(dir / "build/secret.txt", fs::perms::none);
    fs::permissions(dir / "build/closed", fs::perms::none);

    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, caps), 0);
    __user_cap_data_struct saved[_LINUX_CAPABILITY_U32S_3];
    std::copy(std::begin(caps), std::end(caps), saved);
    // Both capabilities have numbers below 32, so their bits are in the first block. Just the
    // effective set is cleared: the permitted set keeps them, which is what allows the later
    // capset to restore them.
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);

    pack::TreeScan scan = pack::scan_tree(dir / "build");
    pack::Progress progress;
    pack::HashedTree tree = pack::hash_tree(scan.files, "1", "", 2, progress);

    // Restored before the assertions on the results, since a failed ASSERT leaves the test at once
    // and would keep the thread without its capabilities.
    syscall(SYS_capset, &header, saved);
    // Without this, a user other than root could not empty the folder to remove it. secret.txt
    // needs no such step, as deleting a file depends on its folder's permissions.
    fs::permissions(dir / "build/closed", fs::perms::owner_all);

    // The closed folder is one fault of the scan, with no mention of the file in it. secret.txt
    // passes the scan, because listing a folder does not read its files, and fails in hashing.
    ASSERT_EQ(scan.problems.size(), 1u);
    EXPECT_EQ(scan.problems[0].path, "closed");
    EXPECT_TRUE(scan.problems[0].what.starts_with("folder cannot be listed: "))
        << scan.problems[0].what;
    ASSERT_EQ(tree.problems.size(), 1u);
    EXPECT_EQ(tree.problems[0].path, "secret.txt");
    EXPECT_TRUE(tree.problems[0].what.starts_with("cannot be read: ")) << tree.problems[0].what;
    ASSERT_EQ(tree.manifest.files().size(), 1u);
    EXPECT_EQ(tree.manifest.files()[0].path, "ok.txt");
}

// A deployed site asked for every file as the shell asks: each fault with its file, and totals
// and an exit code a deploy script can use.
TEST(PackCheck, ReportsEveryBadFileAsTheShellWouldSeeIt) {
    fixtures::TempDir dir;
    const std::string right = content(5000, 3);
    const std::string other = content(5000, 4);
    // long.bin is listed as the first 100 bytes of what is served, with their true hash, so its
    // fault is the size. missing.bin gets no reply below and so a 404.
    Manifest manifest("7", "g",
                      {{"right.bin", right.size(), hash_of(right)},
                       {"missing.bin", 10, hash_of("0123456789")},
                       {"forbidden.bin", 10, hash_of("0123456789")},
                       {"short.bin", right.size(), hash_of(right)},
                       {"long.bin", 100, hash_of(right.substr(0, 100))},
                       {"changed.bin", right.size(), hash_of(right)}});
    dir.write("manifest.json", write_manifest(manifest));

    fixtures::HttpsServer server;
    server.reply("/right.bin", {.body = right});
    server.reply("/forbidden.bin", {.status = 403});
    server.reply("/short.bin", {.body = right.substr(0, 4000)});
    server.reply("/long.bin", {.body = right});
    server.reply("/changed.bin", {.body = other});

    // The slash after the origin is accepted. With three jobs the requests may end in another
    // order, but the faults must come out in the manifest's order.
    const CommandResult checked =
        run_pack(dir, "--check " + server.origin() + "/ " + (dir / "manifest.json").string() +
                          " --jobs 3 --ca-file " + server.ca_file().string());
    EXPECT_EQ(checked.exit_code, 1);
    EXPECT_EQ(lines(checked.err),
              (std::vector<std::string>{
                  "missing: missing.bin (404 Not Found)",
                  "wrong status: forbidden.bin (403 Forbidden)",
                  "wrong size: short.bin (4000 bytes, expected 5000)",
                  "wrong size: long.bin (more than 100 bytes, 5000 announced, expected 100)",
                  "wrong hash: changed.bin (SHA-256 " + hash_of(other) + ", expected " +
                      hash_of(right) + ")",
              }));
    EXPECT_TRUE(checked.out.starts_with(server.origin() +
                                        ": 6 files checked, 1 right, 1 missing, 1 wrong status, "
                                        "2 wrong size, 1 wrong hash"))
        << checked.out;

    // The shell's address form and user agent, one request per file.
    const auto requests = server.requests();
    // One request for each of the six entries: a failed file is not asked for again.
    EXPECT_EQ(requests.size(), 6u);
    for (const auto& request : server.requests_for("/right.bin")) {
        EXPECT_EQ(request.target, "/right.bin?h=" + hash_of(right).substr(0, 16));
        EXPECT_EQ(request.header("User-Agent"), std::string(kPatchUserAgent));
    }

    // A right deploy passes; a site whose certificate is not trusted fails every file.
    Manifest good("7", "g", {{"right.bin", right.size(), hash_of(right)}});
    dir.write("good.json", write_manifest(good));
    const CommandResult passed =
        run_pack(dir, "--check " + server.origin() + " " + (dir / "good.json").string() +
                          " --ca-file " + server.ca_file().string());
    EXPECT_EQ(passed.exit_code, 0) << passed.err;
    EXPECT_EQ(passed.err, "");
    // The same deploy without --ca-file: an untrusted certificate gives exit code 1, as a fault
    // met while checking, not 2 as for bad arguments.
    const CommandResult untrusted =
        run_pack(dir, "--check " + server.origin() + " " + (dir / "good.json").string());
    EXPECT_EQ(untrusted.exit_code, 1);
    EXPECT_TRUE(untrusted.err.starts_with("network failure: right.bin (")) << untrusted.err;
}

TEST(PackCheck, RefusesWhatIsNotAnHttpsSiteOrAManifest) {
    fixtures::TempDir dir;
    dir.write("good.json", write_manifest(Manifest("1", "", {})));
    dir.write("bad.json", R"({"v":"","game":"","files":{}})");
    struct Case {
        const char* name;
        std::string arguments;
    };
    const Case kCases[] = {
        {"plain http", "--check http://127.0.0.1 " + (dir / "good.json").string()},
        {"a path after the origin", "--check https://127.0.0.1/x " + (dir / "good.json").string()},
        {"an invalid manifest", "--check https://127.0.0.1 " + (dir / "bad.json").string()},
        {"no manifest file", "--check https://127.0.0.1 " + (dir / "none.json").string()},
        {"a bad job count",
         "--check https://127.0.0.1 " + (dir / "good.json").string() + " --jobs 0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const CommandResult result = run_pack(dir, c.arguments);
        EXPECT_EQ(result.exit_code, 2) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace ombrelune
