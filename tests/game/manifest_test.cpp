#include "game/manifest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "game/served_map.h"

namespace ombrelune {
namespace {

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

std::string hash_of(std::size_t i) {
    std::string hash(64, '0');
    const std::string digits = std::to_string(i);
    hash.replace(64 - digits.size(), digits.size(), digits);
    return hash;
}

// A document with `count` distinct paths.
std::string document_with_files(std::size_t count) {
    std::string document = R"({"v":"1","game":"","files":{)";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            document += ',';
        document += "\"assets/f" + std::to_string(i) + ".png\":[1,\"" + hash_of(i) + "\"]";
    }
    return document + "}}";
}

TEST(ManifestReader, AcceptsTheJsonFormsAndRefusesEverythingElse) {
    const std::string h = "\"" + kHashA + "\"";
    struct Case {
        const char* name;
        std::string document;
        bool readable;
        std::string reason;  // a part of the refusal text, to be sure of why it was refused
    };
    const Case kCases[] = {
        {"object form", R"({"v":"1","game":"g","files":{"a.png":[5,)" + h + "]}}", true, ""},
        {"members in any order", R"({"files":{},"game":"","v":"1"})", true, ""},
        {"white space around", " \n\t{\"v\":\"1\" , \"game\":\"\",\"files\":{}}\r\n ", true, ""},
        {"array form", R"(["1","g",{"a.png":[5,)" + h + "]}]", true, ""},
        {"array form with two elements", R"(["1","g"])", false, "fewer than three"},
        {"array form with four elements", R"(["1","g",{},1])", false, "more than three"},
        {"other members skipped whatever their value",
         R"({"x":{"y":[1,-2.5e3,{"z":null}],"w":true},"v":"1","n":-1,"game":"",)"
         R"("s":"\u00e9","big":18446744073709551616,"neg":-9223372036854775809,"files":{}})",
         true, ""},
        {"a skipped member must still be JSON", R"({"x":[1,2,],"v":"1","game":"","files":{}})",
         false, ""},
        {"a skipped bad literal", R"({"x":nul,"v":"1","game":"","files":{}})", false,
         "bad literal"},
        {"skipped numbers of any magnitude",
         R"({"x":[1e400,-2.5e-92233720368547758093,0.0e+0],"v":"1","game":"","files":{}})", true,
         ""},
        {"a skipped bad number", R"({"x":01,"v":"1","game":"","files":{}})", false, ""},
        {"a skipped number without digits after the point",
         R"({"x":[1.],"v":"1","game":"","files":{}})", false, ""},
        {"a skipped number without exponent digits", R"({"x":[1e+],"v":"1","game":"","files":{}})",
         false, ""},
        {"a skipped lone minus", R"({"x":[-],"v":"1","game":"","files":{}})", false, ""},
        {"second v", R"({"v":"1","game":"","files":{},"v":"2"})", false, "second \"v\""},
        {"second v written with an escape", R"({"v":"1","game":"","files":{},"\u0076":"2"})", false,
         "second \"v\""},
        {"second game", R"({"v":"1","game":"","game":"","files":{}})", false, "second \"game\""},
        {"second files", R"({"v":"1","game":"","files":{},"files":{}})", false, "second \"files\""},
        {"no v", R"({"game":"","files":{}})", false, "no \"v\""},
        {"no game", R"({"v":"1","files":{}})", false, "no \"game\""},
        {"no files", R"({"v":"1","game":""})", false, "no \"files\""},
        {"v a number", R"({"v":1,"game":"","files":{}})", false, "\"v\" is not a string"},
        {"game null", R"({"v":"1","game":null,"files":{}})", false, "\"game\" is not a string"},
        {"files an array", R"({"v":"1","game":"","files":[]})", false, "not an object"},
        {"size 1.0", R"({"v":"1","game":"","files":{"a":[1.0,)" + h + "]}}", false, "size is not"},
        {"size -1", R"({"v":"1","game":"","files":{"a":[-1,)" + h + "]}}", false, "size is not"},
        {"size -0", R"({"v":"1","game":"","files":{"a":[-0,)" + h + "]}}", false, "size is not"},
        {"size 1e2", R"({"v":"1","game":"","files":{"a":[1e2,)" + h + "]}}", false, "size is not"},
        {"size as a string", R"({"v":"1","game":"","files":{"a":["5",)" + h + "]}}", false,
         "size is not"},
        {"size 2^64-1", R"({"v":"1","game":"","files":{"a":[18446744073709551615,)" + h + "]}}",
         true, ""},
        {"size 2^64", R"({"v":"1","game":"","files":{"a":[18446744073709551616,)" + h + "]}}",
         false, "size is not"},
        {"hash a number", R"({"v":"1","game":"","files":{"a":[1,2]}})", false, "hash is not"},
        {"entry with three elements", R"({"v":"1","game":"","files":{"a":[1,)" + h + ",1]}}", false,
         "more than two"},
        {"entry with one element", R"({"v":"1","game":"","files":{"a":[1]}})", false,
         "fewer than two"},
        {"entry an object", R"({"v":"1","game":"","files":{"a":{"size":1}}})", false,
         "not an array"},
        {"trailing value", R"({"v":"1","game":"","files":{}} {})", false, ""},
        {"trailing bracket", R"({"v":"1","game":"","files":{}}})", false, ""},
        {"unclosed", R"({"v":"1","game":"","files":{})", false, ""},
        {"empty document", "", false, ""},
        {"a string", R"("v")", false, ""},
        {"null", "null", false, ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"v\":\"1\",\"game\":\"\",\"files\":{}}", false, ""},
        {"invalid UTF-8 in game", "{\"v\":\"1\",\"game\":\"\xC3\",\"files\":{}}", false, ""},
        {"lone surrogate in game", R"({"v":"1","game":"\ud800","files":{}})", false, ""},
        {"control character in a path",
         "{\"v\":\"1\",\"game\":\"\",\"files\":{\"a\nb\":[1," + h + "]}}", false, ""},
        {"nesting at the limit",
         R"({"x":)" + std::string(127, '[') + std::string(127, ']') +
             R"(,"v":"1","game":"","files":{}})",
         true, ""},
        {"nesting past the limit",
         R"({"x":)" + std::string(128, '[') + std::string(128, ']') +
             R"(,"v":"1","game":"","files":{}})",
         false, "nested too deeply"},
        {"longer than the limit",
         R"({"v":"1","game":")" + std::string(kMaxManifestBytes, 'x') + R"(","files":{}})", false,
         "too large"},
        {"49999 files", document_with_files(49999), true, ""},
        {"50000 files", document_with_files(50000), false, "more than 49999"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto manifest = read_manifest(c.document);
        EXPECT_EQ(manifest.has_value(), c.readable) << (manifest ? "" : manifest.error().message());
        if (!manifest && !c.reason.empty()) {
            EXPECT_NE(manifest.error().message().find(c.reason), std::string::npos)
                << manifest.error().message();
        }
    }
}

TEST(ManifestReader, DecodesStringsAndKeepsTheMapsOrder) {
    const std::string document = R"({"v":"2024.1","game":"a\"b\\c\u00e9\ud83d\ude00",)"
                                 R"("files":{"b.png":[1,")" +
                                 kHashA + R"("],"a\/c.png":[2,")" + kHashA + R"("],"b.png":[3,")" +
                                 kHashB + R"("]}})";
    auto manifest = read_manifest(document);
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(manifest->v, "2024.1");
    EXPECT_EQ(manifest->game, "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80");
    // The later "b.png" replaced the earlier one where it stood.
    const std::vector<ManifestFile> expected = {{"b.png", 3, kHashB}, {"a/c.png", 2, kHashA}};
    EXPECT_EQ(std::vector(manifest->files().begin(), manifest->files().end()), expected);

    // Duplicates do not count twice towards the limit of distinct paths.
    std::string many = document_with_files(49999);
    many.insert(many.size() - 2, ",\"assets/f0.png\":[7,\"" + kHashB + "\"]");
    auto merged = read_valid_manifest(many);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(merged->files().size(), 49999u);
    EXPECT_EQ(merged->files().front(), (ManifestFile{"assets/f0.png", 7, kHashB}));
}

