#pragma once

// The game site's calling context: the URL pattern "https://" + site host + "/*" under the
// WHATWG URL Pattern Standard (https://urlpattern.spec.whatwg.org/). A pattern given as such a
// string has protocol "https", that exact hostname, the empty port (the scheme's default port,
// or the port the pattern names), and wildcards for username, password, search and hash; its
// pathname "/*" takes any path. This class answers as a URL Pattern engine would for that one
// pattern, without being a general engine.

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrelune {

class SitePattern {
  public:
    // `host` is canonicalised as a URL host (lower case, international names in ASCII form).
    // A `port` other than 443 stands for the pattern "https://host:port/*" (tests and the demo).
    // A host that is not a valid URL host gives a pattern that matches nothing.
    explicit SitePattern(std::string_view host, std::uint16_t port = 443);

    // Whether `address` parses as a URL whose scheme is "https", whose host is exactly the
    // site host (no subdomain, no "www." form, no trailing dot) and whose port is the pattern's.
    // Any thread may call it.
    bool matches(std::string_view address) const;

    const std::string& host() const { return m_host; }
    std::uint16_t port() const { return m_port; }

  private:
    std::string m_host;
    std::uint16_t m_port;
};

}  // namespace ombrelune
