#include "crypto/sha256.h"

#include <gtest/gtest.h>

namespace ombrelune {
namespace {

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const Case kCases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input.substr(0, 16));
        EXPECT_EQ(to_hex(sha256(c.input)), c.hex);
    }
}

TEST(Sha256, IncrementalEqualsOneShotAndRestarts) {
    std::string data(100000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + 7);
    Sha256 hasher;
    for (std::size_t at = 0; at < data.size(); at += 777)
        hasher.update(std::string_view(data).substr(at, 777));
    EXPECT_EQ(hasher.finish(), sha256(data));
    hasher.update("abc");
    EXPECT_EQ(to_hex(hasher.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, HashText) {
    EXPECT_TRUE(is_hash_text(std::string(64, 'a')));
    EXPECT_TRUE(is_hash_text("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(is_hash_text(std::string(63, 'a')));
    EXPECT_FALSE(is_hash_text(std::string(65, 'a')));
    EXPECT_FALSE(is_hash_text(std::string(64, 'A')));
    EXPECT_FALSE(is_hash_text(std::string(63, 'a') + "g"));
    // Every byte value in every position of an eight-byte group.
    for (std::size_t at : {0, 3, 7, 8, 60, 63}) {
        for (int value = 0; value < 256; ++value) {
            std::string text(64, '7');
            text[at] = static_cast<char>(value);
            const bool hex = (value >= '0' && value <= '9') || (value >= 'a' && value <= 'f');
            EXPECT_EQ(is_hash_text(text), hex) << "byte " << value << " at " << at;
        }
    }
}

}  // namespace
}  // namespace ombrelune
