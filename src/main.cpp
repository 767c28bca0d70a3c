// ombrelune: the desktop program on the Linux port (GTK 3 and WebKitGTK 4.1).
//
// The game site is the one compiled in. The demo build (ombrelune-demo) compiles in the local
// demo site instead, with the certificate made for it at set-up; neither takes a site from the
// command line.

#include <cstdio>
#include <string>

#include "lib/app_config.h"
#include "lib/setup_shell.h"
#include "platform/gtk/gtk_platform.h"

int main(int argc, char** argv) {
    using namespace ombrelune;

    platform::gtk::GtkOptions port_options;
    port_options.application_id = std::string(config::kIdentifier);
    ShellOptions options;
#ifdef OMBRELUNE_DEMO_SITE_HOST
    options.site.host = OMBRELUNE_DEMO_SITE_HOST;
    options.site.port = OMBRELUNE_DEMO_SITE_PORT;
    options.site.extra_ca_file = std::filesystem::path(OMBRELUNE_DEMO_CERTIFICATE);
    port_options.trusted_certificate = std::filesystem::path(OMBRELUNE_DEMO_CERTIFICATE);
    port_options.trusted_host = OMBRELUNE_DEMO_SITE_HOST;
    options.update_public_key = OMBRELUNE_DEMO_UPDATE_PUBKEY;
#endif
    for (int i = 0; i < argc; ++i)
        options.arguments.emplace_back(argv[i]);

    auto platform = platform::gtk::make_gtk_platform(std::move(port_options));
    if (!platform)
        fatal_start_error(platform.error().message());
    shell_main(**platform, std::move(options));
}
