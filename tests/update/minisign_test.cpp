#include "update/minisign.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "minisign_tool.h"

namespace ombrelune::update {
namespace {

using testing::MinisignTool;
using testing::SignOptions;

const std::string kData = "MZ an installer, more or less\x00\xff\n";

MinisignPublicKey key(int which = 0) {
    auto parsed = parse_minisign_public_key(MinisignTool::get().public_key_text(which));
    EXPECT_TRUE(parsed);
    return parsed.value_or(MinisignPublicKey{});
}

MinisignSignature signature(std::string_view data, const SignOptions& options = {}) {
    auto parsed = parse_minisign_signature(MinisignTool::get().sign(data, options));
    EXPECT_TRUE(parsed);
    return parsed.value_or(MinisignSignature{});
}

TEST(Minisign, VerifiesWhatTheMinisignToolSigned) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        MinisignSignature made = signature(kData, {.legacy = legacy, .trusted_comment = "t\tx"});
        EXPECT_EQ(made.algorithm,
                  legacy ? MinisignAlgorithm::Legacy : MinisignAlgorithm::Prehashed);
        EXPECT_EQ(made.trusted_comment, "t\tx");
        EXPECT_EQ(made.untrusted_comment, "signature from minisign secret key");
        EXPECT_TRUE(verify_minisign(key(), made, kData));
        EXPECT_TRUE(verify_minisign(key(), signature("", {.legacy = legacy}), ""));
    }
}

TEST(Minisign, RefusesChangedDataSignatureOrComment) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const MinisignSignature good = signature(kData, {.legacy = legacy});

        std::string altered = kData;
        altered[3] ^= 0x01;
        std::string longer = kData + '\0';
        MinisignSignature flipped = good;
        flipped.signature[10] ^= 0x80;
        MinisignSignature comment = good;
        comment.trusted_comment += "\tversion:9.9.9";
        MinisignSignature global = good;
        global.global_signature[0] ^= 0x01;
        MinisignSignature other_algorithm = good;
        other_algorithm.algorithm =
            legacy ? MinisignAlgorithm::Prehashed : MinisignAlgorithm::Legacy;

        struct Case {
            const char* name;
            const MinisignSignature& signature;
            const std::string& data;
        };
        const Case kCases[] = {
            {"one bit of the data", good, altered}, {"a byte appended", good, longer},
            {"signature bit", flipped, kData},      {"trusted comment", comment, kData},
            {"global signature", global, kData},    {"algorithm", other_algorithm, kData},
        };
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.name);
            auto verified = verify_minisign(key(), c.signature, c.data);
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error().message(), kMinisignVerificationFailed);
        }
    }
}

TEST(Minisign, RefusesAnotherKey) {
    MinisignSignature by_other = signature(kData, {.key = 1});
    auto verified = verify_minisign(key(0), by_other, kData);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), kMinisignWrongKey);

    // Same key identifier but another key: the identifier is no proof, the check still fails.
    MinisignPublicKey impostor = key(1);
    impostor.key_id = key(0).key_id;
    verified = verify_minisign(impostor, signature(kData), kData);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), kMinisignVerificationFailed);
}

TEST(Minisign, ReadsTheKeyIdentifierAsMinisignPrintsIt) {
    std::string text = MinisignTool::get().public_key_text();
    // "untrusted comment: minisign public key <hex>": the identifier's bytes, last one first,
    // in upper-case hexadecimal without leading zeros.
    std::string printed = text.substr(text.find("key ") + 4);
    printed = printed.substr(0, printed.find('\n'));
    MinisignPublicKey parsed = key();
    std::string expected;
    for (auto it = parsed.key_id.rbegin(); it != parsed.key_id.rend(); ++it) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", *it);
        expected += hex;
    }
    expected.erase(0, expected.find_first_not_of('0'));
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(signature(kData).key_id, parsed.key_id);
}

TEST(Minisign, RefusesMalformedTexts) {
    const std::string key_text = MinisignTool::get().public_key_text();
    const std::string signature_text = MinisignTool::get().sign(kData);
    auto line = [](const std::string& text, int index) {
        std::size_t start = 0;
        for (int i = 0; i < index; ++i)
            start = text.find('\n', start) + 1;
        return text.substr(start, text.find('\n', start) - start);
    };
    const std::string key_line = line(key_text, 1);
    const std::string sig_line = line(signature_text, 1);
    const std::string trusted = line(signature_text, 2);
    const std::string global = line(signature_text, 3);
    const std::string untrusted = "untrusted comment: x\n";

    auto with_algorithm = [](const std::string& base64_line, const char* algorithm) {
        std::string bytes = decode_base64(base64_line).value();
        bytes.replace(0, 2, algorithm);
        return encode_base64(bytes);
    };

    // Accepted variations first: CRLF line ends and no final line end.
    std::string crlf = untrusted;
    crlf.insert(crlf.size() - 1, "\r");
    EXPECT_TRUE(parse_minisign_public_key(crlf + key_line + "\r\n"));
    EXPECT_TRUE(parse_minisign_public_key(untrusted + key_line));
    EXPECT_TRUE(parse_minisign_signature(untrusted + sig_line + "\n" + trusted + "\n" + global));

    struct Case {
        const char* name;
        std::string text;
    };
    const Case kKeys[] = {
        {"empty", ""},
        {"only the key line", key_line + "\n"},
        {"no comment prefix", "comment: x\n" + key_line + "\n"},
        {"blank line between", untrusted + "\n" + key_line + "\n"},
        {"third line", untrusted + key_line + "\nextra\n"},
        {"two line ends at the end", untrusted + key_line + "\n\n"},
        {"space in base64", untrusted + key_line.substr(0, 8) + " " + key_line.substr(9) + "\n"},
        {"truncated base64", untrusted + key_line.substr(0, key_line.size() - 4) + "\n"},
        {"signature algorithm", untrusted + with_algorithm(key_line, "ED") + "\n"},
        {"a signature line", untrusted + sig_line + "\n"},
    };
    for (const auto& c : kKeys) {
        SCOPED_TRACE(std::string("key: ") + c.name);
        auto parsed = parse_minisign_public_key(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), kMinisignInvalidEncoding);
    }

    const std::string rest = "\n" + trusted + "\n" + global + "\n";
    const Case kSignatures[] = {
        {"empty", ""},
        {"three lines", untrusted + sig_line + "\n" + trusted + "\n"},
        {"five lines", untrusted + sig_line + rest + "more\n"},
        {"no trusted prefix", untrusted + sig_line + "\ncomment: x\n" + global + "\n"},
        {"no untrusted prefix", "x\n" + sig_line + rest},
        {"unknown algorithm", untrusted + with_algorithm(sig_line, "Ex") + rest},
        {"key instead of signature", untrusted + key_line + rest},
        {"short global signature",
         untrusted + sig_line + "\n" + trusted + "\n" + global.substr(0, 84) + "\n"},
        {"global signature not base64",
         untrusted + sig_line + "\n" + trusted + "\n" + std::string(88, '*') + "\n"},
        {"too long", untrusted + sig_line + "\ntrusted comment: " +
                         std::string(kMaxMinisignTextSize, 'x') + "\n" + global + "\n"},
    };
    for (const auto& c : kSignatures) {
        SCOPED_TRACE(std::string("signature: ") + c.name);
        auto parsed = parse_minisign_signature(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), kMinisignInvalidEncoding);
    }
}

}  // namespace
}  // namespace ombrelune::update
