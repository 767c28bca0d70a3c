#include "carried_pages/carried_pages.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ombrelune {

namespace {

// The command bridge's transport: its custom scheme and the http form under which the web view
// shows that scheme.
constexpr std::string_view kBridgeOrigins = "ipc: http://ipc.localhost";

bool is_host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// True for "https://" + lowercase host (name, IPv4 or bracketed IPv6) + optional ":" + port, the
// serialised form of an https origin; nothing in it can end a CSP source or directive.
bool is_https_origin(std::string_view origin) {
    constexpr std::string_view kPrefix = "https://";
    if (!origin.starts_with(kPrefix))
        return false;
    std::string_view rest = origin.substr(kPrefix.size());
    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close == 1)
            return false;
        const auto inside = rest.substr(1, close - 1);
        const bool ipv6 = std::ranges::all_of(inside, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
        });
        if (!ipv6)
            return false;
        host = rest.substr(0, close + 1);
        port = rest.substr(close + 1);
    } else {
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
        if (host.empty() || !std::ranges::all_of(host, is_host_character))
            return false;
    }
    if (port.empty())
        return true;
    const auto digits = port.substr(1);
    return port[0] == ':' && !digits.empty() && digits.size() <= 5 &&
           std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::span<const CarriedFile> carried_files() {
    return detail::embedded_carried_files();
}

std::optional<CarriedFile> find_carried_file(std::string_view path) {
    for (const auto& file : carried_files()) {
        if (file.path == path)
            return file;
    }
    return std::nullopt;
}

std::string carried_pages_csp(std::string_view site_origin) {
    std::string connect_sources = "'self' ";
    connect_sources += kBridgeOrigins;
    if (is_https_origin(site_origin)) {
        connect_sources += ' ';
        connect_sources += site_origin;
    }

    const std::array<std::pair<std::string_view, std::string_view>, 10> directives{{
        {"base-uri", "'self'"},
        {"connect-src", connect_sources},
        {"default-src", "'self'"},
        {"font-src", "'self' data:"},
        {"form-action", "'none'"},
        {"frame-src", "'none'"},
        {"img-src", "'self' data:"},
        {"object-src", "'none'"},
        {"script-src", "'self'"},
        {"style-src", "'self' 'unsafe-inline'"},
    }};

    std::string policy;
    for (const auto& [name, sources] : directives) {
        if (!policy.empty())
            policy += "; ";
        policy += name;
        policy += ' ';
        policy += sources;
    }
    return policy;
}

}  // namespace ombrelune
