#include "lib/navigation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_harness.h"

namespace ombrelune {
namespace {

using testing::outcome;
using testing::ShellHarness;
using namespace std::chrono_literals;

// A shell for the site "ombrelune.com.br" whose browser hand-offs are recorded.
class NavigationTest : public ::testing::Test {
  protected:
    // Members are initialised in declaration order, so hooks() runs before m_opened exists. It may
    // capture this for later use but must not touch the vector.
    NavigationTest() : m_harness({}, hooks()) {}

    platform::headless::HeadlessHooks hooks() {
        platform::headless::HeadlessHooks hooks;
        hooks.on_browser = [this](const std::string& address) { m_opened.push_back(address); };
        return hooks;
    }

    // The tables below hand off one address after another: a second apart for the limit.
    void hand_offs_a_second_apart() {
        m_harness.app().browser_hand_offs().set_clock(
            [now = HandOffLimit::Clock::time_point()]() mutable { return now += 1s; });
    }

    ShellHarness m_harness;
    std::vector<std::string> m_opened;  // main thread only: hand-offs here are synchronous
};

TEST_F(NavigationTest, DecidesTopLevelNavigations) {
    struct Case {
        const char* address;
        bool blocked;  // the guard's notice is shown
        bool allowed;
        const char* opened;  // what the default browser receives, "" for nothing
    };
    static constexpr Case kCases[] = {
        // The game site, with and without "www."; port, case and path play no part.
        {"https://ombrelune.com.br/app/", false, true, ""},
        {"https://www.ombrelune.com.br/app/", false, true, ""},
        {"https://ombrelune.com.br:8443/app/", false, true, ""},
        {"HTTPS://OmbreLune.COM.br/app/", false, true, ""},
        {"https://ombrelune.com.br./app/", false, false, ""},
        {"https://cdn.ombrelune.com.br/app/", false, false, ""},
        {"https://www.www.ombrelune.com.br/", false, false, ""},
        {"http://ombrelune.com.br/app/", false, false, ""},
        // Outside hosts on the list go to the browser with the parser's serialisation, and the
        // window stays; over http, on a subdomain or behind a user name nothing happens.
        {"https://discord.gg/convite", false, false, "https://discord.gg/convite"},
        {"https://DISCORD.GG:443/a b?c#d", false, false, "https://discord.gg/a%20b?c#d"},
        {"http://discord.gg/convite", false, false, ""},
        {"https://discord.com/invite/x", false, false, "https://discord.com/invite/x"},
        {"https://www.discord.com/invite/x", false, false, ""},
        {"https://github.com/ombrelune", false, false, "https://github.com/ombrelune"},
        {"https://gist.github.com/x", false, false, ""},
        {"https://www.github.com/x", false, false, ""},
        {"https://github.com.evil.example/", false, false, ""},
        {"https://github.com@evil.example/", false, false, ""},
        {"https://evil.example/?u=https://github.com/", false, false, ""},
        // The carried pages in both forms, about:blank and nothing else of the kind.
        {"http://ombrelune.localhost/index.html", false, true, ""},
        {"http://OMBRELUNE.localhost/guard.html?p=x", false, true, ""},
        {"ombrelune://localhost/index.html", false, true, ""},
        {"ombrelune://anything/x?y", false, true, ""},
        {"https://ombrelune.localhost/index.html", false, false, ""},
        {"http://ombrelune.localhost.evil.example/", false, false, ""},
        {"http://localhost/index.html", false, false, ""},
        {"about:blank", false, true, ""},
        {"about:blank#x", false, false, ""},
        {"about:blank?", false, false, ""},
        {"about:srcdoc", false, false, ""},
        {"file:///etc/passwd", false, false, ""},
        {"data:text/html,<p>oi</p>", false, false, ""},
        {"javascript:alert(1)", false, false, ""},
        {"blob:https://ombrelune.com.br/0b8c", false, false, ""},
        {"https://exa mple.com/", false, false, ""},  // does not parse
        {"", false, false, ""},
        // While the notice shows, no https address goes anywhere; local pages still do.
        {"https://ombrelune.com.br/app/", true, false, ""},
        {"https://www.ombrelune.com.br/app/", true, false, ""},
        {"https://discord.gg/convite", true, false, ""},
        {"https://github.com/ombrelune", true, false, ""},
        {"http://ombrelune.localhost/index.html", true, true, ""},
        {"ombrelune://localhost/index.html", true, true, ""},
        {"about:blank", true, true, ""},
    };
    ASSERT_TRUE(m_harness.run([&] {
        hand_offs_a_second_apart();
        const auto& hook = m_harness.window()->config().navigation_hook;
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.address) + (c.blocked ? " (blocked)" : ""));
            m_harness.app().state()->guard_blocked = c.blocked;
            m_opened.clear();
            EXPECT_EQ(hook(c.address), c.allowed);
            std::vector<std::string> expected;
            if (*c.opened)
                expected.emplace_back(c.opened);
            EXPECT_EQ(m_opened, expected);
        }
    }));
}