// Hashes are usually taken straight from the document; every other form must come out decoded
// and judged the same.
TEST(ManifestReader, ReadsHashesOfEveryForm) {
    struct Case {
        const char* name;
        std::string written;  // between the quotes
        std::string read;
        bool valid;
    };
    const Case kCases[] = {
        {"plain", kHashA, kHashA, true},
        {"with an escaped digit", "\\u0061" + kHashA.substr(1), kHashA, true},
        {"with an escaped quote", std::string(63, 'a') + "\\\"", std::string(63, 'a') + "\"",
         false},
        {"63 digits", std::string(63, 'a'), std::string(63, 'a'), false},
        {"65 digits", std::string(65, 'a'), std::string(65, 'a'), false},
        {"upper case", std::string(64, 'A'), std::string(64, 'A'), false},
        {"empty", "", "", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Also in the array form, where the hash is the document's last string.
        for (const std::string& document :
             {R"({"v":"1","game":"","files":{"a.png":[1,")" + c.written + R"("]}})",
              R"(["1","",{"a.png":[1,")" + c.written + R"("]}])"}) {
            auto manifest = read_manifest(document);
            ASSERT_TRUE(manifest) << manifest.error().message();
            ASSERT_EQ(manifest->files().size(), 1u);
            EXPECT_EQ(manifest->files()[0].hash, c.read);
            EXPECT_EQ(bool(read_valid_manifest(document)), c.valid);
        }
    }
    EXPECT_FALSE(read_manifest(R"({"v":"1","game":"","files":{"a":[1,"\x)" + kHashA + R"("]}})"));
}

// Paths too are usually taken straight from the document; every other form must come out decoded
// and judged the same.
TEST(ManifestReader, ReadsPathsOfEveryForm) {
    struct Case {
        const char* name;
        std::string member;  // the path as written, with what stands between it and the entry
        std::string read;
        bool valid;
    };
    const Case kCases[] = {
        {"plain", R"("img/a.png":)", "img/a.png", true},
        {"with an escaped slash", R"("img\/a.png":)", "img/a.png", true},
        {"with an escaped letter", R"("img/\u0061.png":)", "img/a.png", true},
        {"with an escaped quote at the end", R"("img/a\"":)", "img/a\"", false},
        {"with a backslash", R"("img\\a.png":)", "img\\a.png", false},
        {"white space before the colon", R"("img/a.png" :)", "img/a.png", true},
        {"white space after the colon", "\"img/a.png\":\n", "img/a.png", true},
        {"empty", R"("":)", "", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string document =
            R"({"v":"1","game":"","files":{)" + c.member + "[1,\"" + kHashA + "\"]}}";
        auto manifest = read_manifest(document);
        ASSERT_TRUE(manifest) << manifest.error().message();
        ASSERT_EQ(manifest->files().size(), 1u);
        EXPECT_EQ(manifest->files()[0].path, c.read);
        EXPECT_EQ(bool(read_valid_manifest(document)), c.valid);
    }
}

// Only the last value of a path counts, for the rules as for the record.
TEST(ManifestValidity, ADuplicatePathIsJudgedByItsLastValue) {
    const std::string a = "\"" + kHashA + "\"";
    const std::string bad = "\"" + std::string(64, 'A') + "\"";
    struct Case {
        const char* name;
        std::string files;
        bool valid;
    };
    const Case kCases[] = {
        {"bad hash replaced", R"("x":[1,)" + bad + R"(],"x":[1,)" + a + "]", true},
        {"good hash replaced by a bad one", R"("x":[1,)" + a + R"(],"x":[1,)" + bad + "]", false},
        {"size too large replaced", R"("x":[268435456,)" + a + R"(],"x":[1,)" + a + "]", true},
        {"bad value replaced twice",
         R"("x":[1,)" + bad + R"(],"x":[1,)" + bad + R"(],"x":[2,)" + a + "]", true},
        {"a bad path stays bad", R"("x..":[1,)" + a + R"(],"x..":[1,)" + a + "]", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string document = R"({"v":"1","game":"","files":{)" + c.files + "}}";
        auto manifest = read_manifest(document);
        ASSERT_TRUE(manifest) << manifest.error().message();
        EXPECT_EQ(is_valid(*manifest), c.valid);
        EXPECT_EQ(bool(read_valid_manifest(document)), c.valid);
    }

    // Repeats far apart and close together, across the reader's internal batches: every path
    // stays at its first place and takes its last value.
    std::string many = document_with_files(3000);
    many.insert(many.size() - 2, ",\"assets/f5.png\":[5,\"" + kHashA + "\"]" +
                                     ",\"assets/f2999.png\":[6,\"" + kHashB + "\"]" +
                                     ",\"new.png\":[7,\"" + kHashA + "\"]" +
                                     ",\"assets/f5.png\":[8,\"" + kHashB + "\"]");
    auto merged = read_valid_manifest(many);
    ASSERT_TRUE(merged) << merged.error().message();
    ASSERT_EQ(merged->files().size(), 3001u);
    EXPECT_EQ(merged->files()[5], (ManifestFile{"assets/f5.png", 8, kHashB}));
    EXPECT_EQ(merged->files()[2999], (ManifestFile{"assets/f2999.png", 6, kHashB}));
    EXPECT_EQ(merged->files()[3000], (ManifestFile{"new.png", 7, kHashA}));
    EXPECT_EQ(merged->files()[6], (ManifestFile{"assets/f6.png", 1, hash_of(6)}));
}

TEST(ManifestValidity, RulesRefuseEveryBadField) {
    struct Case {
        const char* name;
        std::string v;
        std::string path;
        std::string hash;
        std::uint64_t size;
        bool valid;
    };
    const std::string ok = "assets/img-01_b.png";
    const Case kCases[] = {
        {"a plain manifest", "1", ok, kHashA, 10, true},
        {"v of 63 bytes", std::string(63, 'v'), ok, kHashA, 10, true},
        {"v of 64 bytes", std::string(64, 'v'), ok, kHashA, 10, false},
        {"empty v", "", ok, kHashA, 10, false},
        {"path of 299 bytes", "1", std::string(299, 'p'), kHashA, 10, true},
        {"path of 300 bytes", "1", std::string(300, 'p'), kHashA, 10, false},
        {"empty path", "1", "", kHashA, 10, false},
        {"path with a space", "1", "a b.png", kHashA, 10, false},
        {"path with a non-ASCII letter", "1", "\xC3\xA9.png", kHashA, 10, false},
        {"path going up", "1", "x/../y", kHashA, 10, false},
        {"two dots inside a name", "1", "a..b", kHashA, 10, false},
        {"path beginning with a slash", "1", "/x", kHashA, 10, false},
        {"path with a drive colon", "1", "c:x", kHashA, 10, false},
        {"path with a backslash", "1", "a\\b", kHashA, 10, false},
        {"path with a query mark", "1", "a?b", kHashA, 10, false},
        {"path with a percent sign", "1", "a%2e", kHashA, 10, false},
        {"path with a NUL", "1", std::string("a\0b", 3), kHashA, 10, false},
        {"hash in uppercase", "1", ok, std::string(64, 'A'), 10, false},
        {"hash of 63 digits", "1", ok, std::string(63, 'a'), 10, false},
        {"hash of 65 digits", "1", ok, std::string(65, 'a'), 10, false},
        {"hash with a non-hex letter", "1", ok, std::string(63, 'a') + "g", 10, false},
        {"size 268435455", "1", ok, kHashA, 268435455, true},
        {"size 268435456", "1", ok, kHashA, 268435456, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Manifest manifest{
            c.v, "any game text", {{"first.png", 1, kHashB}, {c.path, c.size, c.hash}}};
        EXPECT_EQ(is_valid(manifest), c.valid);
    }

    // Every byte value at places read eight at a time and at places read one by one.
    for (std::size_t at : {1, 7, 8, 15, 16, 19}) {
        for (int value = 0; value < 256; ++value) {
            std::string path = "abcdefghijklmnopqrst";
            path[at] = static_cast<char>(value);
            const bool allowed = (value >= 'a' && value <= 'z') || (value >= 'A' && value <= 'Z') ||
                                 (value >= '0' && value <= '9') || value == '/' || value == '.' ||
                                 value == '_' || value == '-';
            EXPECT_EQ(is_valid(Manifest{"1", "", {{path, 1, kHashA}}}), allowed)
                << "byte " << value << " at " << at;
        }
    }

    // "..", and a lone ".", at every place of paths of many lengths, across the seams where
    // paths are read in pieces; and a bad digit at every place of a hash. Through the reader,
    // which checks while it copies, as well as through is_valid.
    auto reads_valid = [](const std::string& path, const std::string& hash) {
        return read_valid_manifest(R"({"v":"1","game":"","files":{")" + path + R"(":[1,")" + hash +
                                   R"("]}})")
            .has_value();
    };
    for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            std::string lone(length, 'a');
            lone[at] = '.';
            EXPECT_TRUE(reads_valid(lone, kHashA)) << lone;
            EXPECT_TRUE(is_valid(Manifest{"1", "", {{lone, 1, kHashA}}})) << lone;
            if (at + 1 == length)
                continue;
            std::string pair = lone;
            pair[at + 1] = '.';
            EXPECT_FALSE(reads_valid(pair, kHashA)) << pair;
            EXPECT_FALSE(is_valid(Manifest{"1", "", {{pair, 1, kHashA}}})) << pair;
        }
    }
    for (std::size_t at = 0; at < 64; ++at) {
        std::string hash = kHashA;
        hash[at] = 'g';
        EXPECT_FALSE(reads_valid("a.png", hash)) << hash;
    }
    EXPECT_TRUE(reads_valid("a.png", kHashA));

    EXPECT_TRUE(is_valid(Manifest{"1", "", {}})) << "an empty files map is valid";
    Manifest full{"1", "", {}};
    for (std::size_t i = 0; i < 49999; ++i)
        full.add_file("f" + std::to_string(i), 1, hash_of(i));
    EXPECT_TRUE(is_valid(full));
    full.add_file("one-more", 1, kHashA);
    EXPECT_FALSE(is_valid(full));
}

