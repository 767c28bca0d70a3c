#include "lib/local_file_server.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <fstream>
#include <map>

#include "base/fs.h"
#include "crypto/sha256.h"
#include "fixtures/temp_dir.h"
#include "routes/local_routes.h"
#include "shell_harness.h"

namespace ombrelune {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kOrigin = "https://ombrelune.com.br";

// The whole body of `response`; a stream is read to its end in pieces of an odd size.
std::optional<std::string> read_body(platform::WebResponse& response) {
    if (const auto* bytes = std::get_if<std::string>(&response.body))
        return *bytes;
    auto& stream = *std::get<std::shared_ptr<platform::BodyStream>>(response.body);
    std::string body;
    std::byte piece[7001];
    for (;;) {
        const auto got = stream.read(piece);
        if (!got)
            return std::nullopt;
        if (*got == 0)
            return body;
        body.append(reinterpret_cast<const char*>(piece), *got);
    }
}

// A game directory with an installed tree: every file stored under its hash in "f" and listed
// in the store's `served` map, as a successful patch run leaves them.
class InstalledTree {
  public:
    InstalledTree() : m_store(std::make_shared<PatchStore>(m_dir / "game")) {
        stdfs::create_directories(m_store->files_dir());
    }

    PatchStore& store() { return *m_store; }

    // Stores `files` (manifest path -> content) and publishes them with `game_value`.
    void install(const std::map<std::string, std::string>& files, std::string game_value = "abc") {
        Manifest manifest;
        for (const auto& [path, content] : files) {
            const std::string hash = to_hex(sha256(content));
            std::ofstream(stored_path(hash), std::ios::binary) << content;
            manifest.add_file(path, content.size(), hash);
        }
        m_store->set_served(std::make_shared<ServedMap>(std::move(manifest)));
        m_store->set_game_value(std::move(game_value));
    }

    stdfs::path stored_path(const std::string& hash) const { return m_store->files_dir() / hash; }
    stdfs::path stored_path_of(const std::string& path) const {
        return stored_path(std::string(m_store->served()->at(path)));
    }

    std::optional<platform::WebResponse> get(std::string_view rest, std::string method = "GET") {
        return serve_local_request(m_store, kOrigin,
                                   platform::WebRequest{std::move(method), std::string(rest)});
    }
    // The body of a local answer to a GET of origin + `rest`, or nothing (also when its stream
    // fails).
    std::optional<std::string> body(std::string_view rest) {
        auto response = get(std::string(kOrigin) + std::string(rest));
        if (!response)
            return std::nullopt;
        return read_body(*response);
    }

  private:
    fixtures::TempDir m_dir;
    std::shared_ptr<PatchStore> m_store;
};

// Rewrites a stored file in place with other bytes of the same length, and gives it back the
// last-write time it had, so that only its content tells it apart.
void alter_keeping_stamp(const stdfs::path& path, std::string_view content) {
#ifdef _WIN32
    // The C library's time setter behind std::filesystem on MinGW keeps whole seconds only;
    // the file's own time keeps 100 ns steps.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME before{};
    ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &before));
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &before));
    CloseHandle(file);
#else
    const auto before = stdfs::last_write_time(path);
    std::ofstream(path, std::ios::binary | std::ios::in) << content;
    stdfs::last_write_time(path, before);
#endif
}

const std::map<std::string, std::string> kTree = {
    {"img/a.png", "PNG bytes"},
    {"img/a.PNG", "upper-case extension"},
    {"data", "no extension"},
    {"app/index.html", "<!doctype html><title>launcher</title>"},
    {"app/boot.js", "boot();"},
    {"assets/a.css", "body{}"},
    {"ui/a.css", ".ui{}"},
    {"src/main.js", "main();"},
    // Installed, yet always left to the game site.
    {"index.html", "site start page"},
    {"version.json", "{}"},
    {"src/config.js", "config"},
    {"app/manifest.json", "{}"},
    {"neondb/x", "live data"},
    {"neondb/index.html", "live page"},
};

