#include "update/release_feed.h"

#include <gtest/gtest.h>

namespace ombrelune::update {
namespace {

TEST(ReleaseFeed, ReadsTheFeedKeys) {
    auto feed = parse_release_feed(R"({
        "version": "v1.2.0",
        "notes": "Correções",
        "pub_date": "2024-05-01T12:00:00.123Z",
        "platforms": {
            "linux-x86_64": {"url": "https://a/x.AppImage", "signature": "c2ln"},
            "windows-x86_64": {"url": "https://a/setup.exe", "signature": "c2lnMg=="}
        },
        "extra": [1, 2, 3]
    })");
    ASSERT_TRUE(feed) << feed.error().message();
    EXPECT_EQ(feed->version.to_string(), "1.2.0");
    EXPECT_EQ(feed->notes, "Correções");
    EXPECT_EQ(feed->pub_date, "2024-05-01T12:00:00.123Z");
    ASSERT_TRUE(feed->platforms);
    ASSERT_EQ(feed->platforms->size(), 2u);
    EXPECT_EQ(feed->platforms->at(1).first, "windows-x86_64");
    EXPECT_EQ(feed->platforms->at(1).second, (ReleaseTarget{"https://a/setup.exe", "c2lnMg=="}));
}

TEST(ReleaseFeed, TakesTheVersionFromVersionOrName) {
    struct Case {
        const char* name;
        const char* body;
        const char* version;
    };
    const Case kCases[] = {
        {"plain", R"({"version":"1.2.0"})", "1.2.0"},
        {"leading v", R"({"version":"v1.2.0"})", "1.2.0"},
        {"several v", R"({"version":"vvv1.2.0-rc.1"})", "1.2.0-rc.1"},
        {"name in its place", R"({"name":"v2.0.0"})", "2.0.0"},
        {"version before name", R"({"name":"Ombrelune 2","version":"2.0.1"})", "2.0.1"},
        {"null version, name", R"({"version":null,"name":"3.0.0"})", "3.0.0"},
        {"null optional members", R"({"version":"1.0.0","notes":null,"pub_date":null,
                                      "platforms":null,"url":null})",
         "1.0.0"},
        {"duplicate unknown key", R"({"version":"1.0.0","x":1,"x":2})", "1.0.0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto feed = parse_release_feed(c.body);
        ASSERT_TRUE(feed) << feed.error().message();
        EXPECT_EQ(feed->version.to_string(), c.version);
    }
}

TEST(ReleaseFeed, RefusesWhatIsNotAFeed) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;
    };
    const Case kCases[] = {
        {"not JSON", "<html>404</html>", "expected value at line 1 column 1"},
        {"broken on line 2", "{\"version\": \"1.2.0\",\n \"notes\": }",
         "expected value at line 2 column 11"},
        {"empty body", "", "EOF while parsing a value at line 1 column 0"},
        {"an array", "[]", "the release feed is not a JSON object"},
        {"no version", R"({"notes":"x"})", "the release feed has no `version`"},
        {"version a number", R"({"version":1})", "`version` in the release feed is not a string"},
        {"name a number", R"({"name":2})", "`name` in the release feed is not a string"},
        {"version not semver", R"({"version":"1.2"})",
         "invalid semantic version \"1.2\": expected major.minor.patch"},
        {"only v", R"({"version":"v"})",
         "invalid semantic version \"\": expected major.minor.patch"},
        {"capital V", R"({"version":"V1.2.0"})",
         "invalid semantic version \"V1.2.0\": major is not a number"},
        {"duplicate version", R"({"version":"1.0.0","version":"9.0.0"})",
         "duplicate key `version` in the release feed"},
        {"notes a number", R"({"version":"1.0.0","notes":5})",
         "`notes` in the release feed is not a string"},
        {"pub_date not a date", R"({"version":"1.0.0","pub_date":"yesterday"})",
         "`pub_date` in the release feed is not an RFC 3339 date-time: \"yesterday\""},
        {"pub_date a number", R"({"version":"1.0.0","pub_date":1714564800})",
         "`pub_date` in the release feed is not a string"},
        {"platforms an array", R"({"version":"1.0.0","platforms":[]})",
         "`platforms` in the release feed is not an object"},
        {"target key twice",
         R"({"version":"1.0.0","platforms":{"windows-x86_64":{},"windows-x86_64":{}}})",
         "duplicate key `windows-x86_64` in the `platforms` object of the release feed"},
        {"too large",
         "{\"version\":\"1.0.0\",\"notes\":\"" + std::string(kMaxReleaseFeedSize, 'x') + "\"}",
         "the release feed is larger than 1048576 bytes"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto feed = parse_release_feed(c.body);
        ASSERT_FALSE(feed);
        EXPECT_EQ(feed.error().message(), c.error);
    }
}