// The rule named for a path is the first one it breaks, and a path is named exactly when the
// validity check refuses it, so a tool's report never disagrees with what the shell accepts.
TEST(ManifestValidity, NamesTheFirstPathRuleBroken) {
    struct Case {
        std::string path;
        std::optional<PathRule> rule;
    };
    const Case kCases[] = {
        {"assets/img-01_b.png", std::nullopt},
        {std::string(299, 'p'), std::nullopt},
        {".hidden/x.y", std::nullopt},
        {"", PathRule::Length},
        {std::string(300, 'p'), PathRule::Length},
        {"/x/../y", PathRule::DotDot},
        {"a..b", PathRule::DotDot},
        {"/x", PathRule::LeadingSlash},
        {"/c:x", PathRule::LeadingSlash},
        {"c:x", PathRule::BackslashOrColon},
        {"a\\b", PathRule::BackslashOrColon},
        {"a b.png", PathRule::Characters},
        {"\xC3\xA9.png", PathRule::Characters},
        {std::string("a\0b", 3), PathRule::Characters},
        {"a?b", PathRule::Characters},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(broken_path_rule(c.path), c.rule);
        EXPECT_EQ(is_valid(Manifest{"1", "", {{c.path, 1, kHashA}}}), !c.rule.has_value());
    }
    for (int value = 0; value < 256; ++value) {
        const std::string path = "ab" + std::string(1, static_cast<char>(value)) + "cd";
        EXPECT_EQ(broken_path_rule(path).has_value(),
                  !is_valid(Manifest{"1", "", {{path, 1, kHashA}}}))
            << "byte " << value;
    }
}