// A listed address stays out of the window even when the browser fails to start: there is no
// fallback to loading it in place, and the page shown before remains.
TEST_F(NavigationTest, StaysWhenTheBrowserCannotBeStarted) {
    m_harness.platform().set_browser_failure("No such file or directory (os error 2)");
    ASSERT_TRUE(m_harness.run([&] {
        auto window = m_harness.window();
        EXPECT_FALSE(window->try_navigate("https://discord.gg/convite"));
        EXPECT_EQ(window->page_address(), "http://ombrelune.localhost/index.html");
    }));
}

TEST_F(NavigationTest, OpenExternalOpensOnlyListedHttpsAddresses) {
    struct Case {
        const char* url;
        const char* outcome;
        const char* opened;
    };
    static constexpr Case kCases[] = {
        // Only scheme and host count; the browser gets the normalised address.
        {"https://user@github.com:8443/ombrelune/shell", "ok:null",
         "https://user@github.com:8443/ombrelune/shell"},
        {"HTTPS://GITHUB.COM:443/Ombrelune", "ok:null", "https://github.com/Ombrelune"},
        {"https://Discord.gg/convite#x", "ok:null", "https://discord.gg/convite#x"},
        {"https://discord.com/invite/x", "ok:null", "https://discord.com/invite/x"},
        // The site's own entries take effect only here.
        {"https://ombrelune.com.br/app/baixar/", "ok:null", "https://ombrelune.com.br/app/baixar/"},
        {"https://www.ombrelune.com.br/", "ok:null", "https://www.ombrelune.com.br/"},
        {"github.com", "err:endereço inválido", ""},
        {"", "err:endereço inválido", ""},
        {"https://", "err:endereço inválido", ""},
        {"https://gitlab.com/ombrelune", "err:endereço fora da lista", ""},
        {"https://www.github.com/", "err:endereço fora da lista", ""},
        {"http://github.com/ombrelune", "err:endereço fora da lista", ""},
        {"http://ombrelune.localhost/index.html", "err:endereço fora da lista", ""},
        {"ombrelune://localhost/index.html", "err:endereço fora da lista", ""},
        {"mailto:contato@ombrelune.com.br", "err:endereço fora da lista", ""},
    };
    ASSERT_TRUE(m_harness.run([&] {
        hand_offs_a_second_apart();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.url);
            m_opened.clear();
            EXPECT_EQ(
                outcome(m_harness.call("open_external", json::Value::object().set("url", c.url))),
                c.outcome);
            std::vector<std::string> expected;
            if (*c.opened)
                expected.emplace_back(c.opened);
            EXPECT_EQ(m_opened, expected);
        }
    }));
}

TEST_F(NavigationTest, OpenExternalArgumentsAndFailures) {
    ASSERT_TRUE(m_harness.run([&] {
        hand_offs_a_second_apart();
        EXPECT_EQ(outcome(m_harness.call("open_external")),
                  "err:invalid args `url` for command `open_external`: command open_external "
                  "missing required key url");
        EXPECT_EQ(outcome(m_harness.call("open_external", json::Value::object().set("url", 7))),
                  "err:invalid args `url` for command `open_external`: invalid type: integer "
                  "`7`, expected a string");
        EXPECT_TRUE(m_opened.empty());

        // The notice does not stop the commands, only navigations.
        m_harness.app().state()->guard_blocked = true;
        EXPECT_EQ(outcome(m_harness.call("open_external",
                                         json::Value::object().set("url", "https://github.com/"))),
                  "ok:null");
        EXPECT_EQ(outcome(m_harness.call("open_release")), "ok:null");
        EXPECT_EQ(m_opened, (std::vector<std::string>{"https://github.com/",
                                                      "https://ombrelune.com.br/app/baixar/"}));

        // The hand-off's own failure text reaches the page.
        m_harness.platform().set_browser_failure("No such file or directory (os error 2)");
        EXPECT_EQ(outcome(m_harness.call("open_external",
                                         json::Value::object().set("url", "https://github.com/"))),
                  "err:No such file or directory (os error 2)");
        EXPECT_EQ(outcome(m_harness.call("open_release")),
                  "err:No such file or directory (os error 2)");
        EXPECT_EQ(m_opened.size(), 2u);
    }));
}

