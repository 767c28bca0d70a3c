/*
 * Forwards folder, window, event and task requests to the platform port. Nothing is cached, so
 * each call asks the port again.
 */
#include "lib/app.h"

namespace ombrelune {

std::optional<std::filesystem::path> App::roaming_dir() {
    auto base = m_platform.folders().roaming_data;
    if (!base)
        return std::nullopt;
    return *base / config::kIdentifier;
}

std::optional<std::filesystem::path> App::local_dir() {
    auto base = m_platform.folders().local_data;
    if (!base)
        return std::nullopt;
    return *base / config::kIdentifier;
}

std::shared_ptr<platform::Window> App::main_window() {
    return m_platform.web_views().find_window(config::kMainWindowLabel);
}

void App::emit(std::string name, const json::Value& payload) {
    // The payload becomes text before the port is called, so the caller's value need not outlive
    // this call.
    m_platform.web_views().emit(std::move(name), json::serialize(payload));
}

void App::post(std::function<void()> task) {
    m_platform.event_loop().post(std::move(task));
}

}  // namespace ombrelune