// The document in a buffer of its own with the reader's padding after it, as the install record
// is read.
LargeBuffer buffer_of(const std::string& document) {
    LargeBuffer buffer(document.size() + kManifestPadding);
    std::memcpy(buffer.get(), document.data(), document.size());
    std::memset(buffer.get() + document.size(), 0, kManifestPadding);
    return buffer;
}

TEST(PlainManifestReader, ReadsTheWrittenFormAsTheFullReaderDoes) {
    Manifest many{"2024.11.05-r3", "caf\xC3\xA9 \xF0\x9F\x8E\xB2", {}};
    for (std::size_t i = 0; i < 3000; ++i)
        many.add_file("assets/set_" + std::to_string(i % 7) + "/" + std::to_string(i) + ".webp",
                      (i * 104729) % (std::uint64_t{1} << 28), hash_of(i));
    const Manifest kManifests[] = {
        {"1", "", {}},
        {"v", "g", {{"a", 0, kHashA}, {"b/c.d-e_F9", 268435455, kHashB}}},
        {"x", "https://ombrelune.com.br/jogo/index.html", {{std::string(299, 'p'), 1, kHashA}}},
        many,
    };
    for (const Manifest& manifest : kManifests) {
        SCOPED_TRACE(manifest.v);
        const std::string document = write_manifest(manifest);
        LargeBuffer buffer = buffer_of(document);
        auto plain = read_plain_manifest(buffer, document.size());
        ASSERT_TRUE(plain);
        EXPECT_EQ(buffer.get(), nullptr) << "the manifest keeps the buffer its texts lie in";
        const auto full = read_valid_manifest(document);
        ASSERT_TRUE(full) << full.error().message();
        EXPECT_EQ(plain->manifest, *full);
        // The index finds every path, under its own number, and nothing else.
        const auto files = plain->manifest.files();
        const auto path_at = [files](std::uint32_t i) { return files[i].path; };
        ASSERT_EQ(plain->index.size(), files.size());
        for (std::uint32_t i = 0; i < files.size(); ++i)
            ASSERT_EQ(plain->index.find(std::string(files[i].path), path_at), i) << files[i].path;
        EXPECT_EQ(plain->index.find("absent", path_at), std::nullopt);
    }
}

