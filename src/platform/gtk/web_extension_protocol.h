#pragma once

// What the GTK port's UI process and its web-process extension (web_extension.cpp) agree on. No
// GTK or WebKit header here.
//
// The extension moves the requests of pages to the game site that the local file server would
// answer to the files scheme, which the UI process serves; the UI process hands it the shell's
// answerable-requests snapshot (Window::set_answerable_requests) at the start of every web process
// (initialization data) and again whenever it changes (a user message to all extensions), both
// as one GVariant of kSnapshotVariantType holding the snapshot's bytes.

#include <optional>
#include <string>
#include <string_view>

namespace ombrelune::platform::gtk {

// The second custom scheme: game site files, answered by the UI process from the installed copy
// (or fetched by it from the site when the copy fails its check).
inline constexpr std::string_view kFilesScheme = "ombrelune-files";

// The user message that carries a new snapshot to the extension.
inline constexpr const char* kSnapshotMessage = "ombrelune-answerable-requests";

// The snapshot's bytes.
inline constexpr const char* kSnapshotVariantType = "ay";

// The folder, beside the program, that holds the extension's shared library.
inline constexpr const char* kWebExtensionFolder = "ombrelune-web-extension";

// An https address under the files scheme, keeping host, port, path and query:
// "https://host:port/p?q" becomes "ombrelune-files://host:port/p?q". A module script loaded from
// there resolves its relative imports against that address, and they map back the same way.
// Nothing for an address that is not https or has no path. Any thread.
inline std::optional<std::string> to_files_address(std::string_view address) {
    constexpr std::string_view kHttps = "https://";
    if (!address.starts_with(kHttps))
        return std::nullopt;
    const std::string_view rest = address.substr(kHttps.size());
    const std::size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos)
        return std::nullopt;
    std::string mapped;
    mapped.reserve(kFilesScheme.size() + 3 + rest.size());
    mapped.append(kFilesScheme).append("://").append(rest);
    return mapped;
}

// The https address a files-scheme address stands for; nothing unless it is the files scheme
// with a host followed by a path. Which hosts the UI process serves is not decided here: a page
// may name any host under the scheme. Any thread.
inline std::optional<std::string> from_files_address(std::string_view address) {
    if (!address.starts_with(kFilesScheme) ||
        !address.substr(kFilesScheme.size()).starts_with("://"))
        return std::nullopt;
    const std::string_view rest = address.substr(kFilesScheme.size() + 3);
    const std::size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos)
        return std::nullopt;
    return "https://" + std::string(rest);
}

}  // namespace ombrelune::platform::gtk
