#include "lib/bridge.h"

#include <algorithm>
#include <array>
#include <exception>

#include "base/secure_random.h"
#include "lib/commands.h"
#include "url/site_pattern.h"
#include "url/url.h"

namespace ombrelune {

namespace detail {
extern const std::string_view kBridgeScript;
}

namespace {

// Built-in commands that pages of both contexts use: the application version, events, and the
// window operations of the pages' own title bar.
constexpr std::array<std::string_view, 10> kSharedBuiltins = {
    "plugin:app|version",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|close",
    "plugin:window|minimize",
    "plugin:window|start_dragging",
    "plugin:window|toggle_maximize",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximized",
};

// The platform's default built-in set, granted to the carried pages only: ordinary read-only
// queries and the support commands of the platform's script library. Nothing here changes a
// window's size, position, decorations or full screen. Most of these are not provided at all
// (see builtin_table), so they are refused like unknown names.
constexpr std::array<std::string_view, 96> kDefaultBuiltins = {
    // application
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|version",
    "plugin:app|platform_version",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    // events
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // images
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // menus
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // paths
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // tray icons
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // web views
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // windows
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|minimize",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window|toggle_maximize",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool contains_shell_command(std::string_view name) {
    return std::find(std::begin(kShellCommandNames), std::end(kShellCommandNames), name) !=
           std::end(kShellCommandNames);
}

// ---------------------------------------------------------------------------------------------
// Built-in commands

using WindowAction = Result<void> (platform::Window::*)();
using WindowQuery = Result<bool> (platform::Window::*)();

CommandHandler window_action(WindowAction action) {
    return [action](CommandContext& context, const json::Value&) -> Result<json::Value> {
        if (!context.window)
            return fail(std::string(platform::kWindowClosed));
        TRY(((*context.window).*action)());
        return json::Value();
    };
}

CommandHandler window_query(WindowQuery query) {
    return [query](CommandContext& context, const json::Value&) -> Result<json::Value> {
        if (!context.window)
            return fail(std::string(platform::kWindowClosed));
        TRY_ASSIGN(bool answer, ((*context.window).*query)());
        return json::Value(answer);
    };
}

// Event names are kept to a safe alphabet, so that a port may place them in script text.
bool valid_event_name(std::string_view name) {
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

constexpr std::string_view kEventNameDetail =
    "event names may hold only letters, digits and the characters - / : _";

CommandTable builtin_table() {
    CommandTable table;
    table.add("plugin:app|version", RunsOn::Main, [](CommandContext&, const json::Value&) {
        return Result<json::Value>(std::string(config::kVersion));
    });
    table.add("plugin:app|name", RunsOn::Main, [](CommandContext&, const json::Value&) {
        return Result<json::Value>(std::string(config::kProductName));
    });
    table.add("plugin:app|identifier", RunsOn::Main, [](CommandContext&, const json::Value&) {
        return Result<json::Value>(std::string(config::kIdentifier));
    });

    // Pages keep their own handlers; the shell sends every event to every page, and the
    // page-side script hands it to the handlers listening for its name. Listening goes through
    // the bridge so that the permission rules decide who may receive events at all.
    auto listener_ids = std::make_shared<std::atomic<std::uint64_t>>(0);
    table.add(
        "plugin:event|listen", RunsOn::Main,
        [listener_ids](CommandContext& context, const json::Value& args) -> Result<json::Value> {
            Arguments arguments(context.command, args);
            TRY_ASSIGN(std::string event, arguments.string("event"));
            if (!valid_event_name(event))
                return fail(arguments.invalid("event", kEventNameDetail));
            return json::Value(listener_ids->fetch_add(1) + 1);
        });
    table.add("plugin:event|unlisten", RunsOn::Main,
              [](CommandContext& context, const json::Value& args) -> Result<json::Value> {
                  Arguments arguments(context.command, args);
                  TRY_ASSIGN(std::string event, arguments.string("event"));
                  if (!valid_event_name(event))
                      return fail(arguments.invalid("event", kEventNameDetail));
                  TRY(arguments.unsigned_integer("eventId"));
                  return json::Value();
              });

    table.add("plugin:window|close", RunsOn::Main, window_action(&platform::Window::close));
    table.add("plugin:window|minimize", RunsOn::Main, window_action(&platform::Window::minimize));
    table.add("plugin:window|start_dragging", RunsOn::Main,
              window_action(&platform::Window::start_dragging));
    table.add("plugin:window|toggle_maximize", RunsOn::Main,
              window_action(&platform::Window::toggle_maximize));
    table.add("plugin:window|internal_toggle_maximize", RunsOn::Main,
              window_action(&platform::Window::toggle_maximize));
    table.add("plugin:window|is_fullscreen", RunsOn::Main,
              window_query(&platform::Window::is_fullscreen));
    table.add("plugin:window|is_maximized", RunsOn::Main,
              window_query(&platform::Window::is_maximized));
    table.add("plugin:window|is_minimized", RunsOn::Main,
              window_query(&platform::Window::is_minimized));
    table.add("plugin:window|is_visible", RunsOn::Main,
              window_query(&platform::Window::is_visible));
    table.add("plugin:window|is_focused", RunsOn::Main,
              window_query(&platform::Window::is_focused));
    return table;
}

}  // namespace

std::string not_allowed_text(std::string_view command) {
    std::string text = "Command ";
    text.append(command).append(" not allowed by ACL");
    return text;
}

CallingContext calling_context(std::string_view address, const SiteConfig& site) {
    auto url = parse_url(address);
    if (!url)
        return CallingContext::Other;
    // The local asset origin in its http form (no port) or its custom-scheme form.
    if ((url->scheme() == "http" && url->host() == config::kLocalAssetHost && !url->port()) ||
        (url->scheme() == config::kLocalAssetScheme && url->host() == "localhost"))
        return CallingContext::Local;
    if (SitePattern(site.host, site.port).matches(address))
        return CallingContext::Site;
    return CallingContext::Other;
}

bool permitted(CallingContext context, std::string_view window_label, std::string_view command) {
    if (window_label != config::kMainWindowLabel || context == CallingContext::Other)
        return false;
    if (contains_shell_command(command) || contains(kSharedBuiltins, command))
        return true;
    return context == CallingContext::Local && contains(kDefaultBuiltins, command);
}

Bridge::Bridge(App& app, CommandTable commands, std::string call_key)
    : m_app(app),
      m_commands(std::move(commands)),
      m_builtins(builtin_table()),
      m_call_key(std::move(call_key)) {}

Bridge::~Bridge() {
    std::list<Task> tasks;
    {
        std::lock_guard lock(m_tasks_mutex);
        tasks.swap(m_tasks);
    }
    for (Task& task : tasks)
        task.thread.request_stop();
    // The jthreads join as the list goes.
}

Result<std::string> Bridge::draw_call_key() {
    return secure_random_hex(32);
}

void Bridge::call(BridgeCall call, BridgeReply reply) {
    // The key first: a call without it learns nothing else.
    if (!constant_time_equal(call.key, m_call_key)) {
        reply(fail(std::string(kWrongCallKeyText)));
        return;
    }
    const CallingContext context = calling_context(call.page_address, m_app.site());
    const Command* command = m_commands.find(call.command);
    if (!command)
        command = m_builtins.find(call.command);
    // A name the rules grant but this build does not provide is as unknown as any other.
    if (!command || !permitted(context, call.window_label, call.command)) {
        reply(fail(not_allowed_text(call.command)));
        return;
    }

    json::Value args = call.args.is_null() ? json::Value::object() : std::move(call.args);
    if (!args.is_object()) {
        reply(fail(invalid_argument(call.command, "args", type_mismatch_detail(args, "a map"))));
        return;
    }
    CommandContext command_context{
        m_app, call.command, call.window_label, call.page_address, nullptr, {}};
    if (command->runs_on == RunsOn::Background) {
        run_in_background(*command, std::move(command_context), std::move(args), std::move(reply));
        return;
    }
    command_context.window = m_app.platform().web_views().find_window(call.window_label);
    Result<json::Value> result;
    try {
        result = command->handler(command_context, args);
    } catch (const std::exception& error) {
        result = fail(error.what());
    } catch (...) {
        result = fail("unexpected failure");
    }
    reply(std::move(result));
}

void Bridge::run_in_background(const Command& command, CommandContext context, json::Value args,
                               BridgeReply reply) {
    reap_finished();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The command's arguments are decoded by its handler, at the start of the task.
    std::jthread thread([handler = command.handler, context = std::move(context),
                         args = std::move(args), reply = std::move(reply),
                         finished](std::stop_token stop) mutable {
        context.stop = stop;
        Result<json::Value> result;
        try {
            result = handler(context, args);
        } catch (const std::exception& error) {
            result = fail(error.what());
        } catch (...) {
            result = fail("unexpected failure");
        }
        reply(std::move(result));
        finished->store(true);
    });
    std::lock_guard lock(m_tasks_mutex);
    m_tasks.push_back(Task{std::move(thread), std::move(finished)});
}

void Bridge::reap_finished() {
    std::list<Task> done;
    {
        std::lock_guard lock(m_tasks_mutex);
        for (auto it = m_tasks.begin(); it != m_tasks.end();) {
            auto next = std::next(it);
            if (it->finished->load())
                done.splice(done.end(), m_tasks, it);
            it = next;
        }
    }
    // Their threads have ended (or are about to return); joining them here is quick.
}

namespace {

constexpr bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The position just past the string literal that starts at `at` (a quote), or npos when the
// text ends first.
std::size_t skip_string(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// The position just past the value that starts at `at`, or npos when the text ends first.
// Brackets are only counted, not matched: the one value this is used to find is read by the
// real parser afterwards.
std::size_t skip_value(std::string_view text, std::size_t at) {
    if (at >= text.size())
        return std::string_view::npos;
    if (text[at] == '"')
        return skip_string(text, at);
    if (text[at] != '{' && text[at] != '[') {
        std::size_t end = at;
        while (end < text.size() && !is_json_space(text[end]) && text[end] != ',' &&
               text[end] != '}' && text[end] != ']')
            ++end;
        return end;
    }
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        if (text[i] == '"') {
            i = skip_string(text, i);
            if (i == std::string_view::npos)
                return i;
            --i;
        } else if (text[i] == '{' || text[i] == '[') {
            ++depth;
        } else if ((text[i] == '}' || text[i] == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The "id" member of a message that is too large, or too broken, to be read whole, so that the
// page can still match the refusal to its call instead of waiting for ever. Walks the members
// of the outer object without building anything and stops at the first one named "id", the one
// a full reading would take. Null when the text is not an object as far as that member, or the
// id is not a small well-formed value followed by the end of its member.
json::Value message_id(std::string_view text) {
    // A call's id is a counter; anything longer is not one the page can be waiting for.
    constexpr std::size_t kIdLimit = 256;
    // The longest way of writing "id" in a key: two \u escapes.
    constexpr std::size_t kKeyLimit = 14;
    std::size_t at = 0;
    const auto skip_space = [&] {
        while (at < text.size() && is_json_space(text[at]))
            ++at;
    };
    const auto next_is = [&](char c) {
        skip_space();
        return at < text.size() && text[at] == c;
    };
    if (!next_is('{'))
        return {};
    ++at;
    for (;;) {
        if (!next_is('"'))
            return {};
        const std::size_t key_end = skip_string(text, at);
        if (key_end == std::string_view::npos)
            return {};
        const std::string_view key = text.substr(at, key_end - at);
        at = key_end;
        if (!next_is(':'))
            return {};
        ++at;
        skip_space();
        const std::size_t value_begin = at;
        const std::size_t value_end = skip_value(text, value_begin);
        if (value_end == std::string_view::npos)
            return {};
        at = value_end;
        const bool delimited = next_is(',') || next_is('}');
        bool is_id = key == "\"id\"";
        if (!is_id && key.size() <= kKeyLimit && key.find('\\') != std::string_view::npos) {
            auto decoded = json::parse(key);
            is_id = decoded && decoded->as_string() && *decoded->as_string() == "id";
        }
        if (is_id) {
            if (!delimited || value_end - value_begin > kIdLimit)
                return {};
            auto id = json::parse(text.substr(value_begin, value_end - value_begin));
            return id ? std::move(*id) : json::Value();
        }
        if (!next_is(','))
            return {};
        ++at;
    }
}

}  // namespace

void Bridge::handle_message(platform::IpcMessage message, platform::IpcReply reply) {
    // Every real call is far smaller; a larger message is not read at all.
    constexpr std::size_t kMessageLimit = 1024 * 1024;
    auto parsed = message.text.size() <= kMessageLimit ? json::parse(message.text)
                                                       : Result<json::Value>(fail("too large"));
    json::Value id;
    BridgeCall call;
    std::string refusal;
    if (!parsed || !parsed->is_object()) {
        refusal = "invalid message";
        id = message_id(message.text);
    } else {
        if (const json::Value* found = parsed->find("id"))
            id = *found;
        const json::Value* command = parsed->find("cmd");
        const json::Value* key = parsed->find("key");
        if (!command || !command->is_string() || !key || !key->is_string()) {
            refusal = "invalid message";
        } else {
            call.command = *command->as_string();
            call.key = *key->as_string();
            if (const json::Value* args = parsed->find("args"))
                call.args = *args;
        }
    }
    auto answer = [id, reply = std::move(reply)](Result<json::Value> result) {
        json::Value text = json::Value::object();
        text.set("id", id);
        if (result)
            text.set("ok", std::move(*result));
        else
            text.set("err", result.error().message());
        reply(json::serialize(text));
    };
    if (!refusal.empty()) {
        answer(fail(refusal));
        return;
    }
    call.window_label = std::move(message.window_label);
    call.page_address = std::move(message.page_address);
    this->call(std::move(call), std::move(answer));
}

}  // namespace ombrelune

namespace ombrelune {

std::string injected_script(std::string_view call_key, std::string_view site_origin) {
    // Both go in as JSON string literals, which are JavaScript string literals too, so no text
    // can break out of them.
    const std::pair<std::string_view, std::string> kValues[] = {
        {"__OMBRELUNE_CALL_KEY__", json::quote(call_key)},
        {"__OMBRELUNE_SITE__", json::quote(site_origin)},
    };
    std::string script(detail::kBridgeScript);
    for (const auto& [placeholder, value] : kValues) {
        for (auto at = script.find(placeholder); at != std::string::npos;
             at = script.find(placeholder, at + value.size()))
            script.replace(at, placeholder.size(), value);
    }
    return script;
}

}  // namespace ombrelune
