#include "routes/local_routes.h"

#include <cstddef>
#include <utility>

#include "base/percent.h"
#include "base/utf8.h"

namespace ombrelune {

namespace {

// Paths the game site always answers itself: its start page, its version and configuration
// files, the manifest, and the live data under "/neondb/".
bool is_excluded(std::string_view path) {
    return path == "/index.html" || path == "/version.json" || path == "/src/config.js" ||
           path == "/app/manifest.json" || path.starts_with("/neondb/");
}

// Scripts and style sheets that change with every game release are answered from disk only for
// the release that is installed; launcher scripts and shared style sheets are not gated.
bool is_version_gated(std::string_view path) {
    return path.starts_with("/src/") || (path.ends_with(".css") && !path.starts_with("/assets/")) ||
           (path.ends_with(".js") && !path.starts_with("/app/"));
}

// The value of the first "&"-separated piece of `query` that begins with "v=", as written.
std::optional<std::string_view> version_in_query(std::string_view query) {
    for (;;) {
        const std::size_t end = query.find('&');
        const std::string_view piece = query.substr(0, end);
        if (piece.starts_with("v="))
            return piece.substr(2);
        if (end == std::string_view::npos)
            return std::nullopt;
        query.remove_prefix(end + 1);
    }
}

}  // namespace

PathServing path_serving(std::string_view path) {
    if (is_excluded(path))
        return PathServing::Never;
    return is_version_gated(path) ? PathServing::WithVersion : PathServing::Always;
}

std::optional<LocalRequestPath> parse_local_request(std::string_view site_origin,
                                                    std::string_view address) {
    // The origin is compared byte for byte. The rest must start a path: served paths all begin
    // with "/", and an address such as origin + ".example.com/..." is another site altogether.
    if (!address.starts_with(site_origin))
        return std::nullopt;
    std::string_view rest = address.substr(site_origin.size());
    if (!rest.starts_with('/'))
        return std::nullopt;
    // "font.svg#regular" is font.svg: the fragment is the page's business, never the site's.
    rest = rest.substr(0, rest.find('#'));

    std::string_view raw_path = rest;
    std::string_view query;
    if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
        raw_path = rest.substr(0, mark);
        query = rest.substr(mark + 1);
    }

    auto path = percent_decode(raw_path, /*strict=*/true);
    if (!path || !is_valid_utf8(*path))
        return std::nullopt;
    if (path->find("..") != std::string::npos || path->find('\\') != std::string::npos ||
        path->find('\0') != std::string::npos)
        return std::nullopt;
    if (path->ends_with('/'))
        path->append("index.html");
    const PathServing serving = path_serving(*path);
    if (serving == PathServing::Never)
        return std::nullopt;

    LocalRequestPath request;
    request.version_gated = serving == PathServing::WithVersion;
    request.path = std::move(*path);
    if (request.version_gated) {
        if (const auto version = version_in_query(query))
            request.version = std::string(*version);
    }
    return request;
}

}  // namespace ombrelune
