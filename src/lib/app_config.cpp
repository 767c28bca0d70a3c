/*
 * Answers from compile-time macros which platform the program was built for and which game site it
 * uses, and forms a site's origin text.
 */
#include "lib/app_config.h"

namespace ombrelune::config {

std::string_view build_os_name() {
#if defined(_WIN32)
#define OMBRELUNE_OS_FAMILY "windows"
#elif defined(__APPLE__)
#define OMBRELUNE_OS_FAMILY "macos"
#elif defined(__linux__)
#define OMBRELUNE_OS_FAMILY "linux"
#else
#define OMBRELUNE_OS_FAMILY "unknown"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define OMBRELUNE_ARCHITECTURE "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define OMBRELUNE_ARCHITECTURE "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define OMBRELUNE_ARCHITECTURE "x86"
#else
#define OMBRELUNE_ARCHITECTURE "unknown"
#endif
    // Adjacent literals are joined at compile time, so the view refers to static storage; a 64-bit
    // ARM Mac build gives "macos aarch64".
    return OMBRELUNE_OS_FAMILY " " OMBRELUNE_ARCHITECTURE;
}

}  // namespace ombrelune::config

namespace ombrelune {

SiteConfig SiteConfig::compiled() {
    SiteConfig site;
    site.host = OMBRELUNE_SITE_HOST;
    site.port = OMBRELUNE_SITE_PORT;
    return site;
}

std::string SiteConfig::origin() const {
    std::string origin = "https://" + host;
    // Port 8443 appends ":8443", while 443, the https default, adds nothing.
    if (port != 443)
        origin += ":" + std::to_string(port);
    return origin;
}

}  // namespace ombrelune
