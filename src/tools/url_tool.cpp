// ombrelune-url: shows what the URL parser makes of addresses, for inspection and for
// comparison with another implementation of the URL Standard.
//
// Reads lines "INPUT" or "INPUT<TAB>BASE" from standard input and prints one JSON object per
// line: the URL API's fields (href, origin, protocol, username, password, host, hostname, port,
// pathname, search, hash), or {"failure":true} when the input (or the base) does not parse.

#include <iostream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "url/url.h"

namespace {

std::string describe(std::string_view line) {
    using ombrelune::json::quote;
    const std::size_t tab = line.find('\t');
    const auto url = tab == std::string_view::npos
                         ? ombrelune::parse_url(line)
                         : ombrelune::parse_url(line.substr(0, tab), line.substr(tab + 1));
    if (!url)
        return R"({"failure":true})";
    std::string out = "{";
    auto field = [&out](std::string_view name, std::string_view value) {
        if (out.size() > 1)
            out.push_back(',');
        out.append(quote(name));
        out.push_back(':');
        out.append(quote(value));
    };
    field("href", url->href());
    field("origin", url->origin());
    field("protocol", url->protocol());
    field("username", url->username());
    field("password", url->password());
    field("host", url->host_with_port());
    field("hostname", url->hostname());
    field("port", url->port_text());
    field("pathname", url->pathname());
    field("search", url->search());
    field("hash", url->hash());
    out.push_back('}');
    return out;
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::cout << describe(line) << '\n' << std::flush;
    }
    return 0;
}
