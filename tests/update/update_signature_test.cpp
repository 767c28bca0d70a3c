#include "update/update_signature.h"

#include <gtest/gtest.h>

#include "minisign_tool.h"
#include "update/minisign.h"

namespace ombrelune::update {
namespace {

using testing::MinisignTool;

const std::string kInstaller = "MZ\x90\x00 installer bytes";

TEST(UpdateSignature, ReadsTheVersionField) {
    struct Case {
        const char* comment;
        std::optional<std::string_view> version;
    };
    const Case kCases[] = {
        {"timestamp:1\tfile:setup.exe\tversion:1.2.0", "1.2.0"},
        {"version:1.2.0", "1.2.0"},
        {"version:", ""},
        {"a\tversion:1.0.0\tversion:2.0.0", "1.0.0"},
        {"timestamp:1\tfile:setup.exe", std::nullopt},
        {"timestamp:1 version:1.2.0", std::nullopt},  // a space is no field separator
        {"Version:1.2.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(signed_version(c.comment), c.version);
    }
}

TEST(UpdateSignature, AcceptsTheCompiledInKeyForm) {
    const std::string key = MinisignTool::get().public_key_base64();
    // minisign writes the key identifier without leading zeros, so the wrapped text is 111 to
    // 113 bytes: 148 or 152 characters of base64, 152 nearly always.
    EXPECT_TRUE(key.size() == 152 || key.size() == 148) << key.size();
    const std::string signature = MinisignTool::get().sign_base64(kInstaller);
    EXPECT_TRUE(verify_update_signature(key, signature, kInstaller, "1.2.0"));
    EXPECT_TRUE(verify_update_signature(" " + key + "\n", signature + "\n", kInstaller, "1.2.0"));
}

TEST(UpdateSignature, ChecksTheSignedVersionAgainstTheFeed) {
    const std::string key = MinisignTool::get().public_key_base64();
    struct Case {
        const char* name;
        const char* comment;
        const char* feed_version;
        std::string error;  // empty: accepted
    };
    const Case kCases[] = {
        {"same version", "timestamp:1700000000\tfile:setup.exe\tversion:1.2.0", "1.2.0", ""},
        {"no version field", "timestamp:1700000000\tfile:setup.exe", "1.2.0", ""},
        {"older release re-served", "timestamp:1700000000\tversion:1.1.0", "1.2.0",
         "The update was signed for version 1.1.0 but the update endpoint announced version "
         "1.2.0. The endpoint response may have been tampered with to force installing a "
         "different release."},
        {"pre-release", "version:1.2.0-rc.1", "1.2.0",
         version_mismatch_text("1.2.0-rc.1", "1.2.0")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        for (bool legacy : {false, true}) {
            const std::string signature = MinisignTool::get().sign_base64(
                kInstaller, {.legacy = legacy, .trusted_comment = c.comment});
            auto verified = verify_update_signature(key, signature, kInstaller, c.feed_version);
            if (c.error.empty()) {
                EXPECT_TRUE(verified) << verified.error().message();
            } else {
                ASSERT_FALSE(verified);
                EXPECT_EQ(verified.error().message(), c.error);
            }
        }
    }
}

TEST(UpdateSignature, FailsBeforeLookingAtTheVersion) {
    const std::string key = MinisignTool::get().public_key_base64();
    const std::string other_key = MinisignTool::get().public_key_base64(1);
    // All signed for another version than the feed's, so that a check done in the wrong order
    // would report the mismatch instead.
    const std::string signature =
        MinisignTool::get().sign_base64(kInstaller, {.trusted_comment = "version:0.0.1"});
    const std::string by_other =
        MinisignTool::get().sign_base64(kInstaller, {.key = 1, .trusted_comment = "version:0.0.1"});
    std::string altered = kInstaller;
    altered.back() ^= 0x20;

    struct Case {
        const char* name;
        std::string key, signature, installer;
        std::string_view error;
    };
    const Case kCases[] = {
        {"altered bytes", key, signature, altered, kMinisignVerificationFailed},
        {"another key's signature", key, by_other, kInstaller, kMinisignWrongKey},
        {"verified with another key", other_key, signature, kInstaller, kMinisignWrongKey},
        {"signature not base64", key, "not base64!", kInstaller, kMinisignInvalidEncoding},
        {"signature field holds the raw text", key, MinisignTool::get().sign(kInstaller),
         kInstaller, kMinisignInvalidEncoding},
        {"key not base64", "RWQ=" + key, signature, kInstaller, kMinisignInvalidEncoding},
        {"key is the bare key line", "RWTJMvczMBALDfIL2DXBb9HDoo68zojCJChHW8vhPpZDUXv7Mnmae1MN",
         signature, kInstaller, kMinisignInvalidEncoding},
        {"empty key", "", signature, kInstaller, kMinisignInvalidEncoding},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_update_signature(c.key, c.signature, c.installer, "1.2.0");
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().message(), c.error);
    }
}

}  // namespace
}  // namespace ombrelune::update
