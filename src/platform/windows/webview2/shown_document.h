#pragma once

// Which document a web view shows, for telling whether a page's message came from it. The
// web view's address cannot tell: it changes on a fragment navigation or history.pushState
// within one document and stays the same on a reload, which makes a new one. So documents are
// counted as the web view announces new ones, and each keeps the addresses it has had.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace ombrelune::platform::windows::webview2 {

class ShownDocument {
  public:
    // A new document is shown, at `address`.
    void replaced(std::string address) {
        ++m_number;
        m_addresses.assign(1, std::move(address));
    }

    // The document shown has moved to `address` without being replaced.
    void moved(std::string address) {
        if (std::find(m_addresses.begin(), m_addresses.end(), address) != m_addresses.end())
            return;
        m_addresses.push_back(std::move(address));
        // A page may rewrite its address at every step of a game; the oldest are let go, which
        // only makes a message that was on its way from before them count as a stranger's.
        if (m_addresses.size() > kAddressesKept)
            m_addresses.pop_front();
    }

    // The number of the document shown when `sender`, the address a message came from, is one
    // it has had; nothing when the message came from another (a document already replaced).
    std::optional<std::uint64_t> sent_by_shown(std::string_view sender) const {
        if (sender.empty() ||
            std::find(m_addresses.begin(), m_addresses.end(), sender) == m_addresses.end())
            return std::nullopt;
        return m_number;
    }

    std::uint64_t number() const { return m_number; }

  private:
    static constexpr std::size_t kAddressesKept = 16;
    std::uint64_t m_number = 0;
    std::deque<std::string> m_addresses;
};

}  // namespace ombrelune::platform::windows::webview2