TEST(LocalFileServer, RoutesEachRequestByItsAddress) {
    struct Case {
        const char* name;
        std::string address;  // appended to the origin unless it starts with "https:" or "http:"
        const char* path;     // what is looked up in `served`; null when refused before that
        const char* type;     // content type of the local answer; null when not answered
        std::string method = "GET";
        std::string game_value = "abc";
    };
    const char* png = "image/png";
    const char* js = "text/javascript; charset=utf-8";
    const char* css = "text/css; charset=utf-8";
    const char* html = "text/html; charset=utf-8";
    const char* other = "application/octet-stream";
    const Case kCases[] = {
        {"plain file", "/img/a.png", "/img/a.png", png},
        {"query ignored for plain files", "/img/a.png?x=1", "/img/a.png", png},
        {"v= ignored for plain files", "/img/a.png?v=old", "/img/a.png", png},
        {"folder gets index.html", "/app/", "/app/index.html", html},
        {"folder with a query", "/app/?from=entry", "/app/index.html", html},
        {"not installed", "/img/b.png", "/img/b.png", nullptr},
        {"fragment dropped", "/img/a.png#regular", "/img/a.png", png},
        {"fragment after a query", "/src/main.js?v=abc#top", "/src/main.js", js},
        {"fragment holding a question mark", "/img/a.png#a?b", "/img/a.png", png},
        {"v= inside the fragment is no query", "/src/main.js#?v=abc", nullptr, nullptr},
        {"folder with a fragment", "/app/#top", "/app/index.html", html},
        {"site root with a fragment", "/#top", nullptr, nullptr},
        {"escaped # belongs to the path", "/img/a%23b.png", "/img/a#b.png", nullptr},
        {"no path at all", "", nullptr, nullptr},
        {"empty path before a query", "?x=1", nullptr, nullptr},

        {"site root", "/", nullptr, nullptr},
        {"start page", "/index.html", nullptr, nullptr},
        {"version file", "/version.json", nullptr, nullptr},
        {"site configuration", "/src/config.js?v=abc", nullptr, nullptr},
        {"manifest", "/app/manifest.json", nullptr, nullptr},
        {"live data", "/neondb/x", nullptr, nullptr},
        {"live data folder", "/neondb/", nullptr, nullptr},
        {"excluded after decoding", "/version%2Ejson", nullptr, nullptr},

        {"gated, matching", "/src/main.js?v=abc", "/src/main.js", js},
        {"gated, matching second piece", "/src/main.js?t=1&v=abc", "/src/main.js", js},
        {"gated, first v= piece decides", "/src/main.js?v=abc&v=x", "/src/main.js", js},
        {"gated, first v= piece refuses", "/src/main.js?v=x&v=abc", nullptr, nullptr},
        {"gated, other value", "/src/main.js?v=abd", nullptr, nullptr},
        {"gated, longer value", "/src/main.js?v=abcd", nullptr, nullptr},
        {"gated, no query", "/src/main.js", nullptr, nullptr},
        {"gated, upper-case key", "/src/main.js?V=abc", nullptr, nullptr},
        {"gated, value not decoded", "/src/main.js?v=ab%63", nullptr, nullptr},
        {"gated, value ends at &", "/src/main.js?v=abc&t=1", "/src/main.js", js},
        {"script under /app/ not gated", "/app/boot.js", "/app/boot.js", js},
        {"style under /assets/ not gated", "/assets/a.css", "/assets/a.css", css},
        {"other style sheet gated", "/ui/a.css", nullptr, nullptr},
        {"other style sheet, matching", "/ui/a.css?v=abc", "/ui/a.css", css},
        {"empty game value, empty v=", "/src/main.js?v=", nullptr, nullptr, "GET", ""},
        {"empty game value, no query", "/src/main.js", nullptr, nullptr, "GET", ""},
        {"empty game value, plain file", "/img/a.png", "/img/a.png", png, "GET", ""},

        {"escaped dot", "/img/a%2Epng", "/img/a.png", png},
        {"escapes in either case", "/img/%61%2epng", "/img/a.png", png},
        {"escaped slash", "/img%2Fa.png", "/img/a.png", png},
        {"plus stays plus", "/img/a+b.png", "/img/a+b.png", nullptr},
        {"valid UTF-8", "/img/%C3%A9.png", "/img/\xC3\xA9.png", nullptr},
        {"short escape", "/img/a%2.png", nullptr, nullptr},
        {"escape at the end", "/img/a.png%2", nullptr, nullptr},
        {"lone percent", "/img/a.png%", nullptr, nullptr},
        {"not hexadecimal", "/img/%zz.png", nullptr, nullptr},
        {"escaped dots", "/img/%2e%2e/x.png", nullptr, nullptr},
        {"dots", "/img/../img/a.png", nullptr, nullptr},
        {"two dots inside a name", "/img/a..png", nullptr, nullptr},
        {"escaped backslash", "/img%5Ca.png", nullptr, nullptr},
        {"backslash", "/img\\a.png", nullptr, nullptr},
        {"escaped zero byte", "/img/a.png%00", nullptr, nullptr},
        {"invalid UTF-8", "/img/%FF.png", nullptr, nullptr},
        {"overlong UTF-8", "/img/%C0%AE.png", nullptr, nullptr},
        {"UTF-8 surrogate", "/img/%ED%A0%80.png", nullptr, nullptr},
        {"truncated UTF-8", "/img/%E2%82.png", nullptr, nullptr},

        {"POST", "/img/a.png", "/img/a.png", nullptr, "POST"},
        {"HEAD", "/img/a.png", "/img/a.png", nullptr, "HEAD"},
        {"lower-case get", "/img/a.png", "/img/a.png", nullptr, "get"},

        {"upper-case extension", "/img/a.PNG", "/img/a.PNG", other},
        {"no extension", "/data", "/data", other},

        {"other scheme", "http://ombrelune.com.br/img/a.png", nullptr, nullptr},
        {"upper-case host", "https://OMBRELUNE.com.br/img/a.png", nullptr, nullptr},
        {"longer host", "https://ombrelune.com.br.example/img/a.png", nullptr, nullptr},
        {"explicit port", "https://ombrelune.com.br:443/img/a.png", nullptr, nullptr},
        {"host ends in an escape", "https://ombrelune.com.br%2Fimg/a.png", nullptr, nullptr},
    };
    InstalledTree tree;
    tree.install(kTree);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        tree.store().set_game_value(c.game_value);
        const std::string address =
            c.address.starts_with("http") ? c.address : std::string(kOrigin) + c.address;

        const auto path = local_request_path(tree.store(), kOrigin, address);
        if (c.path)
            EXPECT_EQ(path, std::optional<std::string>(c.path));
        else
            EXPECT_EQ(path, std::nullopt);

        const auto response = tree.get(address, c.method);
        ASSERT_EQ(response.has_value(), c.type != nullptr);
        if (!response)
            continue;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->reason, "OK");
        EXPECT_EQ(std::get<std::string>(response->body), kTree.at(std::string(c.path + 1)));
        EXPECT_TRUE(response->headers.starts_with("Content-Type: " + std::string(c.type) + "\r\n"))
            << response->headers;
    }
}

