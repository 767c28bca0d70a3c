#include "game/install_record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ombrelune {
namespace {

namespace fs = std::filesystem;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// A distinct hash text for each number.
std::string to_hex_hash(int n) {
    std::string text(64, '0');
    for (int i = 63; n != 0; --i, n /= 16)
        text[static_cast<std::size_t>(i)] = "0123456789abcdef"[n % 16];
    return text;
}

// A fresh folder per test, removed afterwards.
class InstallRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        m_root = fs::temp_directory_path() / ("ombrelune-install-" + std::to_string(random()));
        fs::create_directories(m_root);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_root))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_root;
};

TEST_F(InstallRecord, CreateFilesDirMakesTheStoreFolder) {
    create_files_dir(m_root / "a" / "game");
    EXPECT_TRUE(fs::is_directory(m_root / "a" / "game" / "f"));
    write(m_root / "file", "");
    create_files_dir(m_root / "file");  // a file in the way is ignored
}

TEST_F(InstallRecord, WriteReplacesTheRecordInOneStepAndReadsBack) {
    const Manifest first{"1", "g1", {{"img/a.png", 3, kHashA}}};
    const Manifest second{"2", "g2", {{"img/b.png", 4, kHashB}, {"c", 0, kHashA}}};
    ASSERT_TRUE(write_install_record(m_root, first));
    ASSERT_TRUE(write_install_record(m_root, second));
    EXPECT_EQ(entries(), std::vector<std::string>{"installed.json"});
    EXPECT_EQ(read(m_root / "installed.json"), write_manifest(second));
    auto back = read_valid_manifest(read(m_root / "installed.json"));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, second);
}

TEST_F(InstallRecord, TheSameRecordIsNotWrittenAgainAnyOtherIs) {
    const Manifest record{"1", "g", {{"img/a.png", 3, kHashA}}};
    // The same length as `record`'s text, one byte different.
    const Manifest same_length{"1", "g", {{"img/a.png", 3, kHashB}}};
    ASSERT_EQ(write_manifest(record).size(), write_manifest(same_length).size());

    ASSERT_TRUE(write_install_record(m_root, record));
    const auto first_write = fs::last_write_time(m_root / "installed.json");
    // A record rewritten would be a new file (its ".part" renamed over it): a marker put in the
    // folder's place of the ".part" makes any rewrite fail, so success means it was left alone.
    fs::create_directory(m_root / "installed.json.part");
    EXPECT_TRUE(write_install_record(m_root, record));
    EXPECT_EQ(fs::last_write_time(m_root / "installed.json"), first_write);
    EXPECT_FALSE(write_install_record(m_root, same_length));
    fs::remove(m_root / "installed.json.part");

    for (const Manifest& next : {same_length, Manifest{"1", "g", {}}, record}) {
        ASSERT_TRUE(write_install_record(m_root, next));
        EXPECT_EQ(read(m_root / "installed.json"), write_manifest(next));
    }

    // A record of several pieces as it is compared and written: the same one is left alone; one
    // differing only in its last piece, or a file with a byte more or a byte less, is rewritten.
    Manifest large{"1", "g", {}};
    for (int i = 0; i < 3000; ++i)
        large.add_file("assets/" + std::to_string(i) + ".png", 100 + i, i % 2 ? kHashA : kHashB);
    Manifest changed_at_end = large;
    changed_at_end.set_file(2999, 100 + 2999, kHashB);
    const std::string text = write_manifest(large);
    ASSERT_GT(text.size(), 4u * 65536);
    ASSERT_TRUE(write_install_record(m_root, large));
    EXPECT_EQ(read(m_root / "installed.json"), text);
    fs::create_directory(m_root / "installed.json.part");
    EXPECT_TRUE(write_install_record(m_root, large));
    EXPECT_FALSE(write_install_record(m_root, changed_at_end));
    fs::remove(m_root / "installed.json.part");
    for (const std::string& on_disk : {text + "x", text.substr(0, text.size() - 1)}) {
        write(m_root / "installed.json", on_disk);
        ASSERT_TRUE(write_install_record(m_root, large));
        EXPECT_EQ(read(m_root / "installed.json"), text);
    }
    // A record that is a link is replaced by a file, even when what it points to matches.
    write(m_root / "elsewhere.json", write_manifest(record));
    fs::remove(m_root / "installed.json");
    std::error_code no_links;  // a system that cannot make links here has nothing to check
    fs::create_symlink(m_root / "elsewhere.json", m_root / "installed.json", no_links);
    ASSERT_TRUE(write_install_record(m_root, record));
    EXPECT_FALSE(fs::is_symlink(m_root / "installed.json"));
}

TEST_F(InstallRecord, FailedWriteLeavesThePreviousRecordAlone) {
    const Manifest old{"1", "old", {{"a", 3, kHashA}}};
    ASSERT_TRUE(write_install_record(m_root, old));
    const std::string before = read(m_root / "installed.json");

    // A folder where the temporary file should go: the write itself fails.
    fs::create_directory(m_root / "installed.json.part");
    auto result = write_install_record(m_root, Manifest{"2", "new", {}});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("(os error "), std::string::npos)
        << result.error().message();
    EXPECT_EQ(read(m_root / "installed.json"), before);

    // No game directory at all.
    auto missing = write_install_record(m_root / "missing", old);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().message().empty());
}

