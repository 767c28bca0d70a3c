// ombrelune: the desktop program, on the Linux port (GTK 3 and WebKitGTK 4.1) or on the Windows
// port (Win32 and WebView2).
//
// The game site is the one compiled in. The demo build (ombrelune-demo) compiles in the local
// demo site instead, with the certificate made for it at set-up; neither takes a site from the
// command line. The demo build reads one variable of its own: OMBRELUNE_DEMO_LOCAL_FILES=off
// loads every game file from the site, never from the installed copy, so that the game page can
// be measured both ways (bench/game_page_from_disk.sh).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/app_config.h"
#include "lib/setup_shell.h"
#ifdef _WIN32
#include "platform/windows/webview2/windows_platform.h"
#else
#include "platform/gtk/gtk_platform.h"
#endif

int main(int argc, char** argv) {
    using namespace ombrelune;

#ifndef _WIN32
    platform::gtk::GtkOptions port_options;
    port_options.application_id = std::string(config::kIdentifier);
#endif
    ShellOptions options;
#ifdef OMBRELUNE_DEMO_SITE_HOST
    options.site.host = OMBRELUNE_DEMO_SITE_HOST;
    options.site.port = OMBRELUNE_DEMO_SITE_PORT;
    options.site.extra_ca_file = std::filesystem::path(OMBRELUNE_DEMO_CERTIFICATE);
#ifndef _WIN32
    port_options.trusted_certificate = std::filesystem::path(OMBRELUNE_DEMO_CERTIFICATE);
    port_options.trusted_host = OMBRELUNE_DEMO_SITE_HOST;
    if (const char* local_files = std::getenv("OMBRELUNE_DEMO_LOCAL_FILES"))
        port_options.serve_game_files = std::string_view(local_files) != "off";
#endif
    options.update_public_key = OMBRELUNE_DEMO_UPDATE_PUBKEY;
#endif
    for (int i = 0; i < argc; ++i)
        options.arguments.emplace_back(argv[i]);

#ifdef _WIN32
    auto platform = platform::windows::webview2::make_windows_platform();
#else
    auto platform = platform::gtk::make_gtk_platform(std::move(port_options));
#endif
    if (!platform)
        fatal_start_error(platform.error().message());
    shell_main(**platform, std::move(options));
}
