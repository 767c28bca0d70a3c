#include "routes/local_routes.h"

#include <gtest/gtest.h>

namespace ombrelune {
namespace {

constexpr std::string_view kOrigin = "https://127.0.0.1:18443";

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
    static constexpr Case kCases[] = {
        {"/img/a.png", true},
        {"/img/a.png?x=1&v=other", true},     // not gated: the query does not matter
        {"/src/game.js?v=demo-1#top", true},  // the fragment is no part of the query
        {"/img/b.png", false},                // not published
        {"/app/", true},                      // looked up as /app/index.html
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
        EXPECT_EQ(routes_answer(routes, std::string(kOrigin) + c.rest), c.answered);
    }
    EXPECT_FALSE(routes_answer(routes, "https://example.com/img/a.png"));
    EXPECT_FALSE(routes_answer(routes, "http://127.0.0.1:18443/img/a.png"));
    // Without a game value no gated path is answered, whatever the query says.
    EXPECT_FALSE(routes_answer(demo_routes(""), std::string(kOrigin) + "/src/game.js?v="));
    EXPECT_TRUE(routes_answer(demo_routes(""), std::string(kOrigin) + "/img/a.png"));
}

TEST(LocalRoutes, SnapshotCarriesTheRoutesWhole) {
    LocalRoutes routes = demo_routes();
    // Bytes that a separator or a text format would trip on.
    routes.paths.insert(std::string("/a\0b:3:x", 9));
    routes.paths.insert("");
    routes.game_value = "12:v";
    const std::string snapshot = encode_local_routes(routes);
    const auto decoded = decode_local_routes(snapshot);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->site_origin, routes.site_origin);
    EXPECT_EQ(decoded->game_value, routes.game_value);
    EXPECT_EQ(decoded->paths, routes.paths);
    const auto empty = decode_local_routes(encode_local_routes(LocalRoutes{}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->paths.empty());

    // Nothing from a text it did not make, or from one cut short anywhere.
    for (const char* broken : {"", "5:short", "x:abc", "3:abc", "3:abc1:", "-1:a0:", "3:abc0:9"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(decode_local_routes(broken));
    }
    for (std::size_t cut = 0; cut < snapshot.size(); ++cut) {
        const auto shorter = decode_local_routes(std::string_view(snapshot).substr(0, cut));
        EXPECT_TRUE(!shorter || shorter->paths.size() < routes.paths.size()) << cut;
    }
}

TEST(LocalRoutes, PathSetKeepsEachPathOnceAcrossGrowth) {
    PathSet paths;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3000; ++i)
            EXPECT_EQ(paths.insert("/img/" + std::to_string(i) + ".png"), round == 0) << i;
    }
    EXPECT_EQ(paths.size(), 3000u);
    for (int i = 0; i < 3000; ++i)
        ASSERT_TRUE(paths.contains("/img/" + std::to_string(i) + ".png")) << i;
    for (const char* absent : {"/img/3000.png", "/img/0.pn", "img/0.png", "", "/img/0.png/"})
        EXPECT_FALSE(paths.contains(absent)) << absent;
    // A refused duplicate leaves nothing behind: the paths read back as they went in.
    EXPECT_EQ(paths[2999], "/img/2999.png");
    EXPECT_TRUE(paths.insert(""));
    EXPECT_TRUE(paths.contains(""));
    EXPECT_EQ(paths[3000], "");
}

}  // namespace
}  // namespace ombrelune
