#include "lib/navigation.h"

#include "lib/app_config.h"

namespace ombrelune {

namespace {

constexpr std::string_view kDiscordInviteHost = "discord.gg";
constexpr std::string_view kDiscordHost = "discord.com";
constexpr std::string_view kGitHubHost = "github.com";

bool is_www_site_host(const SiteConfig& site, std::string_view host) {
    constexpr std::string_view kWww = "www.";
    return host.size() == kWww.size() + site.host.size() && host.starts_with(kWww) &&
           host.substr(kWww.size()) == site.host;
}

Result<json::Value> open_external(CommandContext& context, const json::Value& args) {
    TRY_ASSIGN(std::string text, Arguments(context.command, args).string("url"));
    auto url = parse_url(text);
    if (!url)
        return fail(std::string(kInvalidAddress));
    if (!is_external_allowed(context.app.site(), *url))
        return fail(std::string(kAddressNotListed));
    // Passes on the parsed form rather than the page's text, so the browser gets the address the
    // list check judged.
    TRY(open_in_browser(context.app, url->href()));
    return json::Value(nullptr);
}

// No list check: the address is the program's own.
Result<json::Value> open_release(CommandContext& context, const json::Value&) {
    TRY(open_in_browser(context.app, release_page_address(context.app.site())));
    return json::Value(nullptr);
}

}  // namespace

bool allow_navigation(App& app, const Url& url) {
    const std::string_view scheme = url.scheme();
    const bool https = scheme == "https";
    // State is created before the main window, so it is always there; were it not, hold the
    // window on what it shows rather than let it leave for the network.
    const auto& state = app.state();
    // Comes before the allowing rules, since the site host would otherwise pass while the notice
    // is up. Testing `state` first also keeps the load from going through a null pointer.
    if (https && (!state || state->guard_blocked.load()))
        return false;
    if (scheme == "http" && url.has_host() && url.host() == config::kLocalAssetHost)
        return true;
    if (https && (url.host() == app.site().host || is_www_site_host(app.site(), url.host())))
        return true;
    if (scheme == config::kLocalAssetScheme)
        return true;
    if (scheme == "about" && url.href() == "about:blank")
        return true;
    if (is_external_allowed(app.site(), url)) {
        // The window stays on its page whether or not the browser could be started.
        (void)open_in_browser(app, url.href());
        return false;
    }
    return false;
}

platform::NavigationHook navigation_hook(App& app) {
    // The hook holds a reference to `app`, so the App must outlive it.
    return [&app](const std::string& address) {
        auto url = parse_url(address);
        return url && allow_navigation(app, *url);
    };
}

bool is_external_allowed(const SiteConfig& site, const Url& url) {
    if (url.scheme() != "https" || !url.has_host())
        return false;
    const std::string_view host = url.host();
    return host == site.host || host == kDiscordInviteHost || host == kDiscordHost ||
           is_www_site_host(site, host) || host == kGitHubHost;
}

Result<void> open_in_browser(App& app, const std::string& address) {
    if (!app.browser_hand_offs().take())
        return fail(std::string(kTooManyHandOffs));
    return app.platform().processes().open_in_browser(address);
}

Url local_page_url(const Url& url) {
    if (url.scheme() != config::kLocalAssetScheme || url.has_opaque_path())
        return url;
    std::string text = "http://";
    // The original host is dropped and replaced by the local asset host; only path and query carry
    // over.
    text.append(config::kLocalAssetHost).append(url.path());
    if (auto query = url.query())
        text.append("?").append(*query);
    auto local = parse_url(text);
    return local ? *local : url;
}

std::string release_page_address(const SiteConfig& site) {
    return site.origin() + "/app/baixar/";
}

void register_navigation_commands(CommandTable& table) {
    table.add("open_external", RunsOn::Main, open_external);
    table.add("open_release", RunsOn::Main, open_release);
}

}  // namespace ombrelune
