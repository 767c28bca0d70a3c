#include "platform/gtk_logic/page_address.h"

#include "platform/platform.h"
#include "url/url.h"

namespace ombrelune::platform::gtk {

bool is_http_asset_address(std::string_view address) {
    // The parser lower-cases scheme and host, so no spelling of the host slips past.
    auto url = parse_url(address);
    return url && url->scheme() == "http" && url->has_host() && url->host() == kAssetHost;
}

std::string vouched_page_address(std::string_view sender, std::string_view shown) {
    // While a navigation is starting the window already names its target, and the document
    // that is leaving still runs: a message from it is not from the page the window shows.
    if (sender.empty() || sender != shown || is_http_asset_address(sender))
        return {};
    return std::string(sender);
}

}  // namespace ombrelune::platform::gtk
