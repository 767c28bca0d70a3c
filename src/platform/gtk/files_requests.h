#pragma once

// How the GTK port's UI process answers the files scheme, apart from GTK and WebKit so that it
// can be tested on its own. The web-process extension moves a game-site request there when the
// shell's snapshot says the request filters would answer it; here the filters decide again, with
// the stored file in hand, and a request they decline after all (the stored file failed its check
// and was deleted, or the install data changed meanwhile) is fetched from the site itself.

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/request_filters.h"

namespace ombrelune::platform::gtk {

// What to do with one request of the files scheme: answer it with `response`, or, without one,
// fetch `site_address` from the site and pass its answer on (site_answer.h). A response from the
// filters comes with the site address too, for when its stream fails its check.
struct FilesAnswer {
    std::optional<WebResponse> response;
    std::string site_address;
    std::string site_origin;  // of site_address: "https://host[:port]"
};

// Decides a request of the files scheme at `address` with `method` (as WebKit names it; null
// counts as "GET"). "404 Not Found" for an address that does not map back to https or that no
// filter covers: a page may name any host under the scheme, and the program fetches nothing for
// it. "405 Method Not Allowed" for anything but GET (the extension moves only GETs). Otherwise
// the filters' answer, or the address to fetch from the site. Main thread (it runs the
// filters' handlers).
FilesAnswer answer_files_request(const RequestFilters& filters, const char* method,
                                 std::string_view address);

}  // namespace ombrelune::platform::gtk