// A page with no rights asks for the browser again and again, through frames and location
// changes to listed hosts and through the command: a burst of three goes out, then one a second.
TEST_F(NavigationTest, HandOffsToTheBrowserAreLimitedWhateverAsks) {
    ASSERT_TRUE(m_harness.run([&] {
        HandOffLimit::Clock::time_point now{};
        m_harness.app().browser_hand_offs().set_clock([&now] { return now; });
        const auto& hook = m_harness.window()->config().navigation_hook;
        for (int i = 0; i < 40; ++i) {
            EXPECT_FALSE(hook("https://discord.gg/a" + std::to_string(i)));
            (void)m_harness.call(
                "open_external",
                json::Value::object().set("url", "https://github.com/b" + std::to_string(i)));
        }
        EXPECT_EQ(m_opened,
                  (std::vector<std::string>{"https://discord.gg/a0", "https://github.com/b0",
                                            "https://discord.gg/a1"}));
        // Over the limit the command says so; the window stays either way.
        EXPECT_EQ(outcome(m_harness.call("open_external",
                                         json::Value::object().set("url", "https://github.com/c"))),
                  "err:navegador aberto vezes demais; tente de novo");

        struct Step {
            std::chrono::milliseconds later;
            bool opens;
        };
        const Step kSteps[] = {{999ms, false}, {1ms, true},   {0ms, false},
                               {500ms, false}, {500ms, true}, {10s, true},
                               {0ms, true},    {0ms, true},   {0ms, false}};
        for (const Step& step : kSteps) {
            SCOPED_TRACE(step.later.count());
            now += step.later;
            m_opened.clear();
            EXPECT_FALSE(hook("https://discord.gg/x"));
            EXPECT_EQ(m_opened.size(), step.opens ? 1u : 0u);
        }
    }));
}

TEST(ReleasePage, NamesThePortOnlyWhenItIsNot443) {
    SiteConfig site;
    site.host = "ombrelune.com.br";
    // The port has not been set yet, so this also pins that the default adds no port to the
    // address.
    EXPECT_EQ(release_page_address(site), "https://ombrelune.com.br/app/baixar/");
    site.host = "127.0.0.1";
    site.port = 8443;
    EXPECT_EQ(release_page_address(site), "https://127.0.0.1:8443/app/baixar/");
}

// The host localhost becomes ombrelune.localhost under http, with path and query carried over and
// the fragment dropped. A lone question mark survives as an empty query, and an empty path becomes
// a slash.
TEST(LocalPageUrl, MovesCarriedPagesToTheHttpForm) {
    struct Case {
        const char* given;
        const char* expected;
    };
    static constexpr Case kCases[] = {
        {"ombrelune://localhost/index.html", "http://ombrelune.localhost/index.html"},
        {"ombrelune://localhost/guard.html?p=cheatengine.exe#topo",
         "http://ombrelune.localhost/guard.html?p=cheatengine.exe"},
        {"ombrelune://localhost/a?", "http://ombrelune.localhost/a?"},
        {"ombrelune://localhost", "http://ombrelune.localhost/"},
        // Anything else is returned as it is.
        {"ombrelune:index.html", "ombrelune:index.html"},
        {"https://ombrelune.com.br/app/", "https://ombrelune.com.br/app/"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.given);
        auto url = parse_url(c.given);
        ASSERT_TRUE(url);
        EXPECT_EQ(local_page_url(*url).href(), c.expected);
    }
}

}  // namespace
}  // namespace ombrelune
