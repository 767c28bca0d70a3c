#include "platform/local_routes.h"

#include <cstddef>

#include "base/percent.h"
#include "base/utf8.h"

namespace ombrelune::platform {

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

std::optional<LocalRequestPath> parse_local_request(std::string_view site_origin,
                                                    std::string_view address) {
    // The origin is compared byte for byte. The rest must start a path: served paths all begin
    // with "/", and an address such as origin + ".example.com/..." is another site altogether.
    if (!address.starts_with(site_origin))
        return std::nullopt;
    std::string_view rest = address.substr(site_origin.size());
    if (!rest.starts_with('/'))
        return std::nullopt;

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
    if (is_excluded(*path))
        return std::nullopt;

    LocalRequestPath request;
    request.version_gated = is_version_gated(*path);
    request.path = std::move(*path);
    if (request.version_gated) {
        if (const auto version = version_in_query(query))
            request.version = std::string(*version);
    }
    return request;
}

bool routes_answer(const LocalRoutes& routes, std::string_view address) {
    const auto request = parse_local_request(routes.site_origin, address);
    return request && request->admitted_by(routes.game_value) &&
           routes.paths.contains(request->path);
}

std::optional<std::string> to_scheme_address(std::string_view scheme, std::string_view site_origin,
                                             std::string_view address) {
    constexpr std::string_view kHttps = "https://";
    if (!site_origin.starts_with(kHttps) || !address.starts_with(site_origin) ||
        !address.substr(site_origin.size()).starts_with('/'))
        return std::nullopt;
    std::string mapped;
    mapped.reserve(scheme.size() + 3 + address.size() - kHttps.size());
    mapped.append(scheme).append("://").append(address.substr(kHttps.size()));
    return mapped;
}

std::optional<std::string> from_scheme_address(std::string_view scheme,
                                               std::string_view site_origin,
                                               std::string_view address) {
    constexpr std::string_view kHttps = "https://";
    if (!site_origin.starts_with(kHttps) || !address.starts_with(scheme) ||
        !address.substr(scheme.size()).starts_with("://"))
        return std::nullopt;
    const std::string_view rest = address.substr(scheme.size() + 3);
    const std::string_view authority = site_origin.substr(kHttps.size());
    if (!rest.starts_with(authority) || !rest.substr(authority.size()).starts_with('/'))
        return std::nullopt;
    std::string original;
    original.reserve(kHttps.size() + rest.size());
    original.append(kHttps).append(rest);
    return original;
}

}  // namespace ombrelune::platform
