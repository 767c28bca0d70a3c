#pragma once

// URLs as the WHATWG URL Standard (https://url.spec.whatwg.org/) defines them: the basic URL
// parser, the serializer, origins and the URL API's getters. The shell judges navigations,
// calling pages and outside links by these components, and the web view parses the same
// addresses by the same standard, so both must see the same host for the same text.
//
// A Url keeps its serialisation (href) in one string and the components as offsets into it:
// every getter is a view into href, and parsing costs one allocation for short inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrelune {

namespace detail {
class UrlParser;
}

// https://url.spec.whatwg.org/#concept-host
enum class HostKind : std::uint8_t {
    None,    // the URL has no host (null host): "mailto:x", "sc:/path"
    Domain,  // an ASCII domain: "example.com"
    Ipv4,    // serialised as four decimal numbers: "127.0.0.1"
    Ipv6,    // serialised in brackets: "[::1]"
    Opaque,  // a non-special URL's host, percent-encoded as written: "sc://H%41st"
    Empty,   // the empty host: "file:///x", "sc://"
};

class Url {
  public:
    // https://url.spec.whatwg.org/#concept-url-scheme: lower case, without the ":".
    std::string_view scheme() const { return view(0, m_scheme_end); }
    std::string_view username() const;
    std::string_view password() const;
    HostKind host_kind() const { return m_host_kind; }
    bool has_host() const { return m_host_kind != HostKind::None; }
    // The serialised host ("example.com", "[::1]", "10.0.0.1"); empty when the host is null or
    // the empty host (tell them apart with host_kind()).
    std::string_view host() const { return view(m_host_start, m_host_end); }
    // The port, absent when none was given or when it is the scheme's default port.
    std::optional<std::uint16_t> port() const;
    // True for URLs like "mailto:x" or "data:,x", whose path is one opaque string.
    bool has_opaque_path() const { return m_opaque_path; }
    // The serialised path: "/a/b" for a list of segments, the text itself for an opaque path.
    std::string_view path() const { return view(m_path_start, path_end()); }
    // Query and fragment without their "?" and "#"; absent (null) differs from empty.
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;
    // https://url.spec.whatwg.org/#special-scheme
    bool is_special() const { return m_scheme_kind != SchemeKind::NotSpecial; }

    // https://url.spec.whatwg.org/#concept-url-serializer
    const std::string& href() const { return m_href; }
    // https://html.spec.whatwg.org/#ascii-serialisation-of-an-origin: "https://host[:port]" for
    // http(s), ws(s) and ftp; the origin of the inner URL for blob:; "null" otherwise.
    std::string origin() const;

    // The URL API's getters (https://url.spec.whatwg.org/#api), as a page sees them.
    std::string_view protocol() const { return view(0, m_scheme_end + 1); }
    std::string_view host_with_port() const;  // the API's "host": hostname and ":port"
    std::string_view hostname() const { return host(); }
    std::string_view port_text() const;  // the API's "port": digits or empty
    std::string_view pathname() const { return path(); }
    std::string_view search() const;  // "?query", or empty when the query is null or empty
    std::string_view hash() const;    // "#fragment", or empty when null or empty

    friend bool operator==(const Url& a, const Url& b) { return a.m_href == b.m_href; }

  private:
    friend class detail::UrlParser;

    enum class SchemeKind : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };
    static constexpr std::uint32_t kAbsent = UINT32_MAX;

    std::string_view view(std::uint32_t begin, std::uint32_t end) const {
        return std::string_view(m_href).substr(begin, end - begin);
    }
    std::uint32_t path_end() const;
    std::uint32_t query_end() const;

    // Layout of m_href: scheme ":" ["//" [username [":" password] "@"] host [":" port]]
    // ["/."] path ["?" query] ["#" fragment]
    std::string m_href;
    std::uint32_t m_scheme_end = 0;    // index of the ":" after the scheme
    std::uint32_t m_username_end = 0;  // the username ends here (a ":", "@" or the host)
    std::uint32_t m_host_start = 0;
    std::uint32_t m_host_end = 0;
    std::uint32_t m_path_start = 0;
    std::uint32_t m_query_start = kAbsent;     // index of "?"
    std::uint32_t m_fragment_start = kAbsent;  // index of "#"
    std::int32_t m_port = -1;
    HostKind m_host_kind = HostKind::None;
    SchemeKind m_scheme_kind = SchemeKind::NotSpecial;
    bool m_opaque_path = false;
};

// The failure text of every address that does not parse, passed to pages unchanged.
inline constexpr std::string_view kInvalidAddress = "endereço inválido";

// The basic URL parser (https://url.spec.whatwg.org/#concept-basic-url-parser) without a URL
// or state override: parses `input` against `base` (absolute URLs ignore it). Input that is not
// valid UTF-8 is read with each bad sequence replaced by U+FFFD, as a page's text would be.
// Fails with kInvalidAddress where the standard returns failure.
// Thread-safe: any thread may call it.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);
Result<Url> parse_url(std::string_view input, std::string_view base);

}  // namespace ombrelune