TEST(LocalFileServer, HeaderTextIsExact) {
    InstalledTree tree;
    tree.install(kTree);

    auto image = tree.get("https://ombrelune.com.br/img/a.png?x=1");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->headers,
              "Content-Type: image/png\r\n"
              "Content-Length: 9\r\n"
              "Cache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Access-Control-Allow-Origin: https://ombrelune.com.br");

    auto page = tree.get("https://ombrelune.com.br/app/");
    ASSERT_TRUE(page);
    const std::string policy =
        "\r\nContent-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
        "'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; font-src 'self' "
        "data:; connect-src 'self'; worker-src 'self'; object-src 'none'; base-uri 'self'; "
        "form-action 'self'; frame-ancestors 'none'";
    EXPECT_EQ(policy.size(), 292u);
    EXPECT_EQ(page->headers,
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-Length: 38\r\n"
              "Cache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Access-Control-Allow-Origin: https://ombrelune.com.br" +
                  policy);

    // The policy goes with the content type, whatever else the response carries.
    EXPECT_EQ(local_response_headers("text/html-like", 0, "https://x"),
              "Content-Type: text/html-like\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nAccess-Control-Allow-Origin: https://x" +
                  policy);
    EXPECT_EQ(local_response_headers("text/plain; charset=utf-8", 4294967295u, "https://x"),
              "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 4294967295\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
              "Access-Control-Allow-Origin: https://x");
}

