/*
 * Checks which site addresses the program may answer from its own files, and how addresses move to
 * a custom scheme and back. Both work on the text of an address alone, with no server, window or
 * file involved. An address has to start with the site's exact origin, and its decoded path has to
 * be among the published ones. Gated paths also need the current game value in the query.
 */
#include "platform/local_routes.h"

#include <gtest/gtest.h>

namespace ombrelune::platform {
namespace {

constexpr std::string_view kOrigin = "https://127.0.0.1:18443";
constexpr std::string_view kScheme = "ombrelune-files";

// Paths are listed decoded, so "/img/a b.png" is what a request for /img/a%20b.png finds.
// /index.html and /neondb/x are listed as well, to show that being published is not enough.
LocalRoutes demo_routes(std::string game_value = "demo-1") {
    LocalRoutes routes;
    routes.site_origin = std::string(kOrigin);
    routes.game_value = std::move(game_value);
    routes.paths = {"/img/a.png",    "/app/index.html", "/src/game.js", "/ui/a.css",
                    "/assets/a.css", "/index.html",     "/neondb/x",    "/img/a b.png"};
    return routes;
}

TEST(LocalRoutes, AnswerWhatTheInstallDataAdmits) {
    struct Case {
        const char* rest;
        bool answered;
    };
    // /src/game.js and /ui/a.css are gated: a parameter named exactly "v", in lower case and at
    // any place in the query, must equal demo-1. /assets/a.css is not gated, so the file ending
    // alone does not decide it. A broken escape such as %2. and an encoded ".." are refused.
    static constexpr Case kCases[] = {
        {"/img/a.png", true},
        {"/img/a.png?x=1&v=other", true},  // not gated: the query does not matter
        {"/img/b.png", false},             // not published
        {"/app/", true},                   // looked up as /app/index.html
        {"/img/a%2Epng", true},
        {"/img/a%20b.png", true},
        {"/img/a%2.png", false},
        {"/img/%2e%2e/a.png", false},
        {"/index.html", false},  // published, but the site always answers it
        {"/", false},
        {"/neondb/x", false},
        {"/src/game.js?v=demo-1", true},
        {"/src/game.js?t=1&v=demo-1", true},
        {"/src/game.js?v=demo-2", false},
        {"/src/game.js", false},
        {"/src/game.js?V=demo-1", false},
        {"/ui/a.css?v=demo-1", true},
        {"/ui/a.css", false},
        {"/assets/a.css", true},
        {".evil.example/img/a.png", false},
        {"img/a.png", false},
    };
    const LocalRoutes routes = demo_routes();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.rest);
        // The rest is joined straight to the origin, so ".evil.example/img/a.png" makes a
        // different host that begins with the site's text, and "img/a.png" runs into the port.
        EXPECT_EQ(routes_answer(routes, std::string(kOrigin) + c.rest), c.answered);
    }
    EXPECT_FALSE(routes_answer(routes, "https://example.com/img/a.png"));
    EXPECT_FALSE(routes_answer(routes, "http://127.0.0.1:18443/img/a.png"));
    // Without a game value no gated path is answered, whatever the query says.
    EXPECT_FALSE(routes_answer(demo_routes(""), std::string(kOrigin) + "/src/game.js?v="));
    // Paths that are not gated do not depend on the game value and are still answered.
    EXPECT_TRUE(routes_answer(demo_routes(""), std::string(kOrigin) + "/img/a.png"));
}

TEST(LocalRoutes, SchemeAddressesMapBothWays) {
    struct Case {
        const char* address;
        const char* mapped;
    };
    static constexpr Case kCases[] = {
        {"https://127.0.0.1:18443/img/a.png", "ombrelune-files://127.0.0.1:18443/img/a.png"},
        {"https://127.0.0.1:18443/src/game.js?v=demo-1#x",
         "ombrelune-files://127.0.0.1:18443/src/game.js?v=demo-1#x"},
        {"https://127.0.0.1:18443/", "ombrelune-files://127.0.0.1:18443/"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.address);
        // The two calls must undo each other, with query and fragment kept.
        EXPECT_EQ(to_scheme_address(kScheme, kOrigin, c.address), c.mapped);
        EXPECT_EQ(from_scheme_address(kScheme, kOrigin, c.mapped), c.address);
    }

    // Only the site's own addresses map, in either direction: a page may name any host under
    // the custom scheme, and the program must not fetch it.
    for (const char* outside :
         {"https://127.0.0.1:18444/img/a.png", "https://127.0.0.1:18443.evil.example/a.png",
          "https://127.0.0.1:18443", "http://127.0.0.1:18443/img/a.png"}) {
        // Another port, a longer host, a missing slash after the port and plain http each make the
        // address foreign.
        SCOPED_TRACE(outside);
        EXPECT_FALSE(to_scheme_address(kScheme, kOrigin, outside));
    }
    // Port 184430 begins with the digits of 18443, so the match has to end at the slash, not just
    // start alike.
    for (const char* foreign :
         {"ombrelune-files://evil.example/img/a.png", "ombrelune-files://127.0.0.1:184430/a.png",
          "ombrelune-files://127.0.0.1:18443", "ombrelune://127.0.0.1:18443/img/a.png",
          "ombrelune-filesx://127.0.0.1:18443/img/a.png", "https://127.0.0.1:18443/img/a.png"}) {
        SCOPED_TRACE(foreign);
        EXPECT_FALSE(from_scheme_address(kScheme, kOrigin, foreign));
    }
}

}  // namespace
}  // namespace ombrelune::platform
