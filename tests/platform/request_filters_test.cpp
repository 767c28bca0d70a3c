// The meaning of request filters, checked on the headless port's windows. The GTK port offers
// the requests its proxy reads to the same RequestFilters of its windows.

#include "platform/request_filters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "platform/headless/headless_platform.h"

namespace ombrelune::platform {
namespace {

// A port as the rule sees it: filters added to one window, then GET requests offered to it. An
// offer gives the body a handler answered with, or "" when none did.
struct PortUnderTest {
    std::function<void(std::string pattern, RequestHandler handler)> add_filter;
    std::function<std::string(const std::string& address)> offer;
};

std::string body_of(const std::optional<WebResponse>& response) {
    return response ? std::get<std::string>(response->body) : std::string();
}

void with_headless_port(const std::function<void(PortUnderTest&)>& test) {
    const std::filesystem::path folder = fixtures::make_unique_folder("filters");
    {
        headless::HeadlessPlatform platform(headless::HeadlessOptions::for_home(folder));
        (void)platform.event_loop().run([&]() -> Result<void> {
            WindowConfig config;
            config.label = "main";
            config.visible = false;
            EXPECT_TRUE(platform.web_views().create_window(config));
            auto window = platform.window("main");
            PortUnderTest port{
                [&](std::string pattern, RequestHandler handler) {
                    EXPECT_TRUE(window->add_request_filter(std::move(pattern), std::move(handler)));
                },
                [&](const std::string& address) {
                    return body_of(platform.request("main", WebRequest{"GET", address}));
                }};
            test(port);
            platform.event_loop().quit(0);
            return {};
        });
    }
    std::filesystem::remove_all(folder);
}

TEST(RequestFilters, EveryPortOffersARequestToTheMatchingFiltersInTurn) {
    const std::pair<const char*, void (*)(const std::function<void(PortUnderTest&)>&)> kPorts[] = {
        {"headless", with_headless_port},
    };
    for (const auto& [name, with_port] : kPorts) {
        SCOPED_TRACE(name);
        with_port([](PortUnderTest& port) {
            std::string asked;
            // Each handler notes that it was asked and answers the paths it knows.
            auto handler = [&asked](char name, std::vector<std::string> known) -> RequestHandler {
                return
                    [&asked, name, known](const WebRequest& request) -> std::optional<WebResponse> {
                        asked.push_back(name);
                        for (const std::string& path : known) {
                            if (path == "*" || request.address.ends_with(path))
                                return WebResponse{200, "OK", "", std::string(1, name)};
                        }
                        return std::nullopt;
                    };
            };
            port.add_filter("https://site.example/*", handler('A', {"/a.png"}));
            port.add_filter("https://site.example/*", handler('B', {"/a.png", "/b.png"}));
            port.add_filter("https://site.example/exact.txt", handler('C', {"*"}));
            port.add_filter("https://other.example/*", handler('D', {"*"}));

            struct Case {
                const char* address;
                const char* answer;  // "": no handler answered
                const char* asked;   // the handlers asked, in order
            };
            static constexpr Case kCases[] = {
                {"https://site.example/a.png", "A", "A"},   // the first answer decides
                {"https://site.example/b.png", "B", "AB"},  // a declined request goes on
                {"https://site.example/c.png", "", "AB"},
                {"https://site.example/exact.txt", "C", "ABC"},  // no "*": that address alone
                {"https://site.example/exact.txt?x=1", "", "AB"},
                {"https://site.example.evil/a.png", "", ""},
                {"https://other.example/x", "D", "D"},
            };
            for (const Case& c : kCases) {
                SCOPED_TRACE(c.address);
                asked.clear();
                EXPECT_EQ(port.offer(c.address), c.answer);
                EXPECT_EQ(asked, c.asked);
            }
        });
    }
}

}  // namespace
}  // namespace ombrelune::platform
