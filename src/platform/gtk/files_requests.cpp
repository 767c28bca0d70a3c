#include "platform/gtk/files_requests.h"

#include <utility>

#include "platform/gtk/web_extension_protocol.h"

namespace ombrelune::platform::gtk {

namespace {

WebResponse plain_answer(int status, const char* reason) {
    return WebResponse{status, reason, "Content-Type: text/plain", std::string()};
}

// "https://host[:port]" of an https address that has a path.
std::string origin_of(std::string_view address) {
    constexpr std::string_view kHttps = "https://";
    return std::string(address.substr(0, address.find('/', kHttps.size())));
}

}  // namespace

FilesAnswer answer_files_request(const RequestFilters& filters, const char* method,
                                 std::string_view address) {
    FilesAnswer answer;
    std::optional<std::string> original = from_files_address(address);
    if (!original || !filters.covers(*original)) {
        answer.response = plain_answer(404, "Not Found");
        return answer;
    }
    if (method && std::string_view(method) != "GET") {
        answer.response = plain_answer(405, "Method Not Allowed");
        return answer;
    }
    answer.response = filters.answer(WebRequest{"GET", *original});
    answer.site_origin = origin_of(*original);
    answer.site_address = std::move(*original);
    return answer;
}

}  // namespace ombrelune::platform::gtk
