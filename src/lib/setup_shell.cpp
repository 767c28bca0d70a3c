#include "lib/setup_shell.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/fs.h"
#include "carried_pages/carried_pages.h"
#include "game/download.h"
#include "game/install_record.h"
#include "lib/cheat_tool_guard.h"
#include "lib/commands.h"
#include "lib/local_file_server.h"
#include "lib/navigation.h"
#include "lib/settings.h"
#include "url/url.h"

namespace ombrelune {

platform::RequestHandler carried_pages_handler(std::string site_origin) {
    const std::string policy = carried_pages_csp(site_origin);
    return [policy](const platform::WebRequest& request) -> std::optional<platform::WebResponse> {
        auto url = parse_url(request.address);
        if (!url)
            return std::nullopt;
        auto file = find_carried_file(url->path());
        if (!file)
            return std::nullopt;
        if (request.method != "GET" && request.method != "HEAD")
            return platform::WebResponse{405, "Method Not Allowed", "Allow: GET, HEAD",
                                         std::string()};
        std::string headers = "Content-Type: ";
        headers.append(file->content_type)
            .append("\r\nContent-Length: ")
            .append(std::to_string(file->bytes.size()))
            .append("\r\nContent-Security-Policy: ")
            .append(policy)
            .append("\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff");
        std::string body = request.method == "GET" ? std::string(file->bytes) : std::string();
        return platform::WebResponse{200, "OK", std::move(headers), std::move(body)};
    };
}

Shell::Shell(platform::Platform& platform, SiteConfig site, std::string call_key)
    : m_app(platform, std::move(site)),
      m_bridge(m_app, shell_command_table(), std::move(call_key)) {
    platform.web_views().set_ipc_handler(
        [this](platform::IpcMessage message, platform::IpcReply reply) {
            m_bridge.handle_message(std::move(message), std::move(reply));
        });
}

void fatal_start_error(std::string_view description) {
    std::string text = "erro ao abrir o Ombrelune: ";
    text.append(description).append("\n");
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
#ifdef _WIN32
    // The C library of a windowed program reports an abort in a message box of its own; the
    // message above on the error stream is all there is to say.
    _set_error_mode(_OUT_TO_STDERR);
#endif
    std::abort();
}

namespace {

// Stands in for the local data folder when the system names none: a folder of this user alone
// under the temporary folder, which every account may write to.
Result<std::filesystem::path> private_temporary_folder(App& app) {
    auto temp = app.platform().folders().temp;
    if (!temp) {
        std::error_code error;
        temp = std::filesystem::temp_directory_path(error);
        if (error)
            return fail("no temporary folder");
    }
    TRY_ASSIGN(const std::string user, current_user_id());
    std::filesystem::path folder = *temp / ("ombrelune-" + user);
    TRY(make_private_directory(folder));
    return folder;
}

}  // namespace

std::optional<std::filesystem::path> application_data_folder(App& app) {
    if (auto local = app.local_dir())
        return local;
    auto folder = private_temporary_folder(app);
    if (!folder) {
        const std::string text = "Ombrelune: " + std::string(kNoGameFolderMessage) + " (" +
                                 folder.error().message() + "); nada fica instalado\n";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        return std::nullopt;
    }
    return *folder;
}

platform::WindowConfig main_window_config(App& app, std::string injected_script,
                                          std::filesystem::path data_directory) {
    platform::WindowConfig window = platform::main_window_attributes();
    window.title = std::string(config::kProductName);
    window.address = std::string(kEntryPage);
    window.browser_arguments = std::string(config::kBrowserArguments);
    window.zoom_hotkeys = false;
    window.file_drop_handler = false;
    window.data_directory = std::move(data_directory);
    window.injected_script = std::move(injected_script);
    window.navigation_hook = navigation_hook(app);
    return window;
}

Result<void> setup_shell(Shell& shell) {
    App& app = shell.app();
    platform::Platform& platform = app.platform();
    platform.web_views().set_asset_handler(carried_pages_handler(app.site().origin()));

    Settings settings = load_settings(platform.folders());
    app.set_state(std::make_shared<State>(settings));

    // The browser data and the game directory share one folder. Without one, the store has no
    // game directory (nothing is installed) and the web view keeps its data in memory.
    const std::optional<std::filesystem::path> data_folder = application_data_folder(app);
    std::filesystem::path game_dir;
    if (data_folder) {
        game_dir = *data_folder / "game";
        create_files_dir(game_dir);
    }
    auto store = std::make_shared<PatchStore>(game_dir);
    app.set_store(store);
    std::filesystem::path data_directory = data_folder.value_or(std::filesystem::path());
    TRY_ASSIGN(auto window,
               platform.web_views().create_window(main_window_config(
                   app, injected_script(shell.bridge().call_key(), app.site().origin()),
                   std::move(data_directory))));
    apply_settings(*window, settings);
    (void)window->show();
    (void)window->focus();

    // The install record is read, and the local file server attached, once the window has begun
    // to load its entry page: a large install takes tens of milliseconds here, which then overlap
    // the web view's start instead of holding up the window. Nothing is lost by the wait: the
    // carried entry page needs neither, and no page or command is served before this step ends.
    load_install_record(*store);
    TRY(attach_local_file_server(window, store, app.site().origin()));

    TRY_ASSIGN(auto guard, start_cheat_tool_guard(app));
    shell.set_guard(std::move(guard));
    return {};
}

void on_second_instance(App& app, std::vector<std::string>, std::string) {
    auto window = app.main_window();
    if (!window)
        return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->focus();
}

void shell_main(platform::Platform& platform, ShellOptions options) {
    auto call_key = Bridge::draw_call_key();
    if (!call_key)
        fatal_start_error(call_key.error().message());
    Shell shell(platform, options.site, std::move(*call_key));
    shell.app().set_arguments(options.arguments);
    shell.app().set_update_public_key(options.update_public_key);

    auto role = platform.single_instance().acquire(
        options.instance_key, options.arguments,
        [&shell, on_woken = options.on_woken](std::vector<std::string> arguments,
                                              std::string working_directory) {
            on_second_instance(shell.app(), std::move(arguments), std::move(working_directory));
            if (on_woken)
                on_woken(shell);
        });
    if (!role)
        fatal_start_error(role.error().message());
    if (*role == platform::InstanceRole::Second)
        platform.processes().exit_process(0);

    auto exit_code = platform.event_loop().run([&]() -> Result<void> {
        TRY(setup_shell(shell));
        if (options.on_ready)
            options.on_ready(shell);
        return {};
    });
    if (!exit_code)
        fatal_start_error(exit_code.error().message());
    // Background commands and threads are not waited for.
    platform.processes().exit_process(*exit_code);
    std::abort();  // exit_process does not return
}

}  // namespace ombrelune
