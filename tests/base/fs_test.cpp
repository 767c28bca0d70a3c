#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

#include "fixtures/temp_dir.h"

namespace ombrelune {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kNoSuchFile = "No such file or directory (os error 2)";

// Makes this thread's file-system calls run as the user "nobody", so that permission bits
// apply even when the tests run as root (the file-system user ID is per thread on Linux, and
// root's override capabilities drop with it). Restored on destruction.
class AsOrdinaryUser {
  public:
    // Has three outcomes: a process that is not root is active with nothing changed; root that
    // switched is active and changed; root that could not switch is changed but not active, and
    // the test skips itself.
    AsOrdinaryUser() {
        if (::geteuid() != 0) {
            m_active = true;
            return;
        }
        ::setfsgid(kNobody);
        ::setfsuid(kNobody);
        // setfsuid reports no error; it returns the previous ID whether or not it worked. This
        // second call passes an ID that is not valid, so it changes nothing and its result tells
        // which ID is now in force.
        m_active = ::setfsuid(static_cast<uid_t>(-1)) == kNobody;
        // Set even when the switch did not take, so that the destructor still puts both IDs back.
        m_changed = true;
    }
    ~AsOrdinaryUser() {
        if (!m_changed)
            return;
        ::setfsuid(0);
        ::setfsgid(0);
    }
    bool active() const { return m_active; }

  private:
    static constexpr uid_t kNobody = 65534;
    bool m_active = false;
    bool m_changed = false;
};

// Returns a pointer into entries, valid only while that vector lives and is not changed, or null
// when no entry has the name.
const DirectoryEntry* find_entry(const std::vector<DirectoryEntry>& entries,
                                 std::string_view name) {
    const auto found =
        std::find_if(entries.begin(), entries.end(),
                     [&](const DirectoryEntry& entry) { return entry.name == name; });
    return found == entries.end() ? nullptr : &*found;
}

TEST(Fs, WriteFileReplacingSwapsInTheNewContents) {
    fixtures::TempDir dir;
    const auto final_path = dir.write("installed.json", "old contents");
    const auto part_path = dir / "installed.json.part";

    ASSERT_TRUE(write_file_replacing(final_path, part_path, "new"));
    EXPECT_EQ(dir.read("installed.json"), "new");
    EXPECT_FALSE(dir.exists("installed.json.part"));

    // A stale part file from an earlier failure is replaced, not appended to.
    dir.write("settings.json.part", "leftover leftover leftover");
    // settings.json does not exist yet, so this also covers a first write with nothing to replace.
    ASSERT_TRUE(write_file_replacing(dir / "settings.json", dir / "settings.json.part", "{}"));
    EXPECT_EQ(dir.read("settings.json"), "{}");
}

// A part name that leads to someone else's file: that file keeps its bytes, the final name gets
// a file of its own.
TEST(Fs, WriteFileReplacingNeverWritesIntoAFileAtThePartName) {
    using Plant = void (*)(const stdfs::path& other, const stdfs::path& part);
    struct Case {
        const char* name;
        Plant plant;
    };
    const Case kCases[] = {
        {"a second name of the file",
         [](const stdfs::path& other, const stdfs::path& part) {
             stdfs::create_hard_link(other, part);
         }},
        {"a link to it", [](const stdfs::path& other,
                            const stdfs::path& part) { stdfs::create_symlink(other, part); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        const auto other = dir.write("others", "not yours");
        c.plant(other, dir / "setup.exe.part");
        ASSERT_TRUE(write_file_replacing(dir / "setup.exe", dir / "setup.exe.part", "installer"));
        EXPECT_EQ(dir.read("others"), "not yours");
        EXPECT_EQ(dir.read("setup.exe"), "installer");
        EXPECT_FALSE(stdfs::is_symlink(dir / "setup.exe"));
    }
}

// An existing folder is taken for a private one only when it is one; a new one is private from
// the start, whatever the umask lets through.
TEST(Fs, PrivateFolderIsCreatedPrivateOrAcceptedOnlyWhenPrivate) {
    fixtures::TempDir dir;
    const mode_t old_mask = ::umask(0);
    auto made = make_private_directory(dir / "new");
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, PrivateFolder::Created);
    EXPECT_EQ(stdfs::status(dir / "new").permissions(), stdfs::perms::owner_all);
    made = make_private_directory(dir / "new");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, PrivateFolder::Existing);

    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> plant;
        const char* says;
    };
    const Case kCases[] = {
        {"group may enter",
         [](const stdfs::path& at) {
             stdfs::create_directory(at);
             stdfs::permissions(at, stdfs::perms::owner_all | stdfs::perms::group_exec);
         },
         " is open to other users"},
        {"another account's",
         [](const stdfs::path& at) {
             stdfs::create_directory(at);
             stdfs::permissions(at, stdfs::perms::owner_all);
             // Root may give it away; anyone else cannot, and the case then says so.
             ASSERT_EQ(::chown(at.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0)
                 << "run as root to give a folder to another account";
         },
         " belongs to another user"},
        {"a link to a private folder",
         [](const stdfs::path& at) {
             stdfs::create_directory_symlink(at.parent_path() / "new", at);
         },
         " is not a folder of its own"},
        {"a file", [](const stdfs::path& at) { std::ofstream(at) << "x"; },
         " is not a folder of its own"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto at = dir / c.name;
        c.plant(at);
        auto taken = make_private_directory(at);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().message(), at.string() + c.says);
    }
}

TEST(Fs, FailedWritesCarryTheSystemTextAndKeepTheOldFile) {
    fixtures::TempDir dir;
    const auto final_path = dir.write("installed.json", "old");
    struct Case {
        const char* name;
        stdfs::path final_path;
        stdfs::path part_path;
        const char* error;
    };
    dir.write("folder/inside", "x");
    // The two cases fail at different steps. The first cannot even create its part file; the
    // second creates it beside the folder and fails at the rename, since a file cannot be renamed
    // onto a directory.
    const Case kCases[] = {
        {"part file in a missing folder", final_path, dir / "missing" / "installed.json.part",
         kNoSuchFile},
        {"rename onto a folder that is not empty", dir / "folder", dir / "folder.part",
         "Is a directory (os error 21)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto written = write_file_replacing(c.final_path, c.part_path, "new");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), c.error);
    }
    EXPECT_EQ(dir.read("installed.json"), "old");
    EXPECT_EQ(dir.read("folder/inside"), "x");
}

TEST(Fs, ReplaceFileRenamesOverTheTarget) {
    fixtures::TempDir dir;
    dir.write("a.part", "fresh");
    // Longer than the new contents, so a target overwritten in place without being cut would show
    // its old tail.
    dir.write("a", "stale and longer");
    ASSERT_TRUE(replace_file(dir / "a.part", dir / "a"));
    EXPECT_EQ(dir.read("a"), "fresh");
    EXPECT_FALSE(dir.exists("a.part"));

    // The first rename used up a.part, so the same call now has no source; it must fail without
    // harming the target.
    const auto missing = replace_file(dir / "a.part", dir / "a");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), kNoSuchFile);
    EXPECT_EQ(dir.read("a"), "fresh");
}