TEST(PlainManifestReader, LeavesEveryOtherDocumentToTheFullReader) {
    const std::string entry = R"("a":[1,")" + kHashA + R"("])";
    const std::string plain = R"({"v":"1","game":"g","files":{)" + entry + "}}";
    const std::vector<std::string> kOthers = {
        // Valid manifests in another form: the full reader reads them.
        R"( {"v":"1","game":"g","files":{)" + entry + "}}",
        R"({"v":"1","game":"g","files":{)" + entry + "}}\n",
        R"({"v":"1","game":"g","files":{ )" + entry + "}}",
        R"({"game":"g","v":"1","files":{)" + entry + "}}",
        R"({"v":"1","game":"g","files":{)" + entry + R"(},"x":null})",
        R"(["1","g",{)" + entry + "}]",
        R"({"v":"\u0031","game":"g","files":{)" + entry + "}}",
        R"({"v":"1","game":"\/","files":{)" + entry + "}}",
        R"({"v":"1","game":"g","files":{"\u0061":[1,")" + kHashA + R"("]}})",
        R"({"v":"1","game":"g","files":{"a":[1,"\u0061)" + kHashA.substr(1) + R"("]}})",
        R"({"v":"1","game":"g","files":{)" + entry + "," + entry + "}}",  // a path twice
        R"({"v":"1","game":"g","files":{"a":[1.0,")" + kHashA + R"("]}})",
        // Not valid manifests, or not JSON: the full reader refuses them.
        R"({"v":"","game":"g","files":{)" + entry + "}}",
        R"({"v":"1","game":"g","files":{"../a":[1,")" + kHashA + R"("]}})",
        R"({"v":"1","game":"g","files":{"":[1,")" + kHashA + R"("]}})",
        R"({"v":"1","game":"g","files":{")" + std::string(300, 'p') + R"(":[1,")" + kHashA +
            R"("]}})",
        R"({"v":"1","game":"g","files":{"a":[268435456,")" + kHashA + R"("]}})",
        R"({"v":"1","game":"g","files":{"a":[1234567890,")" + kHashA + R"("]}})",
        R"({"v":"1","game":"g","files":{"a":[01,")" + kHashA + R"("]}})",
        R"({"v":"1","game":"g","files":{"a":[-1,")" + kHashA + R"("]}})",
        R"({"v":"1","game":"g","files":{"a":[1,"A)" + kHashA.substr(1) + R"("]}})",
        R"({"v":"1","game":"g","files":{"a":[1,")" + kHashA + R"(a"]}})",
        R"({"v":"1","game":"g","files":{"a":[1,")" + kHashA + R"(",2]}})",
        R"({"v":"1","game":"\x01","files":{)" + entry + "}}",
        R"({"v":"1","game":"\xC3","files":{)" + entry + "}}",
        plain + "}",
        plain + "x",
    };
    for (const std::string& document : kOthers) {
        SCOPED_TRACE(document);
        LargeBuffer buffer = buffer_of(document);
        const char* before = buffer.get();
        EXPECT_FALSE(read_plain_manifest(buffer, document.size()));
        EXPECT_EQ(buffer.get(), before) << "the buffer stays with the caller";
    }
    // Every part of a record cut short, each in a buffer of exactly its length with the padding
    // after it, so that a read past the end shows under the address sanitizer.
    LargeBuffer whole = buffer_of(plain);
    ASSERT_TRUE(read_plain_manifest(whole, plain.size()));
    for (std::size_t length = 0; length < plain.size(); ++length) {
        const std::string cut = plain.substr(0, length);
        LargeBuffer buffer = buffer_of(cut);
        EXPECT_FALSE(read_plain_manifest(buffer, cut.size())) << cut;
    }
}

