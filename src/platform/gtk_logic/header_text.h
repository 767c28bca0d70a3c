#pragma once

// Header text as the contract carries it (WebResponse::headers: lines separated by CR LF, no
// trailing line break), taken apart into fields. No GTK here, so that it is tested on its own.

#include <string>
#include <string_view>
#include <vector>

namespace ombrelune::platform::gtk {

struct HeaderField {
    std::string name;
    std::string value;

    friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

// The fields of `text` in order: each line's name is what comes before its first ":", its value
// what follows, without the spaces that lead it. A line without ":" is skipped. Any thread.
std::vector<HeaderField> parse_header_text(std::string_view text);

// True when the two names are equal without regard to ASCII case, as header names compare.
bool same_header_name(std::string_view a, std::string_view b);

}  // namespace ombrelune::platform::gtk
