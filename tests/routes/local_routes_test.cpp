#include "routes/local_routes.h"

#include <gtest/gtest.h>

namespace ombrelune {
namespace {

constexpr std::string_view kOrigin = "https://127.0.0.1:18443";

TEST(LocalRoutes, TakesRequestsApartAndAdmitsWhatTheInstalledReleaseAllows) {
    struct Case {
        const char* rest;
        const char* path;  // the path looked up; null when the address is refused before that
        bool admitted;     // by the installed game value "demo-1"
    };
    static constexpr Case kCases[] = {
        {"/img/a.png", "/img/a.png", true},
        {"/img/a.png?x=1&v=other", "/img/a.png", true},       // not gated: the query is no matter
        {"/src/game.js?v=demo-1#top", "/src/game.js", true},  // the fragment is no part of it
        {"/app/", "/app/index.html", true},
        {"/img/a%2Epng", "/img/a.png", true},
        {"/img/a%20b.png", "/img/a b.png", true},
        {"/img/a%2.png", nullptr, false},
        {"/img/%2e%2e/a.png", nullptr, false},
        {"/index.html", nullptr, false},  // the site always answers it
        {"/", nullptr, false},
        {"/neondb/x", nullptr, false},
        {"/src/game.js?v=demo-1", "/src/game.js", true},
        {"/src/game.js?t=1&v=demo-1", "/src/game.js", true},
        {"/src/game.js?v=demo-2", "/src/game.js", false},
        {"/src/game.js", "/src/game.js", false},
        {"/src/game.js?V=demo-1", "/src/game.js", false},
        {"/ui/a.css?v=demo-1", "/ui/a.css", true},
        {"/ui/a.css", "/ui/a.css", false},
        {"/assets/a.css", "/assets/a.css", true},
        {".evil.example/img/a.png", nullptr, false},
        {"img/a.png", nullptr, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.rest);
        const auto request = parse_local_request(kOrigin, std::string(kOrigin) + c.rest);
        ASSERT_EQ(request.has_value(), c.path != nullptr);
        if (!request)
            continue;
        EXPECT_EQ(request->path, c.path);
        EXPECT_EQ(request->admitted_by("demo-1"), c.admitted);
    }
    EXPECT_FALSE(parse_local_request(kOrigin, "https://example.com/img/a.png"));
    EXPECT_FALSE(parse_local_request(kOrigin, "http://127.0.0.1:18443/img/a.png"));
    // Without a game value no gated path is admitted, whatever the query says.
    EXPECT_FALSE(
        parse_local_request(kOrigin, std::string(kOrigin) + "/src/game.js?v=")->admitted_by(""));
    EXPECT_TRUE(parse_local_request(kOrigin, std::string(kOrigin) + "/img/a.png")->admitted_by(""));
}

}  // namespace
}  // namespace ombrelune