// A fetched document, filled piece by piece as a response body is: the written form, with or
// without white space after it, is read in one pass and brings its index; every other form
// goes to the full reader; either way the result is the full reader's.
TEST(PaddedDocument, ReadsEveryFormAsTheFullReaderDoes) {
    const std::string entries = R"("a":[1,")" + kHashA + R"("],"b/c.png":[20,")" + kHashB + R"("])";
    const std::string plain = R"({"v":"1","game":"g","files":{)" + entries + "}}";
    const std::string pretty =
        "{ \"v\": \"1\", \"game\": \"g\",\n  \"files\": {" + entries + "}\n}";
    struct Case {
        std::string document;
        bool read_in_one_pass;
    };
    const Case kCases[] = {
        {plain, true},
        {plain + "\n", true},
        {plain + " \r\n\t", true},
        {document_with_files(3000), true},
        {" " + plain, false},
        {pretty, false},
        {R"({"v":"1","game":"g","files":{)" + entries + "," + entries + "}}", false},
        {plain + "x", false},
        {R"({"v":"","game":"g","files":{)" + entries + "}}", false},
        {"\n", false},
    };
    for (const Case& c : kCases) {
        for (const std::size_t expected : {std::size_t{0}, c.document.size(), std::size_t{5}}) {
            SCOPED_TRACE(c.document.substr(0, 80) + " / room for " + std::to_string(expected));
            PaddedDocument document(expected);
            for (std::size_t at = 0; at < c.document.size(); at += 7)
                document.append(std::string_view(c.document).substr(at, 7));
            ASSERT_EQ(document.text(), c.document);
            const auto full = read_valid_manifest(c.document);
            auto read = read_valid_manifest(document);
            ASSERT_EQ(read.has_value(), full.has_value());
            if (!full)
                continue;
            EXPECT_EQ(read->manifest, *full);
            EXPECT_EQ(read->index.size(), c.read_in_one_pass ? full->files().size() : 0u);
            EXPECT_EQ(document.size(), c.read_in_one_pass ? 0u : c.document.size())
                << "the one-pass reader's manifest keeps the document's buffer";
            const auto files = read->manifest.files();
            const auto path_at = [files](std::uint32_t i) { return files[i].path; };
            for (std::uint32_t i = 0; i < read->index.size(); ++i)
                ASSERT_EQ(read->index.find(std::string(files[i].path), path_at), i);
        }
    }
}

