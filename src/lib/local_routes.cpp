#include "lib/local_routes.h"

#include <charconv>
#include <cstddef>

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

// Each text as its length in decimal digits, ":" and its bytes: the site origin, the game value,
// then every path. Lengths rather than separators, so that no byte of a path needs escaping.
std::string encode_local_routes(const LocalRoutes& routes) {
    std::size_t total = 0;
    for (const std::string& path : routes.paths)
        total += path.size() + 8;
    std::string text;
    text.reserve(total + routes.site_origin.size() + routes.game_value.size() + 16);
    auto append = [&text](std::string_view field) {
        text.append(std::to_string(field.size())).append(1, ':').append(field);
    };
    append(routes.site_origin);
    append(routes.game_value);
    for (const std::string& path : routes.paths)
        append(path);
    return text;
}

std::optional<LocalRoutes> decode_local_routes(std::string_view text) {
    // The next field, or nothing when the text does not hold one whole.
    auto next = [&text]() -> std::optional<std::string_view> {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon > 10)
            return std::nullopt;
        std::size_t length = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + colon, length);
        if (error != std::errc() || end != text.data() + colon || length > text.size() - colon - 1)
            return std::nullopt;
        const std::string_view field = text.substr(colon + 1, length);
        text.remove_prefix(colon + 1 + length);
        return field;
    };
    const auto origin = next();
    const auto game_value = origin ? next() : std::nullopt;
    if (!game_value)
        return std::nullopt;
    LocalRoutes routes;
    routes.site_origin = std::string(*origin);
    routes.game_value = std::string(*game_value);
    while (!text.empty()) {
        const auto path = next();
        if (!path)
            return std::nullopt;
        routes.paths.emplace(*path);
    }
    return routes;
}

}  // namespace ombrelune
