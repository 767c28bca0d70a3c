#pragma once

// What the GTK port's UI process and its web-process extension (web_extension.cpp) agree on. No
// GTK or WebKit header here.
//
// The extension rewrites the requests of pages to the game site that the local file server
// would answer to the files scheme, which the UI process serves; the UI process hands it the
// routes at start-up of every web process (initialization data) and again whenever the install
// data changes (a user message to all extensions), both as one GVariant of kRoutesVariantType.

namespace ombrelune::platform::gtk {

// The second custom scheme: game site files, answered by the UI process from the installed copy
// (or fetched by it from the site when the copy fails its check).
inline constexpr const char* kFilesScheme = "ombrelune-files";

// The user message that carries new routes to the extension.
inline constexpr const char* kRoutesMessage = "ombrelune-routes";

// The site origin, the installed game value and the served paths.
inline constexpr const char* kRoutesVariantType = "(ssas)";

// The folder, beside the program, that holds the extension's shared library.
inline constexpr const char* kWebExtensionFolder = "ombrelune-web-extension";

}  // namespace ombrelune::platform::gtk
