#pragma once

// The navigation policy of the main window and the short list of outside links that may open in
// the user's default browser.
//
// The main window may show only the carried pages and the game site. Every top-level navigation
// passes allow_navigation, which lets it proceed, hands it to the default browser or refuses it.
// Every decision is made on the URL parser's output (scheme and host lower-cased, international
// hosts in ASCII, default port dropped) by exact comparison: a host matches only itself, never a
// subdomain, parent or trailing-dot form, and port, user, path, query and fragment play no part.

#include <string>
#include <string_view>

#include "base/result.h"
#include "lib/app.h"
#include "lib/command_table.h"
#include "platform/platform.h"
#include "url/url.h"

namespace ombrelune {

// Command failure texts (and kInvalidAddress, url/url.h).
inline constexpr std::string_view kAddressNotListed = "endereço fora da lista";
inline constexpr std::string_view kTooManyHandOffs = "navegador aberto vezes demais; tente de novo";

// The top-level navigation hook, first matching rule wins:
//  1. https while the guard's notice is shown: refused (nothing opens);
//  2. http on the local asset host: allowed;
//  3. https on the site host or its "www." form: allowed;
//  4. the local asset scheme, any host, path or query: allowed;
//  5. exactly "about:blank": allowed;
//  6. an address on the external list: handed to the default browser (its failure ignored) and
//     refused, so the window stays on its page;
//  7. anything else: refused, silently.
// Main thread.
bool allow_navigation(App& app, const Url& url);

// The hook as the port calls it, with the target address as text. A target that does not parse
// is refused: what the shell cannot read it does not let through. Main thread.
platform::NavigationHook navigation_hook(App& app);

// True when `url` is https and its host is one of, compared in this order: the site host,
// "discord.gg", "discord.com", "www." + site host, "github.com". Any thread.
bool is_external_allowed(const SiteConfig& site, const Url& url);

// Hands `address` to the user's default browser through the port and returns at once; a thread
// of the port waits for the started program. Fails with kTooManyHandOffs over the app's limit
// (lib/hand_off_limit.h), and with the operating system's text when the hand-off program cannot
// be started. Every hand-off of the shell goes through here. Any thread.
Result<void> open_in_browser(App& app, const std::string& address);

// The address to navigate to for a carried page named in its custom-scheme form
// ("ombrelune://localhost/guard.html?p=x"): the same path and query at the http form of the local
// asset origin ("http://ombrelune.localhost/guard.html?p=x"), fragment dropped. A URL that is not
// of the local asset scheme with a path of segments is returned unchanged. Any thread.
Url local_page_url(const Url& url);

// The game site's download page: "https://" + site host, with ":" + port when the site is not on
// 443, then "/app/baixar/".
std::string release_page_address(const SiteConfig& site);

// open_external {url} and open_release, both "main" commands.
void register_navigation_commands(CommandTable& table);

}  // namespace ombrelune
