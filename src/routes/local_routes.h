#pragma once

// The game site's serving policy: which requests to the game site the local file server can
// answer, decided from the address and the published install data alone, without the disk. The
// local file server (lib/local_file_server) decides every request with it before it reads a
// stored file. It also travels, as an encoded snapshot (the window's answerable requests), to a
// port whose web view would pick in another process which requests to offer the file server at
// all; no port of today reads it.
//
// Pure functions of their arguments; any thread. Needs nothing but the C++ library and the
// header-only parts of base.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_index.h"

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

// A set of paths kept in one buffer, found through a TextIndex: a snapshot of 49,999 paths is
// decoded with a handful of allocations rather than one per path.
class PathSet {
  public:
    PathSet() = default;
    PathSet(std::initializer_list<std::string_view> paths);

    // Room for `count` paths of `bytes` bytes in all.
    void reserve(std::size_t count, std::size_t bytes);
    // Adds `path` unless it is in the set already; true when it was added.
    bool insert(std::string_view path);
    bool contains(std::string_view path) const;
    std::size_t size() const { return m_spans.size(); }
    bool empty() const { return m_spans.empty(); }
    // Path number `i` (below size()), in the order of insertion.
    std::string_view operator[](std::size_t i) const {
        return std::string_view(m_text).substr(m_spans[i].offset, m_spans[i].length);
    }

    // The same paths, in any order.
    friend bool operator==(const PathSet& a, const PathSet& b);

  private:
    struct Span {
        std::uint32_t offset;
        std::uint32_t length;
    };
    // Offsets rather than views, so that the buffer may grow.
    std::string m_text;
    std::vector<Span> m_spans;
    TextIndex m_index;
};

// The published install data as the request decision needs it: the served paths ("/" + manifest
// path) without their hashes, and the installed game value.
struct LocalRoutes {
    std::string site_origin;
    std::string game_value;
    PathSet paths;
};

// True when a GET of `address` names a served path that the install data admits: the request
// the local file server would answer if the stored file is there and sound.
bool routes_answer(const LocalRoutes& routes, std::string_view address);

// The routes as one text that a port carries to its web view's other process unread
// (platform::Window::set_answerable_requests), and back. decode_local_routes gives nothing for a
// text that encode_local_routes did not make.
std::string encode_local_routes(const LocalRoutes& routes);
std::optional<LocalRoutes> decode_local_routes(std::string_view text);

// The same text written piece by piece, for a caller that holds the paths in another form:
// the origin and game value first, then each path once, then finish().
class LocalRoutesWriter {
  public:
    // `paths` and `path_bytes`: how many paths will follow and their length in all, for
    // reserving the text at once (a guess is fine).
    LocalRoutesWriter(std::string_view site_origin, std::string_view game_value, std::size_t paths,
                      std::size_t path_bytes);
    // Adds the path `prefix` + `rest`.
    void add_path(std::string_view prefix, std::string_view rest);
    std::string finish() && { return std::move(m_text); }

  private:
    std::string m_text;
};

}  // namespace ombrelune
