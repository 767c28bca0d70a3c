#include "lib/update_commands.h"

#include <cstdlib>

namespace ombrelune {

namespace {

// Finds out whether the feed offers a newer shell.
Result<json::Value> app_update_check(CommandContext& context, const json::Value&) {
    TRY_ASSIGN(auto updater, update::Updater::create(updater_config(context.app)));
    TRY_ASSIGN(auto offer, updater->check());
    if (!offer) {
        return json::Value::object()
            .set("available", false)
            .set("version", updater->current_version().to_string());
    }
    return json::Value::object().set("available", true).set("version", offer->version.to_string());
}

// Checks again (an earlier check is not trusted to still hold), installs what is offered and
// ends the shell so that the installer can replace it.
Result<json::Value> app_update_install(CommandContext& context, const json::Value&) {
    TRY_ASSIGN(auto updater, update::Updater::create(updater_config(context.app)));
    TRY_ASSIGN(auto offer, updater->check());
    if (!offer)
        return json::Value();
    platform::Processes& processes = context.app.platform().processes();
    TRY(updater->install(*offer, processes));
    processes.exit_process(0);
    std::abort();  // exit_process does not return
}

}  // namespace

std::string_view compiled_update_public_key() {
    return OMBRELUNE_UPDATE_PUBKEY;
}

update::UpdaterConfig updater_config(App& app) {
    update::UpdaterConfig config;
    config.feed_url = app.site().origin() + std::string(update::kReleaseFeedPath);
    config.current_version = std::string(config::kVersion);
    config.public_key = app.update_public_key();
    config.http.user_agent = "ombrelune-updater/" + std::string(config::kVersion);
    config.http.extra_ca_file = app.site().extra_ca_file;
    config.temp_folder = app.platform().folders().temp;
    const std::vector<std::string>& arguments = app.arguments();
    if (!arguments.empty())
        config.shell_arguments.assign(arguments.begin() + 1, arguments.end());
    if (const char* system_root = std::getenv("SYSTEMROOT"))
        config.system_root = system_root;
    config.package_kind = app.platform().package_kind();
    if (const char* path = std::getenv("PATH"))
        config.search_path = path;
    return config;
}

void register_update_commands(CommandTable& table) {
    table.add("app_update_check", RunsOn::Background, app_update_check);
    table.add("app_update_install", RunsOn::Background, app_update_install);
}

}  // namespace ombrelune
