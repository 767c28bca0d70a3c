#include "lib/cheat_tool_guard.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/percent.h"
#include "lib/app_config.h"
#include "lib/navigation.h"

namespace ombrelune {

namespace {

char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lower case, without a trailing ".exe" in any case.
std::string comparable_name(std::string_view name) {
    std::string text;
    text.reserve(name.size());
    for (char c : name)
        text.push_back(lower_ascii(c));
    if (text.ends_with(".exe"))
        text.resize(text.size() - 4);
    return text;
}

// Everything but the unreserved characters of RFC 3986 is percent-encoded.
std::string percent_encode(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            append_percent_encoded_byte(out, c);
        }
    }
    return out;
}

std::string carried_page_address(const std::string& custom_scheme_address) {
    // The text is the program's own; it always parses.
    auto url = parse_url(custom_scheme_address);
    return url ? local_page_url(*url).href() : std::string(custom_scheme_address);
}

}  // namespace

std::vector<std::string> CheatToolGuardOptions::default_tool_names() {
    return {
        "cheatengine",      "cheatengine-x86_64", "cheatengine-x86_64-sse4-avx2",
        "cheatengine-i386", "cheat engine",       "artmoney",
        "scanmem",
    };
}

std::optional<std::string> find_memory_editor(const std::vector<std::string>& running,
                                              const std::vector<std::string>& tool_names) {
    for (const std::string& name : running) {
        const std::string comparable = comparable_name(name);
        for (const std::string& tool : tool_names) {
            if (comparable == tool)
                return name;
        }
    }
    return std::nullopt;
}

std::string notice_page_address(std::string_view program) {
    return carried_page_address(std::string(config::kLocalAssetCustomOrigin) +
                                "/guard.html?p=" + percent_encode(program));
}

std::string entry_page_address() {
    return carried_page_address(std::string(config::kLocalAssetCustomOrigin) + "/index.html");
}

CheatToolGuard::CheatToolGuard(CheatToolGuardOptions options, ListProcesses list_processes,
                               std::shared_ptr<State> state, Navigate navigate)
    : m_options(std::move(options)),
      m_list_processes(std::move(list_processes)),
      m_state(std::move(state)),
      m_navigate(std::move(navigate)) {}

CheatToolGuard::~CheatToolGuard() = default;  // the jthread asks the loop to stop and joins it

Result<std::unique_ptr<CheatToolGuard>> CheatToolGuard::start(CheatToolGuardOptions options,
                                                              ListProcesses list_processes,
                                                              std::shared_ptr<State> state,
                                                              Navigate navigate) {
    std::unique_ptr<CheatToolGuard> guard(new CheatToolGuard(
        std::move(options), std::move(list_processes), std::move(state), std::move(navigate)));
    try {
        guard->m_thread =
            std::jthread([raw = guard.get()](std::stop_token stop) { raw->run(std::move(stop)); });
    } catch (const std::system_error& error) {
        return fail("the guard thread could not be started: " + std::string(error.what()));
    }
    return guard;
}

void CheatToolGuard::run(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    bool notice_shown = false;
    while (!stop.stop_requested()) {
        if (auto running = m_list_processes()) {
            auto tool = find_memory_editor(*running, m_options.tool_names);
            if (tool && !notice_shown) {
                // The flag goes up first, so the notice can never be left for the game site.
                m_state->guard_blocked.exchange(true);
                m_navigate(notice_page_address(*tool));
                notice_shown = true;
            } else if (!tool && notice_shown) {
                m_state->guard_blocked.exchange(false);
                m_navigate(entry_page_address());
                notice_shown = false;
            }
        }
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, m_options.interval, [] { return false; });
    }
}

Result<std::unique_ptr<CheatToolGuard>> start_cheat_tool_guard(App& app,
                                                               CheatToolGuardOptions options) {
    platform::Platform& platform = app.platform();
    return CheatToolGuard::start(
        std::move(options), [&platform] { return platform.processes().running_process_names(); },
        app.state(),
        [&app](std::string address) {
            app.post([&app, address = std::move(address)] {
                if (auto window = app.main_window())
                    (void)window->navigate(address);
            });
        });
}

}  // namespace ombrelune
