#include "platform/gtk_logic/header_text.h"

namespace ombrelune::platform::gtk {

std::vector<HeaderField> parse_header_text(std::string_view text) {
    std::vector<HeaderField> fields;
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' '))
            value.remove_prefix(1);
        fields.push_back(HeaderField{std::string(line.substr(0, colon)), std::string(value)});
    }
    return fields;
}

bool same_header_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace ombrelune::platform::gtk
