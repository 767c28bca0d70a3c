#pragma once

// Which requests to the game site the local file server can answer, decided from the address
// and the published install data alone, without the disk. The shell's request handler
// (lib/local_file_server) decides every request with it before it reads a stored file; ports
// whose web view cannot call that handler for a request in flight (WebKitGTK decides in its
// content process, which only sees the address) use it to decide ahead which requests to hand
// to the handler at all, and to map those requests to a custom scheme and back.
//
// Pure functions of their arguments; any thread. No third-party library.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace ombrelune::platform {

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

// The address of a game site request under a custom scheme that keeps the site's host, port,
// path and query: "https://host:port/p?q" becomes scheme + "://host:port/p?q". A module script
// loaded from the mapped address resolves its relative imports against it, and those map back
// with from_scheme_address. Nothing for an address outside `site_origin`.
std::optional<std::string> to_scheme_address(std::string_view scheme, std::string_view site_origin,
                                             std::string_view address);

// The game site address a custom-scheme address stands for; nothing when it does not carry the
// site's own host and port followed by "/" (a page may name any host under the scheme).
std::optional<std::string> from_scheme_address(std::string_view scheme,
                                               std::string_view site_origin,
                                               std::string_view address);

}  // namespace ombrelune::platform
