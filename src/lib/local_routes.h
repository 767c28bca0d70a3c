#pragma once

// The game site's serving policy: which requests to the game site the local file server can
// answer, decided from the address and the published install data alone, without the disk. The
// local file server (lib/local_file_server) decides every request with it before it reads a
// stored file. It also travels, as an encoded snapshot, to ports whose web view picks in another
// process which requests to offer the file server at all (the GTK port's web-process extension
// links this library and decides there with routes_answer).
//
// Pure functions of their arguments; any thread. Needs nothing but the C++ library and the
// header-only parts of base.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace ombrelune {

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

// Takes `address` apart. Nothing when the address is refused before any lookup: outside
// `site_origin` (compared byte for byte, followed by "/"), a malformed percent escape, a path
// that is not UTF-8 or holds "..", a backslash or a zero byte, or a path the game site always
// answers itself ("/index.html", "/version.json", "/src/config.js", "/app/manifest.json",
// "/neondb/...").
std::optional<LocalRequestPath> parse_local_request(std::string_view site_origin,
                                                    std::string_view address);

// The published install data as the request decision needs it: the served paths ("/" + manifest
// path) without their hashes, and the installed game value.
struct LocalRoutes {
    std::string site_origin;
    std::string game_value;
    std::unordered_set<std::string> paths;
};

// True when a GET of `address` names a served path that the install data admits: the request
// the local file server would answer if the stored file is there and sound.
bool routes_answer(const LocalRoutes& routes, std::string_view address);

// The routes as one text that a port carries to its web view's other process unread
// (platform::Window::set_answerable_requests), and back. decode_local_routes gives nothing for a
// text that encode_local_routes did not make.
std::string encode_local_routes(const LocalRoutes& routes);
std::optional<LocalRoutes> decode_local_routes(std::string_view text);

}  // namespace ombrelune
