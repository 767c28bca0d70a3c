#include "url/site_pattern.h"

#include <string>

#include "url/url.h"

namespace ombrelune {

SitePattern::SitePattern(std::string_view host, std::uint16_t port) : m_port(port) {
    // The pattern's hostname is canonicalised by the URL parser's host parsing, as the URL
    // Pattern Standard's "canonicalize a hostname" does. A host that carries anything beyond a
    // host (a path, a port, credentials) is no host.
    std::string probe = "https://";
    probe.append(host);
    probe.append("/");
    const auto url = parse_url(probe);
    if (url && url->username().empty() && url->password().empty() && !url->port() &&
        url->path() == "/" && !url->query() && !url->fragment())
        m_host = std::string(url->host());
}

bool SitePattern::matches(std::string_view address) const {
    if (m_host.empty())
        return false;
    const auto url = parse_url(address);
    if (!url || url->scheme() != "https" || url->host() != m_host)
        return false;
    // The parser drops the default port, so "https://host:443/" has no port, like the pattern.
    const auto port = url->port();
    return m_port == 443 ? !port : port == m_port;
}

}  // namespace ombrelune
