#pragma once

// The Linux desktop port: GTK 3 windows holding WebKitGTK 4.1 web views. No GTK or WebKit header
// appears here; gtk_platform.cpp is the only file that includes them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace ombrelune::platform::gtk {

struct GtkOptions {
    // A certificate accepted for one host although no system authority signed it: by the web view
    // when it reaches the site directly, by the proxy's forwarder otherwise. Only demo and test
    // builds set it, for their loopback game site.
    std::optional<std::filesystem::path> trusted_certificate;
    std::string trusted_host;
    // The application identifier: the program name GTK gives the window system, so the window's
    // class (both halves) and its application id match the desktop entry "<id>.desktop" and the
    // taskbar groups the window under it.
    std::string application_id;
    // Whether the web view's game-site requests may be answered from the installed copy. Off,
    // the web view gets no proxy and every request goes straight to the network: the demo build
    // turns it off on request, so that a benchmark can compare the same page both ways.
    bool serve_game_files = true;
};

// Builds the port and initialises GTK. Fails when no display can be opened. Call once, from the
// thread that will run the event loop.
Result<std::unique_ptr<Platform>> make_gtk_platform(GtkOptions options);

}  // namespace ombrelune::platform::gtk