TEST(LocalFileServer, ContentTypeByExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case kCases[] = {
        {"/a.js", "text/javascript; charset=utf-8"},
        {"/a.mjs", "text/javascript; charset=utf-8"},
        {"/a.css", "text/css; charset=utf-8"},
        {"/a.html", "text/html; charset=utf-8"},
        {"/a.json", "application/json; charset=utf-8"},
        {"/a.txt", "text/plain; charset=utf-8"},
        {"/a.png", "image/png"},
        {"/a.jpg", "image/jpeg"},
        {"/a.jpeg", "image/jpeg"},
        {"/a.gif", "image/gif"},
        {"/a.webp", "image/webp"},
        {"/a.svg", "image/svg+xml"},
        {"/a.ico", "image/x-icon"},
        {"/a.mp3", "audio/mpeg"},
        {"/a.ogg", "audio/ogg"},
        {"/a.opus", "audio/ogg"},
        {"/a.wav", "audio/wav"},
        {"/a.woff2", "font/woff2"},
        {"/a.wasm", "application/wasm"},
        // Only the text after the last dot counts, compared exactly.
        {"/a.PNG", "application/octet-stream"},
        {"/a.htm", "application/octet-stream"},
        {"/a.woff", "application/octet-stream"},
        {"/a.js.map", "application/octet-stream"},
        {"/a.json.js", "text/javascript; charset=utf-8"},
        {"/data", "application/octet-stream"},
        {"/v1.2/data", "application/octet-stream"},
        {"/a.", "application/octet-stream"},
        // Without a dot the whole path is the extension.
        {"js", "text/javascript; charset=utf-8"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(content_type_for(c.path), c.type);
    }
}

TEST(LocalFileServer, DamagedStoredFileIsDeletedAndLeftToTheNetwork) {
    InstalledTree tree;
    tree.install({{"img/a.png", "good bytes"}, {"img/b.png", "other good"}});
    const auto a = tree.stored_path_of("/img/a.png");
    const auto b = tree.stored_path_of("/img/b.png");

    // Verified once, then altered on disk: the next request deletes it and answers nothing.
    EXPECT_EQ(tree.body("/img/a.png"), "good bytes");
    std::ofstream(a, std::ios::binary) << "bad bytes!";
    stdfs::last_write_time(a, stdfs::last_write_time(a) + std::chrono::seconds(5));
    EXPECT_EQ(tree.body("/img/a.png"), std::nullopt);
    EXPECT_FALSE(stdfs::exists(a));
    EXPECT_EQ(tree.store().verified(tree.store().served()->at("/img/a.png")), std::nullopt);
    // Gone now: still left to the network, and nothing else was touched.
    EXPECT_EQ(tree.body("/img/a.png"), std::nullopt);
    EXPECT_EQ(tree.body("/img/b.png"), "other good");

    // Damaged before it was ever served: caught by the first check.
    std::ofstream(b, std::ios::binary | std::ios::app) << "+";
    tree.store().clear_verified();
    EXPECT_EQ(tree.body("/img/b.png"), std::nullopt);
    EXPECT_FALSE(stdfs::exists(b));
}

TEST(LocalFileServer, HashesOncePerChangeAndSharesEntriesBetweenPaths) {
    InstalledTree tree;
    tree.install({{"img/a.png", "shared content"}, {"img/copy.png", "shared content"}});
    const std::string hash(tree.store().served()->at("/img/a.png"));
    ASSERT_EQ(tree.store().served()->at("/img/copy.png"), hash);
    const auto stored = tree.stored_path(hash);

    EXPECT_EQ(tree.store().verified(hash), std::nullopt);
    EXPECT_EQ(tree.body("/img/a.png"), "shared content");
    const FileStamp stamp = file_stamp(stored).value();
    EXPECT_EQ(tree.store().verified(hash),
              (VerifiedStamp{stamp.size, static_cast<std::int64_t>(stamp.modified)}));

    // Same length and last-write time, other bytes: the second path is answered from the entry
    // the first one made, without hashing, so the altered bytes go out as they are.
    alter_keeping_stamp(stored, "SHARED CONTENT");
    ASSERT_EQ(file_stamp(stored).value(), stamp);
    EXPECT_EQ(tree.body("/img/copy.png"), "SHARED CONTENT");
    EXPECT_EQ(tree.body("/img/a.png"), "SHARED CONTENT");

    // Once the last-write time moves, the file is hashed again and found damaged.
    stdfs::last_write_time(stored, stdfs::last_write_time(stored) + std::chrono::seconds(1));
    EXPECT_EQ(tree.body("/img/copy.png"), std::nullopt);
    EXPECT_FALSE(stdfs::exists(stored));

    // A file stored again by a patch run (new stamp) is hashed afresh and answered.
    std::ofstream(stored, std::ios::binary) << "shared content";
    EXPECT_EQ(tree.body("/img/a.png"), "shared content");
}

TEST(LocalFileServer, NothingIsAnsweredOnceTheInstallDataIsCleared) {
    InstalledTree tree;
    tree.install(kTree);
    ASSERT_TRUE(tree.body("/img/a.png"));
    ASSERT_TRUE(tree.body("/src/main.js?v=abc"));

    // What clearing does to the store; the stored files may even still be on disk.
    tree.store().set_served(std::make_shared<ServedMap>());
    tree.store().set_game_value("");
    tree.store().clear_verified();
    for (const auto& [path, content] : kTree) {
        SCOPED_TRACE(path);
        EXPECT_EQ(tree.body("/" + path + "?v=abc"), std::nullopt);
    }

    // The next published install record is served again.
    tree.install(kTree);
    EXPECT_EQ(tree.body("/img/a.png"), "PNG bytes");
}

TEST(LocalFileServer, StoredFilesThatCannotBeServedAreLeftAlone) {
    InstalledTree tree;
    tree.install({{"img/a.png", "content"}, {"img/huge.png", "stand-in"}});

    // Missing.
    const auto a = tree.stored_path_of("/img/a.png");
    stdfs::remove(a);
    EXPECT_EQ(tree.body("/img/a.png"), std::nullopt);

    // Larger than any manifest allows: not read, not hashed, not deleted (the next patch run
    // replaces it because its length is wrong). Sparse, so it takes no room.
    const auto huge = tree.stored_path_of("/img/huge.png");
    stdfs::resize_file(huge, kLargestServedFile + 1);
    EXPECT_EQ(tree.body("/img/huge.png"), std::nullopt);
    EXPECT_TRUE(stdfs::exists(huge));

    // A folder where the stored file should be.
    stdfs::remove(huge);
    stdfs::create_directory(huge);
    EXPECT_EQ(tree.body("/img/huge.png"), std::nullopt);
    EXPECT_TRUE(stdfs::is_directory(huge));

    // A link where the stored file should be, even to a file with the right bytes.
    const auto outside = a.parent_path().parent_path() / "outside";
    std::ofstream(outside, std::ios::binary) << "content";
    if (fixtures::make_link(outside, a, false)) {
        EXPECT_EQ(tree.body("/img/a.png"), std::nullopt);
        EXPECT_TRUE(stdfs::exists(outside));
    }

    // A `served` value that is not a hash never reaches the disk.
    tree.store().set_served(std::make_shared<ServedMap>(ServedMap{{"/x.png", "../../etc"}}));
    EXPECT_EQ(tree.body("/x.png"), std::nullopt);
}

// Bytes of a given length that differ from one piece of a read to the next.
std::string patterned(std::size_t length) {
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    return text;
}

TEST(LocalFileServer, LargeFilesAreStreamedAndCheckedBeforeTheirFirstByte) {
    const std::string large = patterned(kStreamedFileSize + 4099);
    const std::string edge = patterned(kStreamedFileSize);
    InstalledTree tree;
    tree.install({{"dados/large.bin", large}, {"dados/edge.bin", edge}});
    const std::string hash(tree.store().served()->at("/dados/large.bin"));
    const auto stored = tree.stored_path(hash);

    // Up to the limit a file is read whole; above it the answer is a stream of the same length.
    auto whole = tree.get(std::string(kOrigin) + "/dados/edge.bin");
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::get<std::string>(whole->body), edge);
    auto streamed = tree.get(std::string(kOrigin) + "/dados/large.bin");
    ASSERT_TRUE(streamed);
    auto& stream = *std::get<std::shared_ptr<platform::BodyStream>>(streamed->body);
    EXPECT_EQ(stream.size(), large.size());
    EXPECT_NE(
        streamed->headers.find("\r\nContent-Length: " + std::to_string(large.size()) + "\r\n"),
        std::string::npos);
    EXPECT_EQ(tree.store().verified(hash), std::nullopt);  // nothing read yet
    EXPECT_TRUE(stream.check());
    EXPECT_TRUE(tree.store().verified(hash));
    EXPECT_EQ(read_body(*streamed), large);
    // A web view that reads a body again starts it from the top.
    ASSERT_TRUE(stream.rewind());
    EXPECT_EQ(read_body(*streamed), large);
    EXPECT_EQ(tree.body("/dados/large.bin"), large);  // known now, read without a check

    // A stream that ends before its length is an error, not a short success.
    auto cut = tree.get(std::string(kOrigin) + "/dados/large.bin");
    ASSERT_TRUE(cut);
    stdfs::resize_file(stored, kStreamedFileSize);
    EXPECT_EQ(read_body(*cut), std::nullopt);
    // A stream keeps its file open; on Windows a file open elsewhere is only deleted once closed.
    streamed.reset();
    cut.reset();

    // Damaged before it was checked: the check fails, and no byte is given out, with the check
    // called first or left to the first read.
    for (const bool check_first : {true, false}) {
        SCOPED_TRACE(check_first);
        tree.install({{"dados/large.bin", large}});
        std::string damaged = large;
        damaged[kStreamedFileSize] ^= 1;
        std::ofstream(stored, std::ios::binary) << damaged;
        tree.store().clear_verified();
        {
            auto response = tree.get(std::string(kOrigin) + "/dados/large.bin");
            ASSERT_TRUE(response);
            auto& body = *std::get<std::shared_ptr<platform::BodyStream>>(response->body);
            if (check_first) {
                EXPECT_FALSE(body.check());
            }
            std::byte piece[64];
            EXPECT_FALSE(body.read(piece));
        }
        EXPECT_FALSE(stdfs::exists(stored));
        EXPECT_EQ(tree.store().verified(hash), std::nullopt);
        EXPECT_EQ(tree.get(std::string(kOrigin) + "/dados/large.bin"), std::nullopt);
    }
}

