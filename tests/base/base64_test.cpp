/*
 * Holds encode_base64 and decode_base64 to one spelling for each byte string: a table fixes which
 * texts are accepted or refused, and a loop encodes inputs of growing length and reads them back.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace ombrelune {
namespace {

TEST(Base64, DecodesOnlyCanonicalText) {
    struct Case {
        const char* text;
        const char* bytes;  // null: refused
    };
    // Both "TQ==" and "TR==" carry the byte "M" in their first 8 bits; they differ in the 4 bits
    // left over, which must be zero.
    const Case kCases[] = {
        {"", ""},
        {"TQ==", "M"},
        {"TWE=", "Ma"},
        {"TWFu", "Man"},
        {"+/+/", "\xfb\xff\xbf"},
        {"TR==", nullptr},  // unused bits set
        {"TWF=", nullptr},  // unused bits set
        {"TQ", nullptr},    // padding missing
        {"TQ=", nullptr},   // padding short
        {"T===", nullptr},  // too much padding
        {"====", nullptr},
        {"TQ==TQ==", nullptr},  // padding inside
        {"TW u", nullptr},
        {"TWFu\n", nullptr},
        {"TW-_", nullptr},  // URL-safe alphabet
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_base64(c.text);
        if (c.bytes == nullptr) {
            EXPECT_FALSE(decoded);
        } else {
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, c.bytes);
            EXPECT_EQ(encode_base64(*decoded), c.text);
        }
    }
}

TEST(Base64, EncodesEveryLengthAndReadsItBack) {
    std::string bytes;
    for (int length = 0; length < 70; ++length) {
        SCOPED_TRACE(length);
        const std::string text = encode_base64(bytes);
        EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        auto decoded = decode_base64(text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, bytes);
        // Appended after the checks, so the first pass runs on no bytes. The cast wraps: length 7
        // gives 270, stored as 14.
        bytes += static_cast<char>(length * 37 + 11);
    }
}

}  // namespace
}  // namespace ombrelune
