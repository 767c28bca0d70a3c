#include "lib/app.h"

#include "lib/bridge.h"

namespace ombrelune {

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
    auto send = [this, name = std::move(name), payload = json::serialize(payload)]() mutable {
        auto window = main_window();
        if (!window || calling_context(window->page_address(), m_site) == CallingContext::Other)
            return;
        m_platform.web_views().emit(std::move(name), std::move(payload));
    };
    if (m_platform.event_loop().on_main_thread())
        send();
    else
        post(std::move(send));
}

void App::post(std::function<void()> task) {
    m_platform.event_loop().post(std::move(task));
}

}  // namespace ombrelune
