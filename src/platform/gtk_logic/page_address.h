#pragma once

// How the GTK port judges the addresses of pages, apart from GTK and WebKit so that it can be
// tested on its own.
//
// On this port the shell serves the carried pages only at the custom-scheme form of the local
// asset origin. Its http form ("http://ombrelune.localhost") is the web view's own on other
// ports; here nothing answers it but the network, and many resolvers send every *.localhost name
// to loopback, so whatever listens there would be taken for the shell.

#include <string>
#include <string_view>

namespace ombrelune::platform::gtk {

// True for an http address on the local asset host, with or without a port: an address the
// window must never load. Any thread.
bool is_http_asset_address(std::string_view address);

// The page address the port hands the bridge for a message that the document at `sender` sent
// while the window shows `shown`: `sender` when it is the document the window shows and one that
// this port could have served, otherwise empty, which no rule grants anything. Any thread.
std::string vouched_page_address(std::string_view sender, std::string_view shown);

}  // namespace ombrelune::platform::gtk