TEST(Fs, OutputFileWritesEverythingAndReportsMisuse) {
    fixtures::TempDir dir;
    dir.write("f.part", "previous contents that must disappear");
    auto file = OutputFile::create(dir / "f.part");
    ASSERT_TRUE(file);
    // 3,145,745 bytes: the 17 past 3 MiB leave an uneven rest, so a write that stopped short or
    // handled only whole blocks would show in the comparison below.
    const std::string big(3 * 1024 * 1024 + 17, 'z');
    ASSERT_TRUE(file->write(big));
    const std::byte tail[] = {std::byte{'!'}};
    ASSERT_TRUE(file->write(std::span<const std::byte>(tail)));
    ASSERT_TRUE(file->close());
    EXPECT_TRUE(file->close());  // a second close is harmless
    EXPECT_EQ(dir.read("f.part"), big + "!");

    // A closed file must answer with the error for a bad descriptor, as its old number may by then
    // belong to another open file.
    const auto after_close = file->write("more");
    ASSERT_FALSE(after_close);
    EXPECT_EQ(after_close.error().message(), "Bad file descriptor (os error 9)");

    const auto in_missing_folder = OutputFile::create(dir / "missing" / "f.part");
    ASSERT_FALSE(in_missing_folder);
    EXPECT_EQ(in_missing_folder.error().message(), kNoSuchFile);
}

TEST(Fs, ReadFileWithinItsLimit) {
    fixtures::TempDir dir;
    dir.write("ten", "0123456789");
    EXPECT_EQ(read_file(dir / "ten", 10).value(), "0123456789");
    // The limit is inclusive: ten bytes pass with 10, while 9 gives an error and not the first
    // nine bytes.
    EXPECT_EQ(read_file(dir / "ten", 9).error().message(), "File too large (os error 27)");
    EXPECT_EQ(read_file(dir / "none", 10).error().message(), kNoSuchFile);
    EXPECT_EQ(read_file(dir.path(), 10).error().message(), "Is a directory (os error 21)");
}