TEST(LocalFileServer, SetupAttachesTheServerToTheMainWindow) {
    testing::ShellHarness harness;
    ASSERT_TRUE(harness.run([&] {
        auto store = harness.app().store();
        ASSERT_TRUE(store);
        const std::string content = "sprite";
        const std::string hash = to_hex(sha256(content));
        std::ofstream(store->files_dir() / hash, std::ios::binary) << content;
        store->set_served(std::make_shared<ServedMap>(ServedMap{{"/img/a.png", hash}}));

        const std::string origin = harness.app().site().origin();
        auto response = harness.platform().request(
            "main", platform::WebRequest{"GET", origin + "/img/a.png?h=1234"});
        ASSERT_TRUE(response);
        EXPECT_EQ(std::get<std::string>(response->body), content);
        EXPECT_EQ(response->headers,
                  "Content-Type: image/png\r\nContent-Length: 6\r\nCache-Control: no-store\r\n"
                  "X-Content-Type-Options: nosniff\r\nAccess-Control-Allow-Origin: " +
                      origin);
        EXPECT_FALSE(harness.platform().request(
            "main", platform::WebRequest{"HEAD", origin + "/img/a.png"}));
        EXPECT_FALSE(harness.platform().request(
            "main", platform::WebRequest{"GET", "https://example.com/img/a.png"}));
    }));
}

}  // namespace
}  // namespace ombrelune