TEST_F(InstallRecord, StartUpPublishesAValidRecordOnly) {
    const std::string valid = write_manifest(
        Manifest{"7", "game text", {{"img/a.png", 3, kHashA}, {"js/m.js", 9, kHashB}}});
    struct Case {
        const char* name;
        std::optional<std::string> record;  // nothing: no file
        bool published;
    };
    const Case kCases[] = {
        {"valid record", valid, true},
        {"valid record written otherwise",
         R"({ "v": "7", "game": "game text", "files": {"img/a.png": [3, ")" + kHashA +
             R"("], "js/m.js": [9, ")" + kHashB + R"("]} })",
         true},
        {"a path twice, its last value counting",
         R"({"v":"7","game":"game text","files":{"img/a.png":[3,")" + kHashB +
             R"("],"js/m.js":[9,")" + kHashB + R"("],"img/a.png":[3,")" + kHashA + R"("]}})",
         true},
        {"no record", std::nullopt, false},
        {"empty file", "", false},
        {"not JSON", "{\"v\":", false},
        {"readable but invalid", R"({"v":"","game":"g","files":{}})", false},
        {"a path that climbs out",
         R"({"v":"1","game":"g","files":{"../x":[1,")" + kHashA + R"("]}})", false},
        {"a hash cut short",
         R"({"v":"1","game":"g","files":{"x":[1,")" + kHashA.substr(1) + R"("]}})", false},
        {"too large", valid + std::string(kMaxManifestBytes, ' '), false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_root / "installed.json");
        if (c.record)
            write(m_root / "installed.json", *c.record);
        PatchStore store(m_root);
        load_install_record(store);
        if (c.published) {
            EXPECT_EQ(*store.served(), (ServedMap{{"/img/a.png", kHashA}, {"/js/m.js", kHashB}}));
            EXPECT_EQ(store.game_value(), "game text");
        } else {
            EXPECT_TRUE(store.served()->empty());
            EXPECT_EQ(store.game_value(), "");
        }
        // The record is never deleted or rewritten.
        if (c.record && c.record->size() < 1000) {
            EXPECT_EQ(read(m_root / "installed.json"), *c.record);
        }
    }
}

TEST_F(InstallRecord, PublishingReplacesTheServedMapWhole) {
    PatchStore store(m_root);
    publish(store, Manifest{"1", "g1", {{"a", 1, kHashA}, {"b", 1, kHashB}}});
    auto earlier = store.served();
    publish(store, Manifest{"2", "g2", {{"c", 1, kHashB}}});
    EXPECT_EQ(*store.served(), (ServedMap{{"/c", kHashB}}));
    EXPECT_EQ(store.game_value(), "g2");
    EXPECT_EQ(earlier->size(), 2u) << "a reader's snapshot stays as it was";
}

TEST_F(InstallRecord, PublishedRecordFindsEveryPathAndNothingElse) {
    // Enough files for the index to grow several times, with paths that share long prefixes.
    Manifest manifest{"1", "g", {}};
    std::vector<std::string> hashes;
    for (int i = 0; i < 5000; ++i) {
        hashes.push_back(to_hex_hash(i));
        manifest.add_file("assets/set_" + std::to_string(i % 7) + "/" + std::to_string(i) + ".webp",
                          1, hashes.back());
    }
    PatchStore store(m_root);
    publish(store, manifest);
    const auto served = store.served();
    ASSERT_EQ(served->size(), 5000u);
    for (int i = 0; i < 5000; ++i) {
        const std::string path =
            "/assets/set_" + std::to_string(i % 7) + "/" + std::to_string(i) + ".webp";
        ASSERT_EQ(served->find(path), std::optional<std::string_view>(hashes[i])) << path;
    }
    for (const char* absent :
         {"assets/set_0/0.webp", "/assets/set_0/0.webp/", "/assets/set_1/0.webp",
          "/assets/set_0/0.web", "/", "", "//assets/set_0/0.webp"}) {
        SCOPED_TRACE(absent);
        EXPECT_EQ(served->find(absent), std::nullopt);
        EXPECT_THROW((void)served->at(absent), std::out_of_range);
    }
    // The same content in another order is the same map; another hash is not.
    EXPECT_EQ((ServedMap{{"/a", kHashA}, {"/b", kHashB}}),
              (ServedMap{{"/b", kHashB}, {"/a", kHashA}}));
    EXPECT_FALSE((ServedMap{{"/a", kHashA}}) == (ServedMap{{"/a", kHashB}}));
    EXPECT_EQ((ServedMap{{"/a", kHashA}, {"/a", kHashB}}), (ServedMap{{"/a", kHashA}}));
}

}  // namespace
}  // namespace ombrelune