TEST(ReleaseFeed, ChecksRfc3339DateTimes) {
    const char* kValid[] = {
        "2024-05-01T12:00:00Z", "2024-05-01t12:00:00z",      "2024-05-01 12:00:00Z",
        "2024-02-29T23:59:60Z", "2000-02-29T00:00:00+00:00", "2024-12-31T23:59:59.999999999-03:00",
        "0000-01-01T00:00:00Z", "2024-05-01T12:00:00+23:59",
    };
    const char* kInvalid[] = {
        "",
        "2024-05-01",
        "2024-05-01T12:00:00",       // no offset
        "2024-05-01T12:00Z",         // no seconds
        "2024-13-01T12:00:00Z",      // month 13
        "2024-00-01T12:00:00Z",      // month 0
        "2023-02-29T12:00:00Z",      // not a leap year
        "1900-02-29T12:00:00Z",      // century, not a leap year
        "2024-04-31T12:00:00Z",      // April has 30 days
        "2024-05-00T12:00:00Z",      // day 0
        "2024-05-01T24:00:00Z",      // hour 24
        "2024-05-01T12:60:00Z",      // minute 60
        "2024-05-01T12:00:61Z",      // second 61
        "2024-05-01T12:00:00.Z",     // empty fraction
        "2024-05-01T12:00:00+2:00",  // one-digit offset hour
        "2024-05-01T12:00:00+24:00",
        "2024-05-01T12:00:00+02:60",
        "2024-05-01T12:00:00+0200",
        "2024-05-01X12:00:00Z",
        "2024-5-01T12:00:00Z",
        "+2024-05-01T12:00:00Z",
        "2024-05-01T12:00:00ZZ",
        "2024-05-01T12:00:00Z ",
        "2024-05-01T12:00:00+02:00x",
        "Wed, 01 May 2024 12:00:00 GMT",
    };
    for (const char* text : kValid)
        EXPECT_TRUE(is_rfc3339_date_time(text)) << text;
    for (const char* text : kInvalid)
        EXPECT_FALSE(is_rfc3339_date_time(text)) << text;
}

TEST(ReleaseFeed, SelectsTheTargetOfThisBuild) {
    constexpr const char* kNoneFound =
        "none of the target keys \"windows-x86_64-nsis\", \"windows-x86_64\" was found in the "
        "`platforms` object of the release feed";
    struct Case {
        const char* name;
        const char* body;
        const char* url;  // expected url, or null for a failure
        const char* error;
    };
    const Case kCases[] = {
        {"both keys: the installer program's wins",
         R"({"version":"1.0.0","platforms":{
              "windows-x86_64":{"url":"https://h/plain.msi","signature":"b"},
              "windows-x86_64-nsis":{"url":"https://h/nsis.exe","signature":"a"}}})",
         "https://h/nsis.exe", nullptr},
        {"only the second key",
         R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h/p.exe","signature":"s"}}})",
         "https://h/p.exe", nullptr},
        {"first key without signature falls through",
         R"({"version":"1.0.0","platforms":{
              "windows-x86_64-nsis":{"url":"https://h/n.exe"},
              "windows-x86_64":{"url":"https://h/p.exe","signature":"s"}}})",
         "https://h/p.exe", nullptr},
        {"platforms win over the top level",
         R"({"version":"1.0.0","url":"https://h/top.exe","signature":"t",
             "platforms":{"windows-x86_64":{"url":"https://h/p.exe","signature":"s"}}})",
         "https://h/p.exe", nullptr},
        {"single-target form", R"({"version":"1.0.0","url":"https://h/top.exe","signature":"t"})",
         "https://h/top.exe", nullptr},
        {"neither key",
         R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://h/a","signature":"s"},
              "windows-aarch64":{"url":"https://h/b","signature":"s"}}})",
         nullptr, kNoneFound},
        {"empty platforms", R"({"version":"1.0.0","platforms":{}})", nullptr, kNoneFound},
        {"entry of the wrong type",
         R"({"version":"1.0.0","platforms":{"windows-x86_64":"https://h/p.exe"}})", nullptr,
         kNoneFound},
        {"entry with a member given twice",
         R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h/a","url":"https://h/b","signature":"s"}}})",
         nullptr, kNoneFound},
        {"single target without signature", R"({"version":"1.0.0","url":"https://h/top.exe"})",
         nullptr,
         "the release feed has neither a `platforms` object nor a top-level `url` and `signature`"},
        {"nothing to download", R"({"version":"1.0.0"})", nullptr,
         "the release feed has neither a `platforms` object nor a top-level `url` and `signature`"},
        {"plain http", R"({"version":"1.0.0","url":"http://h/top.exe","signature":"t"})", nullptr,
         "the installer address in the release feed is not an https address: http://h/top.exe"},
        {"upper-case scheme", R"({"version":"1.0.0","url":"HTTPS://h/top.exe","signature":"t"})",
         "HTTPS://h/top.exe", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto feed = parse_release_feed(c.body);
        ASSERT_TRUE(feed) << feed.error().message();
        auto target = select_release_target(*feed);
        if (c.url != nullptr) {
            ASSERT_TRUE(target) << target.error().message();
            EXPECT_EQ(target->url, c.url);
        } else {
            ASSERT_FALSE(target);
            EXPECT_EQ(target.error().message(), c.error);
        }
    }
}

}  // namespace
}  // namespace ombrelune::update
