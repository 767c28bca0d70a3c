#include "routes/local_routes.h"

#include <charconv>
#include <cstddef>
#include <utility>

#include "base/large_pages.h"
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

bool routes_answer(const LocalRoutes& routes, std::string_view address) {
    const auto request = parse_local_request(routes.site_origin, address);
    return request && request->admitted_by(routes.game_value) &&
           routes.paths.contains(request->path);
}

PathSet::PathSet(std::initializer_list<std::string_view> paths) {
    for (const std::string_view path : paths)
        insert(path);
}

void PathSet::reserve(std::size_t count, std::size_t bytes) {
    m_text.reserve(bytes);
    m_spans.reserve(count);
    m_index.reserve(count);
}

bool PathSet::insert(std::string_view path) {
    const auto number = static_cast<std::uint32_t>(m_spans.size());
    m_spans.push_back(
        Span{static_cast<std::uint32_t>(m_text.size()), static_cast<std::uint32_t>(path.size())});
    m_text.append(path);
    if (m_index.insert(number, [this](std::uint32_t i) { return (*this)[i]; })) {
        m_text.resize(m_spans.back().offset);
        m_spans.pop_back();
        return false;
    }
    return true;
}

bool PathSet::contains(std::string_view path) const {
    return m_index.find(path, [this](std::uint32_t i) { return (*this)[i]; }).has_value();
}

bool operator==(const PathSet& a, const PathSet& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!b.contains(a[i]))
            return false;
    }
    return true;
}

// Each text as its length in decimal digits, ":" and its bytes: the site origin, the game value,
// then every path. Lengths rather than separators, so that no byte of a path needs escaping.
namespace {

void append_length(std::string& text, std::size_t length) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, length);
    text.append(digits, end).append(1, ':');
}

}  // namespace

LocalRoutesWriter::LocalRoutesWriter(std::string_view site_origin, std::string_view game_value,
                                     std::size_t paths, std::size_t path_bytes) {
    m_text.reserve(site_origin.size() + game_value.size() + 16 + path_bytes + paths * 4);
    advise_large_pages(m_text.data(), m_text.capacity());
    prefault_pages(m_text.data(), m_text.capacity());
    append_length(m_text, site_origin.size());
    m_text.append(site_origin);
    append_length(m_text, game_value.size());
    m_text.append(game_value);
}

void LocalRoutesWriter::add_path(std::string_view prefix, std::string_view rest) {
    append_length(m_text, prefix.size() + rest.size());
    m_text.append(prefix).append(rest);
}

std::string encode_local_routes(const LocalRoutes& routes) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < routes.paths.size(); ++i)
        bytes += routes.paths[i].size();
    LocalRoutesWriter writer(routes.site_origin, routes.game_value, routes.paths.size(), bytes);
    for (std::size_t i = 0; i < routes.paths.size(); ++i)
        writer.add_path({}, routes.paths[i]);
    return std::move(writer).finish();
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
    // A guess at the number of paths, from the length of real ones; the set grows if it is short.
    routes.paths.reserve(text.size() / 32, text.size());
    while (!text.empty()) {
        const auto path = next();
        if (!path)
            return std::nullopt;
        routes.paths.insert(*path);
    }
    return routes;
}

}  // namespace ombrelune