TEST(ManifestWriter, WritesTheCompactFormThatReadsBackTheSame) {
    const Manifest manifest{
        "2024.11", "tab\there \"q\" \\ \xC3\xA9", {{"img/a.png", 1234, kHashA}, {"b", 0, kHashB}}};
    EXPECT_EQ(write_manifest(manifest), R"({"v":"2024.11","game":"tab\there \"q\" \\ )"
                                        "\xC3\xA9"
                                        R"(","files":{"img/a.png":[1234,")" +
                                            kHashA + R"("],"b":[0,")" + kHashB + R"("]}})");
    EXPECT_EQ(write_manifest(Manifest{"1", "", {}}), R"({"v":"1","game":"","files":{}})");

    Manifest large{"1", std::string("\x01\x1f\x7f", 3), {}};
    for (std::size_t i = 0; i < 1000; ++i)
        large.add_file("dir/" + std::to_string(i * 7919 % 1000), i << 20, hash_of(i));
    for (const Manifest& m : {manifest, large}) {
        auto back = read_manifest(write_manifest(m));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, m);
    }

    // In pieces: the same bytes, none much over 64 KiB, and no piece after the sink says stop.
    for (std::size_t files = 1000; files <= 3000; files += 2000) {
        Manifest many{"1", "g", {}};
        for (std::size_t i = 0; i < files; ++i)
            many.add_file("dir/" + std::to_string(i), i, hash_of(i));
        std::vector<std::string> pieces;
        write_manifest_pieces(many, [&](std::string_view piece) {
            pieces.emplace_back(piece);
            return true;
        });
        std::string joined;
        for (const std::string& piece : pieces) {
            EXPECT_LE(piece.size(), 65536u + 400u);
            joined += piece;
        }
        EXPECT_EQ(joined, write_manifest(many));
        ASSERT_GT(pieces.size(), 1u);
        int handed = 0;
        write_manifest_pieces(many, [&](std::string_view) { return ++handed < 2; });
        EXPECT_EQ(handed, 2);
    }
}

}  // namespace
}  // namespace ombrelune