TEST(Fs, StampFollowsLengthAndLastWriteTime) {
    fixtures::TempDir dir;
    const auto path = dir.write("f", "12345");
    const auto first = file_stamp(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 5u);
    EXPECT_EQ(file_stamp(path).value(), *first);

    // Same length, but written at another time: the stamp must tell them apart. The time is
    // set explicitly because two writes can land in the same clock tick.
    stdfs::last_write_time(path, stdfs::last_write_time(path) + std::chrono::seconds(1));
    const auto touched = file_stamp(path);
    ASSERT_TRUE(touched);
    EXPECT_EQ(touched->size, 5u);
    // The stamp counts in nanoseconds, so the one second added above is a difference of exactly
    // 1,000,000,000.
    EXPECT_EQ(touched->modified - first->modified, 1'000'000'000u);

    ASSERT_TRUE(write_file_replacing(path, dir / "f.part", "123456"));
    EXPECT_EQ(file_stamp(path)->size, 6u);

    EXPECT_EQ(file_stamp(dir / "none").error().message(), kNoSuchFile);
}

TEST(Fs, InputFileStampsAndReadsTheFileItOpened) {
    fixtures::TempDir dir;
    const auto path = dir.write("f", "first");
    auto file = InputFile::open(path);
    ASSERT_TRUE(file);
    const auto stamp = file->stamp();
    ASSERT_TRUE(stamp);
    EXPECT_EQ(*stamp, file_stamp(path).value());

    // Another file renamed over the name does not change what the open file reports or reads.
    ASSERT_TRUE(write_file_replacing(path, dir / "f.part", "second!"));
    // The rename gives the name to a new file, while the open descriptor still holds the old one:
    // 5 bytes, not the 7 of "second!".
    EXPECT_EQ(file->stamp().value(), *stamp);
    std::string text(16, '\0');
    // The span views the string's own storage, so what is read shows up in text, which must not be
    // resized while buffer is in use.
    std::span<std::byte> buffer(reinterpret_cast<std::byte*>(text.data()), text.size());
    auto got = file->read(buffer.first(3));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 3u);
    // Asks for the 13 bytes left in the buffer but gets 2: "fir" came first, "st" comes now, and 3
    // + 2 make the 5 compared below. The read after that returns 0, which means the end of the
    // file and is not an error.
    got = file->read(buffer.subspan(3));
    ASSERT_TRUE(got);
    EXPECT_EQ(text.substr(0, 3 + *got), "first");
    EXPECT_EQ(file->read(buffer).value(), 0u);

    // Moved from: the old object reports misuse instead of touching a stray descriptor.
    InputFile moved = std::move(*file);
    EXPECT_EQ(moved.stamp().value(), *stamp);
    EXPECT_FALSE(file->read(buffer));

    EXPECT_EQ(InputFile::open(dir / "none").error().message(), kNoSuchFile);
    // Linux allows a folder to be opened for reading, so the open succeeds and the error appears
    // only at the first read.
    auto folder = InputFile::open(dir.path());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->read(buffer).error().message(), "Is a directory (os error 21)");
}

