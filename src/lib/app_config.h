#pragma once

// The application's fixed configuration, carried in the program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/version.h"
#include "platform/platform.h"

namespace ombrelune::config {

inline constexpr std::string_view kProductName = "Ombrelune";
inline constexpr std::string_view kVersion = kProgramVersion;
inline constexpr std::string_view kIdentifier = "com.ombrelune.desktop";
inline constexpr std::string_view kMainWindowLabel = platform::kMainWindowLabel;

// The local asset origin that serves the carried pages, in its two forms (the port's).
inline constexpr std::string_view kLocalAssetScheme = platform::kAssetScheme;
inline constexpr std::string_view kLocalAssetHost = platform::kAssetHost;
inline constexpr std::string_view kLocalAssetCustomOrigin = platform::kAssetCustomOrigin;
inline constexpr std::string_view kLocalAssetHttpOrigin = platform::kAssetHttpOrigin;

// Extra arguments for the browser engine, passed verbatim: they switch off three engine
// features, let media play without a user gesture and keep timers and rendering at full rate in
// the background.
inline constexpr std::string_view kBrowserArguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
    "--autoplay-policy=no-user-gesture-required --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";

// The operating-system family and processor architecture this program was built for, joined by
// one space: "windows x86_64", "linux x86_64", "linux aarch64".
std::string_view build_os_name();

}  // namespace ombrelune::config

namespace ombrelune {

// The game site. The desktop program uses the compiled-in host on port 443; tests, the demo and
// the headless driver may name another host, port and an extra trusted CA.
struct SiteConfig {
    std::string host;
    std::uint16_t port = 443;
    std::optional<std::filesystem::path> extra_ca_file;

    // The compiled-in game site.
    static SiteConfig compiled();

    // "https://" + host, with ":" + port when the port is not 443; no trailing slash.
    std::string origin() const;
};

}  // namespace ombrelune
