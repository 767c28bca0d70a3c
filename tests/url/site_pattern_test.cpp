#include "url/site_pattern.h"

#include <gtest/gtest.h>

namespace ombrelune {
namespace {

struct Case {
    const char* address;
    bool matches;
};

void expect_matches(const SitePattern& pattern, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(pattern.matches(c.address), c.matches);
    }
}

TEST(SitePattern, HttpsSiteHostDefaultPortAnythingElse) {
    expect_matches(SitePattern("ombrelune.com.br"),
                   {
                       {"https://ombrelune.com.br/", true},
                       {"https://ombrelune.com.br", true},
                       {"https://ombrelune.com.br/app/?x=1#top", true},
                       {"HTTPS://OMBRELUNE.COM.BR/app/", true},
                       {"https://user:secret@ombrelune.com.br/app/", true},
                       {"https://ombrelune.com.br:443/app/", true},
                       {"https://%6Fmbrelune.com.br/", true},
                       {"https://ombrelune.com.br\\app\\", true},
                       {"http://ombrelune.com.br/", false},
                       {"wss://ombrelune.com.br/", false},
                       {"https://www.ombrelune.com.br/", false},
                       {"https://app.ombrelune.com.br/", false},
                       {"https://ombrelune.com.br./", false},
                       {"https://ombrelune.com.br:8443/", false},
                       {"https://ombrelune.com.br.evil.example/", false},
                       {"https://evil.example/ombrelune.com.br/", false},
                       {"https://ombrelune.com.br@evil.example/", false},
                       {"https://ombrelune.com.br%2F@evil.example/", false},
                       {"https://evil.example\\@ombrelune.com.br/", false},
                       {"ombrelune://localhost/index.html", false},
                       {"http://ombrelune.localhost/index.html", false},
                       {"ombrelune.com.br", false},
                       {"", false},
                   });
}

TEST(SitePattern, ConfiguredPortIsTheOnlyPort) {
    const SitePattern pattern("127.0.0.1", 8443);
    expect_matches(pattern, {
                                {"https://127.0.0.1:8443/app/", true},
                                {"https://0x7f.0.0.1:8443/", true},
                                {"https://127.0.0.1/app/", false},
                                {"https://127.0.0.1:443/", false},
                                {"https://localhost:8443/", false},
                            });
}

TEST(SitePattern, HostIsCanonicalised) {
    EXPECT_EQ(SitePattern("Ombrelune.COM.br").host(), "ombrelune.com.br");
    EXPECT_TRUE(SitePattern("b\u00FCcher.de").matches("https://xn--bcher-kva.de/"));
    EXPECT_TRUE(SitePattern("ombrelune.com.br", 443).matches("https://ombrelune.com.br:443/"));
    // Text that is not a host makes a pattern that matches nothing.
    for (const char* host : {"", "a b", "ombrelune.com.br/app", "u@ombrelune.com.br"}) {
        SCOPED_TRACE(host);
        const SitePattern pattern(host);
        EXPECT_FALSE(pattern.matches("https://ombrelune.com.br/"));
        EXPECT_FALSE(pattern.matches("https:///"));
    }
}

}  // namespace
}  // namespace ombrelune
