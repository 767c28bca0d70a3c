#pragma once

// The game site's serving policy: which requests to the game site the local file server can
// answer, decided from the address and the published install data alone, without the disk. The
// local file server (lib/local_file_server) decides every request with it before it reads a
// stored file.
//
// Pure functions of their arguments; any thread. Needs nothing but the C++ library and the
// header-only parts of base.

#include <optional>
#include <string>
#include <string_view>

namespace ombrelune {

// How the local file server treats a decoded path of the game site (a served path is "/" + its
// manifest path): never from disk, the site always answers it; from disk only when the request's
// "v=" value equals the installed game value; or from disk whatever the query.
enum class PathServing { Never, WithVersion, Always };

// The rule for `path`, decoded and with "index.html" already added to a path ending in "/".
// The file server routes by it and ombrelune-pack reports by it.
PathServing path_serving(std::string_view path);

// A request address of the game site, taken apart as the routing rules need it.
struct LocalRequestPath {
    // The percent-decoded path, with "index.html" added to a path that ends in "/".
    std::string path;
    // Scripts and style sheets that change with every game release: answered only when the
    // request's "v=" value equals the installed game value.
    bool version_gated = false;
    // The value of the query's first "v=" piece, as written (not decoded).
    std::optional<std::string> version;

    // Whether the installed `game_value` lets this request be answered from disk.
    bool admitted_by(std::string_view game_value) const {
        return !version_gated || (!game_value.empty() && version && *version == game_value);
    }
};

// Takes `address` apart; a fragment ("#..."), which never names another file, is dropped first.
// Nothing when the address is refused before any lookup: outside `site_origin` (compared byte
// for byte, followed by "/"), a malformed percent escape, a path that is not UTF-8 or holds
// "..", a backslash or a zero byte, or a path the game site always answers itself
// ("/index.html", "/version.json", "/src/config.js", "/app/manifest.json", "/neondb/...").
std::optional<LocalRequestPath> parse_local_request(std::string_view site_origin,
                                                    std::string_view address);

}  // namespace ombrelune
