// Feeds arbitrary request addresses to the local file server against a small installed tree.
// The first byte picks the case: bit 0 empties the installed game value, bit 1 uses the rest as
// the whole address (otherwise it follows the game site origin), bit 2 asks with POST instead of
// GET. Every answer must
// - come from a GET whose decided path is listed in `served`,
// - carry exactly the stored file of that path's hash and the header text for its type,
// and every decided path must lie under the origin, be well-formed UTF-8 without "..",
// backslash or zero byte, be neither excluded nor gated without the installed value, and decode
// again to itself when written fully percent-escaped. No stored file may ever be deleted: every
// one of them matches its hash.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "crypto/sha256.h"
#include "lib/local_file_server.h"

namespace {

using namespace ombrelune;

constexpr std::string_view kOrigin = "https://ombrelune.com.br";

void require(bool condition) {
    if (!condition)
        std::abort();
}

// A small installed tree in a fresh temporary folder, removed when the process ends.
struct Tree {
    std::filesystem::path root;
    std::shared_ptr<PatchStore> store;
    std::map<std::string, std::string> content_by_hash;

    Tree() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ombrelune-route-fuzz-XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr);
        root = pattern;
        store = std::make_shared<PatchStore>(root / "game");
        std::filesystem::create_directories(store->files_dir());
        const std::map<std::string, std::string> files = {
            {"img/a.png", "png"},         {"img/copy.png", "png"},     {"img/a.PNG", "PNG"},
            {"app/index.html", "<html>"}, {"app/boot.js", "boot"},     {"assets/a.css", "a{}"},
            {"ui/a.css", "b{}"},          {"src/main.js", "main"},     {"data", ""},
            {"index.html", "start"},      {"version.json", "{}"},      {"neondb/x", "live"},
            {"src/config.js", "config"},  {"app/manifest.json", "[]"}, {"a b/\xC3\xA9.txt", "e"},
        };
        Manifest manifest;
        for (const auto& [path, content] : files) {
            const std::string hash = to_hex(sha256(content));
            std::ofstream(store->files_dir() / hash, std::ios::binary) << content;
            content_by_hash[hash] = content;
            manifest.add_file(path, content.size(), hash);
        }
        // Listed, but with no stored file, and listed with a value that is not a hash.
        manifest.add_file("img/missing.png", 1, std::string(64, 'e'));
        manifest.add_file("img/odd.png", 1, "../../game/f");
        store->set_served(std::make_shared<ServedMap>(std::move(manifest)));
    }
    ~Tree() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

Tree& tree() {
    static Tree installed;
    return installed;
}

bool is_gated(std::string_view path) {
    return path.starts_with("/src/") || (path.ends_with(".css") && !path.starts_with("/assets/")) ||
           (path.ends_with(".js") && !path.starts_with("/app/"));
}

bool is_excluded(std::string_view path) {
    return path == "/index.html" || path == "/version.json" || path == "/src/config.js" ||
           path == "/app/manifest.json" || path.starts_with("/neondb/");
}

std::string escaped(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        text.push_back('%');
        text.push_back(kDigits[c >> 4]);
        text.push_back(kDigits[c & 15]);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    Tree& installed = tree();
    PatchStore& store = *installed.store;
    const std::uint8_t flags = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string game_value = (flags & 1) ? "" : "abc";
    store.set_game_value(game_value);
    const std::string address =
        (flags & 2) ? std::string(rest) : std::string(kOrigin) + std::string(rest);
    const std::string method = (flags & 4) ? "POST" : "GET";

    const auto path = local_request_path(store, kOrigin, address);
    if (path) {
        require(address.starts_with(std::string(kOrigin) + "/"));
        require(path->starts_with("/"));
        require(path->find("..") == std::string::npos);
        require(path->find('\\') == std::string::npos);
        require(path->find('\0') == std::string::npos);
        require(detail::utf8_lossy(*path) == *path);
        require(!is_excluded(*path));
        require(!is_gated(*path) || !game_value.empty());
        // The same path written fully escaped (after its leading "/") decodes to itself.
        const std::string query = address.find('?') == std::string::npos
                                      ? std::string()
                                      : address.substr(address.find('?'));
        const auto again = local_request_path(
            store, kOrigin, std::string(kOrigin) + "/" + escaped(path->substr(1)) + query);
        require(again == path);
    }

    const auto response = serve_local_request(installed.store, kOrigin, {method, address});
    if (response) {
        require(method == "GET");
        require(path.has_value());
        const auto served = store.served();
        const auto hash = served->find(*path);
        require(hash.has_value());
        const auto content = installed.content_by_hash.find(std::string(*hash));
        require(content != installed.content_by_hash.end());
        const std::string& body = std::get<std::string>(response->body);
        require(body == content->second);
        require(response->status == 200 && response->reason == "OK");
        require(response->headers ==
                local_response_headers(content_type_for(*path), body.size(), kOrigin));
    }

    // Only the stored file of the decided path can have been touched; it is intact, so it stays.
    if (path) {
        const auto served = store.served();
        const auto hash = served->find(*path);
        if (hash && installed.content_by_hash.contains(std::string(*hash)))
            require(std::filesystem::exists(store.files_dir() / *hash));
    }
    return 0;
}