TEST(Fs, ListingReportsEachEntryOrItsError) {
    fixtures::TempDir dir;
    dir.write("f/aaaa", "1234");
    dir.write("f/bbbb.part", "12");
    dir.write("f/sub/deeper", "ignored: the listing is not recursive");
    stdfs::create_symlink(dir / "nowhere", dir / "f" / "dangling");
    dir.write(stdfs::path("f") /
                  "bad\xff"
                  "name",
              "abc");

    const auto listed = list_directory(dir / "f");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 5u);

    const auto* file = find_entry(*listed, "aaaa");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->is_file);
    EXPECT_EQ(file->size, 4u);
    EXPECT_EQ(file->path, dir / "f" / "aaaa");
    EXPECT_FALSE(file->error);
    EXPECT_EQ(find_entry(*listed, "bbbb.part")->size, 2u);

    const auto* folder = find_entry(*listed, "sub");
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->is_directory);
    EXPECT_FALSE(folder->is_file);
    EXPECT_EQ(folder->size, 0u);

    const auto* dangling = find_entry(*listed, "dangling");
    ASSERT_NE(dangling, nullptr);
    ASSERT_TRUE(dangling->error);
    EXPECT_EQ(dangling->error->message(), kNoSuchFile);
    EXPECT_FALSE(dangling->is_file);

    // A name that is not UTF-8 reads as text with U+FFFD, yet its path still reaches the file.
    const auto* odd = find_entry(*listed, "bad\xEF\xBF\xBDname");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->size, 3u);
    // Entries looked up by name in the open folder: as file_stamp gives them, links followed.
    {
        auto folder = OpenFolder::open(dir / "f");
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->stamp("aaaa"), file_stamp(dir / "f" / "aaaa"));
        EXPECT_EQ(folder->stamp("aaaa")->size, 4u);
        EXPECT_EQ(folder->stamp("dangling").error().message(), kNoSuchFile);
        EXPECT_EQ(folder->stamp("absent").error().message(), kNoSuchFile);
        for (const std::string_view other_folder : {"", "sub/deeper", "../f/aaaa"})
            EXPECT_FALSE(folder->stamp(other_folder)) << other_folder;
        EXPECT_EQ(OpenFolder::open(dir / "missing").error().message(), kNoSuchFile);
        EXPECT_FALSE(OpenFolder::open(dir / "f" / "aaaa"));
    }
    // The lengths added up, as the entries give them: the folder and the dangling link add 0.
    EXPECT_EQ(sum_of_file_lengths(dir / "f"), 4u + 2u + 3u);
    EXPECT_EQ(sum_of_file_lengths(dir / "missing").error().message(), kNoSuchFile);
    EXPECT_TRUE(remove_file(odd->path));

    EXPECT_EQ(list_directory(dir / "missing").error().message(), kNoSuchFile);

    // The names alone: the same entries and paths, nothing examined, so no error either.
    const auto names = list_directory_names(dir / "f");
    ASSERT_TRUE(names);
    std::vector<std::pair<std::string, stdfs::path>> seen;
    for (const DirectoryEntry& entry : *names) {
        EXPECT_FALSE(entry.error) << entry.name;
        seen.emplace_back(entry.name, entry.path);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, stdfs::path>>{
                        {"aaaa", dir / "f" / "aaaa"},
                        {"bbbb.part", dir / "f" / "bbbb.part"},
                        {"dangling", dir / "f" / "dangling"},
                        {"sub", dir / "f" / "sub"}}));
    EXPECT_EQ(list_directory_names(dir / "missing").error().message(), kNoSuchFile);
}

TEST(Fs, ListingReportsEntriesThatCannotBeExamined) {
    fixtures::TempDir dir;
    dir.write("locked/x", "1");
    dir.write("locked/y", "2");
    // Readable but not searchable: the names can be listed, the entries cannot be examined.
    stdfs::permissions(dir.path(), stdfs::perms::all);
    stdfs::permissions(dir / "locked", stdfs::perms::owner_read | stdfs::perms::others_read |
                                           stdfs::perms::group_read);
    // Created after the folders are set up, which may need the rights it gives away. Being
    // declared after dir, it is destroyed first, so the IDs are back before dir goes.
    AsOrdinaryUser ordinary;
    if (!ordinary.active())
        GTEST_SKIP() << "cannot drop file-system privileges here";

    const auto listed = list_directory(dir / "locked");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    for (const auto& entry : *listed) {
        SCOPED_TRACE(entry.name);
        ASSERT_TRUE(entry.error);
        EXPECT_EQ(entry.error->message(), "Permission denied (os error 13)");
        EXPECT_EQ(entry.size, 0u);
    }
}

TEST(Fs, RemoveAllQuietlyDeletesWhatItCanAndNeverFollowsLinks) {
    fixtures::TempDir dir;
    dir.write("outside/keep", "not part of the tree");
    dir.write("game/installed.json", "{}");
    dir.write("game/f/aaaa", "1");
    dir.write("game/f/deep/er/file", "2");
    // The link leads to a folder outside the tree. Only the link itself may go; a walk that
    // followed it would delete outside/keep.
    stdfs::create_directory_symlink(dir / "outside", dir / "game" / "f" / "link");

    remove_all_quietly(dir / "game");
    EXPECT_FALSE(dir.exists("game"));
    EXPECT_EQ(dir.read("outside/keep"), "not part of the tree");

    remove_all_quietly(dir / "game");  // already gone: nothing happens
    // A plain file is accepted as the starting point too, not only a folder.
    remove_all_quietly(dir / "outside" / "keep");
    EXPECT_FALSE(dir.exists("outside/keep"));
}

