// Feeds arbitrary bytes to the URL parser: "INPUT" alone, or "INPUT<TAB>BASE" (the parser drops
// tabs from addresses, so the first tab is free to separate them). Every parsed URL must
// - serialise to text that parses to the same URL (the URL Standard's idempotence),
// - have components that put back together give its serialisation,
// - serve as a base for a relative reference with the same guarantees,
// and the site pattern must agree with the components it is defined by.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/site_pattern.h"
#include "url/url.h"

namespace {

using namespace ombrelune;

void require(bool condition) {
    if (!condition)
        std::abort();
}

std::string reassemble(const Url& url) {
    std::string text(url.scheme());
    text.push_back(':');
    if (url.has_host()) {
        text.append("//");
        if (!url.username().empty() || !url.password().empty()) {
            text.append(url.username());
            if (!url.password().empty()) {
                text.push_back(':');
                text.append(url.password());
            }
            text.push_back('@');
        }
        text.append(url.host());
        if (url.port())
            text.append(":" + std::to_string(*url.port()));
    } else if (!url.has_opaque_path() && url.path().starts_with("//")) {
        text.append("/.");
    }
    text.append(url.path());
    if (url.query())
        text.append("?").append(*url.query());
    if (url.fragment())
        text.append("#").append(*url.fragment());
    return text;
}

void check(const Url& url) {
    const std::string& href = url.href();
    require(reassemble(url) == href);
    require(url.protocol() == std::string(url.scheme()) + ":");
    require(url.has_host() || url.host().empty());
    require(url.port_text().empty() == !url.port());
    (void)url.origin();

    const auto again = parse_url(href);
    require(again.has_value());
    require(again->href() == href);
    require(again->host_kind() == url.host_kind());
    require(again->host() == url.host() && again->path() == url.path());
    require(again->query() == url.query() && again->fragment() == url.fragment());

    static const SitePattern site("ombrelune.com.br");
    require(site.matches(href) ==
            (url.scheme() == "https" && url.host() == "ombrelune.com.br" && !url.port()));
}

const Url& fixed_base() {
    static const Url base = *parse_url("https://user@ombrelune.com.br:8443/game/a/b.css?v=1#f");
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t tab = bytes.find('\t');
    const std::string_view input = bytes.substr(0, tab);

    const auto alone = parse_url(input);
    if (alone) {
        check(*alone);
        const auto relative = parse_url("../x/./y?q#h", &*alone);
        if (relative)
            check(*relative);
    }
    const auto against_fixed = parse_url(input, &fixed_base());
    if (against_fixed)
        check(*against_fixed);
    if (tab != std::string_view::npos) {
        const auto base = parse_url(bytes.substr(tab + 1));
        if (base) {
            const auto resolved = parse_url(input, &*base);
            if (resolved)
                check(*resolved);
        }
    }
    return 0;
}
