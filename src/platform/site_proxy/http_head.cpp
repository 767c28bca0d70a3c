#include "platform/site_proxy/http_head.h"

#include <algorithm>
#include <cctype>

namespace ombrelune::platform::posix {

namespace {

bool is_token(std::string_view text) {
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               kExtra.find(c) != std::string_view::npos;
    });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
    for (const HttpHeader& field : headers)
        if (same_header_name(field.name, name))
            return std::string_view(field.value);
    return std::nullopt;
}

std::optional<std::size_t> head_end(std::string_view bytes) {
    const std::size_t blank = bytes.find("\r\n\r\n");
    if (blank == std::string_view::npos)
        return std::nullopt;
    return blank + 4;
}

std::optional<RequestHead> parse_request_head(std::string_view text) {
    RequestHead head;
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 2);
        if (line.empty())
            break;
        if (first) {
            first = false;
            const std::size_t space = line.find(' ');
            const std::size_t second = line.find(' ', space + 1);
            if (space == std::string_view::npos || second == std::string_view::npos ||
                line.find(' ', second + 1) != std::string_view::npos)
                return std::nullopt;
            head.method = line.substr(0, space);
            head.target = line.substr(space + 1, second - space - 1);
            head.version = line.substr(second + 1);
            if (!is_token(head.method) || head.target.empty() ||
                !(head.version == "HTTP/1.1" || head.version == "HTTP/1.0"))
                return std::nullopt;
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t')
            return std::nullopt;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
            return std::nullopt;
        head.headers.push_back(HttpHeader{std::string(line.substr(0, colon)),
                                          std::string(trim(line.substr(colon + 1)))});
    }
    if (first)
        return std::nullopt;
    return head;
}

std::optional<std::string> target_path(std::string_view target) {
    if (target.starts_with('/'))
        return std::string(target);
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos)
        return std::nullopt;
    const std::size_t path = target.find_first_of("/?", scheme_end + 3);
    if (path == std::string_view::npos)
        return std::string("/");
    std::string rest(target.substr(path));
    if (rest.starts_with('?'))
        rest.insert(rest.begin(), '/');
    return rest;
}

bool is_hop_header(std::string_view name) {
    for (std::string_view hop :
         {"Proxy-Authorization", "Proxy-Connection", "Connection", "Keep-Alive", "TE", "Trailer"})
        if (same_header_name(name, hop))
            return true;
    return false;
}

}  // namespace ombrelune::platform::posix
