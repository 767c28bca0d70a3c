#pragma once

// The scripts the GTK port injects into the top frame of every page, ahead of the shell's own
// page-side interface, carried in the program from scripts/ beside this file.

#include <string_view>

namespace ombrelune::platform::gtk {

// The script world in which the bridge's message handler lives; page scripts run in the main
// world and cannot reach it.
inline constexpr const char* kBridgeWorld = "ombrelune-bridge";
// The message handler's name in that world (window.webkit.messageHandlers.ombrelune).
inline constexpr const char* kMessageHandler = "ombrelune";

// Main world: the transport the page-side interface posts through (DOM events to the bridge
// world, answers back).
extern const std::string_view kMainWorldTransport;
// Bridge world: relays each message with the address of the document that sent it.
extern const std::string_view kBridgeWorldRelay;

}  // namespace ombrelune::platform::gtk
