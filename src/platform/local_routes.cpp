#include "platform/local_routes.h"

#include <cstddef>

namespace ombrelune::platform {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Strict percent-decoding: every "%" must start a two-digit hexadecimal escape; everything else,
// "+" included, is copied as it is.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        if (text.size() - i < 3)
            return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return decoded;
}

// Well-formed UTF-8 as the Unicode standard defines it (table 3-7): no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (size - i < length)
            return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF)
                return false;
        }
        i += length;
    }
    return true;
}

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

    auto path = percent_decode(raw_path);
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