TEST(Fs, RemoveAllQuietlyEmptiesFoldersLargerThanOneReadOfTheirEntries) {
    // Entries are deleted while the folder is read: none may be skipped, at any depth.
    fixtures::TempDir dir;
    const std::string long_name(60, 'a');
    for (int i = 0; i < 1500; ++i) {
        dir.write("game/f/" + long_name + std::to_string(i), "x");
        if (i % 100 == 0)
            dir.write("game/f/sub" + std::to_string(i) + "/" + long_name, "y");
    }
    remove_all_quietly(dir / "game");
    EXPECT_FALSE(dir.exists("game"));
}

TEST(Fs, RemoveAllQuietlyGoesOnPastFailures) {
    fixtures::TempDir dir;
    dir.write("game/a", "1");
    dir.write("game/locked/inside", "2");
    dir.write("game/z/b", "3");
    // Deleting an entry takes write permission on the folder that holds it, so the ones whose
    // contents should go are opened to everyone.
    for (const auto& folder : {dir.path(), dir / "game", dir / "game" / "z"})
        stdfs::permissions(folder, stdfs::perms::all);
    // Can be listed and entered but not written, so the file inside cannot be deleted, and
    // therefore neither can locked nor game above it.
    stdfs::permissions(dir / "game" / "locked",
                       stdfs::perms::owner_read | stdfs::perms::owner_exec |
                           stdfs::perms::others_read | stdfs::perms::others_exec);
    {
        // The inner scope gives the IDs back before the checks and the change of permissions that
        // follow.
        AsOrdinaryUser ordinary;
        if (!ordinary.active())
            GTEST_SKIP() << "cannot drop file-system privileges here";
        remove_all_quietly(dir / "game");
    }
    // Whatever sat beside the undeletable folder is gone, whichever order the walk took.
    EXPECT_FALSE(dir.exists("game/a"));
    EXPECT_FALSE(dir.exists("game/z"));
    EXPECT_TRUE(dir.exists("game/locked/inside"));
    // Without write permission even the owner, unless root, could not delete the file inside, and
    // the temporary folder could not be emptied.
    stdfs::permissions(dir / "game" / "locked", stdfs::perms::owner_all);
}

TEST(Fs, MakeDirectoriesCreatesParentsAndRefusesFiles) {
    fixtures::TempDir dir;
    ASSERT_TRUE(make_directories(dir / "game" / "f"));
    EXPECT_TRUE(stdfs::is_directory(dir / "game" / "f"));
    EXPECT_TRUE(make_directories(dir / "game" / "f"));  // already there

    dir.write("file", "x");
    // A file in the way gives the same error as the last part of the path or in the middle of it.
    // A bare mkdir would say "File exists" for the first.
    EXPECT_EQ(make_directories(dir / "file").error().message(), "Not a directory (os error 20)");
    EXPECT_EQ(make_directories(dir / "file" / "sub").error().message(),
              "Not a directory (os error 20)");
}

TEST(Fs, RemoveFileDeletesFilesOnly) {
    fixtures::TempDir dir;
    dir.write("f/x", "1");
    EXPECT_TRUE(remove_file(dir / "f" / "x"));
    EXPECT_FALSE(dir.exists("f/x"));
    EXPECT_EQ(remove_file(dir / "f" / "x").error().message(), kNoSuchFile);
    // The folder is empty by now, so it is refused for being a folder and not for what it holds.
    EXPECT_EQ(remove_file(dir / "f").error().message(), "Is a directory (os error 21)");
}

TEST(Fs, Utf8LossyReplacesEachIllFormedPart) {
    struct Case {
        const char* name;
        std::string_view bytes;
        std::string_view text;
    };
    // One U+FFFD stands for the longest start of a valid sequence, or else for a single byte. E2
    // 82 could still have become a character, so the two give one mark. After ED only 80 to 9F may
    // follow, so ED A0 80 breaks at once and gives three; after F4 only 80 to 8F may follow, so F4
    // 90 80 80 gives four.
    const Case kCases[] = {
        {"ascii", "abc", "abc"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
        {"invalid lead bytes", "\xC0\x80\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"sequence cut short", "\xE2\x82z", "\xEF\xBF\xBDz"},
        {"cut short at the end", "z\xF0\x9F\x98", "z\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::utf8_lossy(c.bytes), c.text);
    }
}

}  // namespace
}  // namespace ombrelune
