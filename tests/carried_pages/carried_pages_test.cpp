#include "carried_pages/carried_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "lib/app_config.h"

namespace ombrelune {
namespace {

namespace fs = std::filesystem;

const fs::path kShellDir = fs::path(OMBRELUNE_SOURCE_DIR) / "shell";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CarriedPages, EmbedsTheSixCarriedFilesByteForByte) {
    // Named here rather than read from shell/: the folder also holds the injected script's
    // template, which must not be served as a page.
    const std::set<std::string> kCarried = {"/guard.html", "/index.html", "/logo.webp",
                                            "/mark.svg",   "/shell.css",  "/shell.js"};
    std::set<std::string> embedded;
    for (const auto& file : carried_files())
        embedded.insert(std::string(file.path));
    EXPECT_EQ(embedded, kCarried);

    for (const auto& file : carried_files()) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(file.bytes, read_file(kShellDir / file.path.substr(1)));
    }
}

TEST(CarriedPages, AnswersTheCarriedPathsWithTheirContentTypes) {
    struct Case {
        std::string_view path;
        std::string_view content_type;
    };
    const Case kCases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/guard.html", "text/html; charset=utf-8"},
        {"/shell.js", "text/javascript; charset=utf-8"},
        {"/shell.css", "text/css; charset=utf-8"},
        {"/mark.svg", "image/svg+xml"},
        {"/logo.webp", "image/webp"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const auto file = find_carried_file(c.path);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->path, c.path);
        EXPECT_EQ(file->content_type, c.content_type);
        EXPECT_FALSE(file->bytes.empty());
    }
}

TEST(CarriedPages, AnswersNothingElse) {
    const std::string_view kPaths[] = {
        "",
        "/",
        "index.html",
        "/INDEX.HTML",
        "/index.html?x=1",
        "/index.html/",
        "/./index.html",
        "//index.html",
        "/art/logo.svg",
        "/bridge.js",
        "/../shell/index.html",
        "/healthz",
        "/app/",
        std::string_view("/index.html\0", 12),
    };
    for (const auto path : kPaths) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(find_carried_file(path).has_value());
    }
}

TEST(CarriedPages, LogoIsAWebpWithAColourProfile) {
    const auto logo = find_carried_file("/logo.webp");
    ASSERT_TRUE(logo.has_value());
    const std::string_view bytes = logo->bytes;
    ASSERT_GE(bytes.size(), 30u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WEBPVP8X");
    // VP8X: flags byte, three reserved bytes, then width - 1 and height - 1 in 24 bits each.
    const auto u8 = [&](std::size_t i) { return static_cast<unsigned>(bytes[i]) & 0xffu; };
    constexpr unsigned kIccFlag = 0x20;
    EXPECT_NE(u8(20) & kIccFlag, 0u);
    EXPECT_EQ(u8(24) | u8(25) << 8 | u8(26) << 16, 440u - 1);
    EXPECT_EQ(u8(27) | u8(28) << 8 | u8(29) << 16, 240u - 1);
    EXPECT_EQ(bytes.substr(30, 4), "ICCP");
}

TEST(CarriedPages, PagesFallBackToTheGameSiteTheProgramIsBuiltFor) {
    const auto script = find_carried_file("/shell.js");
    ASSERT_TRUE(script.has_value());
    const std::string quoted = "\"" + SiteConfig::compiled().origin() + "\"";
    EXPECT_NE(script->bytes.find(quoted), std::string_view::npos) << quoted;
}

TEST(CarriedPagesCsp, ListsTheDirectivesInOrderWithTheGameSite) {
    EXPECT_EQ(carried_pages_csp("https://ombrelune.com.br"),
              "base-uri 'self'; "
              "connect-src 'self' ipc: http://ipc.localhost https://ombrelune.com.br; "
              "default-src 'self'; "
              "font-src 'self' data:; "
              "form-action 'none'; "
              "frame-src 'none'; "
              "img-src 'self' data:; "
              "object-src 'none'; "
              "script-src 'self'; "
              "style-src 'self' 'unsafe-inline'");
}

TEST(CarriedPagesCsp, AdmitsOnlyASerialisedHttpsOrigin) {
    const std::string kWithoutSite = "connect-src 'self' ipc: http://ipc.localhost;";
    struct Case {
        std::string_view origin;
        bool admitted;
    };
    const Case kCases[] = {
        {"https://127.0.0.1:8443", true},
        {"https://[::1]:8443", true},
        {"https://jogo.ombrelune.com.br", true},
        {"http://ombrelune.com.br", false},
        {"https://ombrelune.com.br/", false},
        {"https://ombrelune.com.br/app", false},
        {"https://Ombrelune.com.br", false},
        {"https://", false},
        {"https://a.example:", false},
        {"https://a.example:123456", false},
        {"https://a.example:80x", false},
        {"https://[::1", false},
        {"https://[]", false},
        {"https://user@a.example", false},
        {"https://a.example; script-src *", false},
        {"https://a.example 'unsafe-eval'", false},
        {"https://a.example,script-src", false},
        {"", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.origin);
        const auto policy = carried_pages_csp(c.origin);
        const auto expected_connect = c.admitted ? "connect-src 'self' ipc: http://ipc.localhost " +
                                                       std::string(c.origin) + ";"
                                                 : kWithoutSite;
        EXPECT_NE(policy.find(expected_connect), std::string::npos) << policy;
        EXPECT_TRUE(policy.ends_with("; script-src 'self'; style-src 'self' 'unsafe-inline'"))
            << policy;
    }
}

}  // namespace
}  // namespace ombrelune
