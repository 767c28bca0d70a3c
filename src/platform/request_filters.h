#pragma once

// A window's request filters as every port keeps them, so that a request means the same on each:
// it is offered to the filters whose pattern covers its address, in the order they were added,
// and the first handler that answers decides; a request that no handler answers goes to the
// network. Part of the contract; no port-specific code.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace ombrelune::platform {

// True when `pattern` covers `address`: a pattern that ends in "*" covers every address that
// begins with the text before the "*"; any other pattern covers only the address equal to it.
// Any thread.
inline bool request_filter_covers(std::string_view pattern, std::string_view address) {
    if (pattern.ends_with('*'))
        return address.starts_with(pattern.substr(0, pattern.size() - 1));
    return address == pattern;
}

// The filters of one window. Main thread, like the handlers it calls; a handler must not add
// filters to the window that is asking it.
class RequestFilters {
  public:
    void add(std::string pattern, RequestHandler handler) {
        m_filters.emplace_back(std::move(pattern), std::move(handler));
    }

    // Whether some filter covers `address`.
    bool covers(std::string_view address) const {
        for (const auto& filter : m_filters) {
            if (request_filter_covers(filter.first, address))
                return true;
        }
        return false;
    }

    // Offers `request` to every filter that covers its address, in the order they were added,
    // until a handler answers; nothing when none covers it or none answers.
    std::optional<WebResponse> answer(const WebRequest& request) const {
        for (const auto& [pattern, handler] : m_filters) {
            if (!request_filter_covers(pattern, request.address))
                continue;
            if (auto response = handler(request))
                return response;
        }
        return std::nullopt;
    }

  private:
    std::vector<std::pair<std::string, RequestHandler>> m_filters;
};

}  // namespace ombrelune::platform
