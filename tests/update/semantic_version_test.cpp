#include "update/semantic_version.h"

#include <gtest/gtest.h>

namespace ombrelune::update {
namespace {

TEST(SemanticVersion, ReadsAndWritesTheStandardForm) {
    struct Case {
        const char* text;
        std::uint64_t major, minor, patch;
        std::size_t pre_release, build;
    };
    const Case kCases[] = {
        {"0.0.0", 0, 0, 0, 0, 0},
        {"1.2.3", 1, 2, 3, 0, 0},
        {"1.1.2-beta.1", 1, 1, 2, 2, 0},
        {"1.0.0-x-y-z.--", 1, 0, 0, 2, 0},
        {"1.0.0+20130313144700", 1, 0, 0, 0, 1},
        {"1.0.0-alpha+001.sha-5114f85", 1, 0, 0, 1, 2},
        {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, 0, 0},
        {"1.0.0-0.3.7", 1, 0, 0, 3, 0},
        {"1.0.0+0.0007", 1, 0, 0, 0, 2},  // leading zeros are allowed in build metadata
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        auto version = SemanticVersion::parse(c.text);
        ASSERT_TRUE(version) << version.error().message();
        EXPECT_EQ(version->major(), c.major);
        EXPECT_EQ(version->minor(), c.minor);
        EXPECT_EQ(version->patch(), c.patch);
        EXPECT_EQ(version->pre_release().size(), c.pre_release);
        EXPECT_EQ(version->build().size(), c.build);
        EXPECT_EQ(version->to_string(), c.text);
    }
}

TEST(SemanticVersion, RefusesWhatSemverDoesNotAllow) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case kCases[] = {
        {"", "expected major.minor.patch"},
        {"1.2", "expected major.minor.patch"},
        {"1.2.3.4", "patch is not a number"},
        {"v1.2.3", "major is not a number"},
        {" 1.2.3", "major is not a number"},
        {"1.2.3 ", "patch is not a number"},
        {"01.2.3", "major has a leading zero"},
        {"1.02.3", "minor has a leading zero"},
        {"1.2.03", "patch has a leading zero"},
        {"1..3", "minor is not a number"},
        {"-1.2.3", "expected major.minor.patch"},
        {"18446744073709551616.0.0", "major is too large"},
        {"1.2.3-", "empty pre-release"},
        {"1.2.3+", "empty build metadata"},
        {"1.2.3-alpha..1", "empty identifier"},
        {"1.2.3-alpha.", "empty identifier"},
        {"1.2.3-01", "numeric identifier \"01\" has a leading zero"},
        {"1.2.3-al_pha", "invalid character in identifier \"al_pha\""},
        {"1.2.3+build+2", "invalid character in identifier \"build+2\""},
        {"1.2.3-é", "invalid character in identifier \"é\""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        auto version = SemanticVersion::parse(c.text);
        ASSERT_FALSE(version);
        EXPECT_EQ(version.error().message(),
                  "invalid semantic version \"" + std::string(c.text) + "\": " + c.error);
    }
}

TEST(SemanticVersion, OrdersByPrecedence) {
    // Each version ranks strictly below the next; the pre-release part follows semver.org's
    // own example, numeric identifiers compare as numbers of any length.
    const char* kAscending[] = {
        "0.9.9",
        "1.0.0-0",
        "1.0.0-2",
        "1.0.0-11",
        "1.0.0-99999999999999999999",
        "1.0.0-100000000000000000000",
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0",
        "1.0.1",
        "1.9.0",
        "1.10.0",
        "2.0.0-Z",
        "2.0.0-a",
        "2.0.0",
        "10.0.0",
    };
    for (std::size_t i = 0; i < std::size(kAscending); ++i) {
        auto lower = SemanticVersion::parse(kAscending[i]);
        ASSERT_TRUE(lower);
        EXPECT_TRUE(*lower == *lower);
        for (std::size_t j = i + 1; j < std::size(kAscending); ++j) {
            SCOPED_TRACE(std::string(kAscending[i]) + " < " + kAscending[j]);
            auto higher = SemanticVersion::parse(kAscending[j]);
            ASSERT_TRUE(higher);
            EXPECT_TRUE(*lower < *higher);
            EXPECT_TRUE(*higher > *lower);
            EXPECT_FALSE(*lower == *higher);
        }
    }
}

TEST(SemanticVersion, IgnoresBuildMetadataInPrecedence) {
    auto a = SemanticVersion::parse("1.2.0+linux");
    auto b = SemanticVersion::parse("1.2.0+windows.7");
    auto c = SemanticVersion::parse("1.2.0");
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(*a == *b);
    EXPECT_TRUE(*a == *c);
    EXPECT_FALSE(*a > *c);
}

}  // namespace
}  // namespace ombrelune::update
