#include <windows.h>
#include <gtest/gtest.h>
// The headers below need windows.h first.
#include <winioctl.h>

#include <algorithm>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/os_error.h"
#include "test_support.h"

namespace ombrelune {
namespace {

using testing::TempFolderTest;

class WindowsFiles : public TempFolderTest {
  protected:
    std::filesystem::path write(const std::wstring& name, std::string_view contents) {
        const std::filesystem::path path = folder() / name;
        auto file = OutputFile::create(path);
        EXPECT_TRUE(file) << file.error().message();
        if (file) {
            EXPECT_TRUE(file->write(contents));
            EXPECT_TRUE(file->close());
        }
        return path;
    }

    static std::string read(const std::filesystem::path& path) {
        auto contents = read_file(path, 1 << 20);
        EXPECT_TRUE(contents) << contents.error().message();
        return contents ? *contents : std::string();
    }

    static bool exists(const std::filesystem::path& path) {
        return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
};

TEST_F(WindowsFiles, ReplaceMovesOverAnExistingFileInOneStep) {
    const auto final_path = write(L"installed.json", "old record");
    const auto part_path = write(L"installed.json.part", "new");

    ASSERT_TRUE(replace_file(part_path, final_path));
    EXPECT_EQ(read(final_path), "new");
    EXPECT_FALSE(exists(part_path));

    ASSERT_TRUE(write_file_replacing(final_path, part_path, "newest record"));
    EXPECT_EQ(read(final_path), "newest record");
    EXPECT_FALSE(exists(part_path));
}

TEST_F(WindowsFiles, ReplaceFromAMissingFileLeavesTheTargetAlone) {
    const auto final_path = write(L"installed.json", "kept");
    const auto replaced = replace_file(folder() / L"missing.part", final_path);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), os_error_text(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(read(final_path), "kept");
}

TEST_F(WindowsFiles, StampIsSizeAndLastWriteTimeInFiletimeUnits) {
    const auto path = write(L"stored", "abc");

    // 2001-02-03 04:05:06.7890123 UTC as a FILETIME: an odd value, so units and rounding show.
    const std::uint64_t kOld = 126'256'983'067'890'123ULL;
    {
        HANDLE file =
            CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        const FILETIME time{static_cast<DWORD>(kOld & 0xFFFFFFFF), static_cast<DWORD>(kOld >> 32)};
        EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
        CloseHandle(file);
    }
    const auto before = file_stamp(path);
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(before->size, 3u);
    EXPECT_EQ(before->modified, kOld);

    // Rewritten in place with as many bytes: only the time tells.
    write(L"stored", "xyz");
    const auto rewritten = file_stamp(path);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->size, 3u);
    EXPECT_NE(rewritten->modified, kOld);
    EXPECT_GT(rewritten->modified, kOld);

    // Replaced through a part file, with another length.
    ASSERT_TRUE(write_file_replacing(path, folder() / L"stored.part", "longer"));
    const auto replaced = file_stamp(path);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size, 6u);

    const auto missing = file_stamp(folder() / L"missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), os_error_text(ERROR_FILE_NOT_FOUND));
}

TEST_F(WindowsFiles, InputFileReadsAndStampsTheOpenFile) {
    const auto path = write(L"stored", "content");
    auto file = InputFile::open(path);
    ASSERT_TRUE(file) << file.error().message();
    const auto stamp = file->stamp();
    ASSERT_TRUE(stamp) << stamp.error().message();
    EXPECT_EQ(*stamp, file_stamp(path).value());

    std::string text(16, '\0');
    std::span<std::byte> buffer(reinterpret_cast<std::byte*>(text.data()), text.size());
    const auto got = file->read(buffer);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(text.substr(0, *got), "content");
    EXPECT_EQ(file->read(buffer).value(), 0u);

    // Open for reading, the file can still be deleted, as a patch run's clean-up does.
    EXPECT_TRUE(remove_file(path));

    InputFile moved = std::move(*file);
    EXPECT_FALSE(file->read(buffer));
    EXPECT_EQ(InputFile::open(folder() / L"missing").error().message(),
              os_error_text(ERROR_FILE_NOT_FOUND));
}

TEST_F(WindowsFiles, ListingReportsFullSizesNamesAndKinds) {
    // A sparse file past 4 GiB: its length needs nFileSizeHigh as well as nFileSizeLow.
    const std::uint64_t kBig = (5ULL << 30) + 7;
    {
        HANDLE file = CreateFileW((folder() / L"big.bin").c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD ignored = 0;
        // Not every file system knows sparse files; a length set without data is sparse anyway
        // where the data lies on Linux.
        DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
        LARGE_INTEGER end{};
        end.QuadPart = static_cast<LONGLONG>(kBig);
        EXPECT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
        EXPECT_TRUE(SetEndOfFile(file));
        CloseHandle(file);
    }
    write(L"small.bin", "12345");
    write(L"a\u00E7\u00E3o \U0001F600.txt", "x");
    ASSERT_TRUE(CreateDirectoryW((folder() / L"sub").c_str(), nullptr));

    auto listing = list_directory(folder());
    ASSERT_TRUE(listing) << listing.error().message();
    std::sort(listing->begin(), listing->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });

    struct Expected {
        std::string name;
        bool is_file;
        bool is_directory;
        std::uint64_t size;
    };
    const Expected kExpected[] = {
        {"a\xC3\xA7\xC3\xA3o \xF0\x9F\x98\x80.txt", true, false, 1},
        {"big.bin", true, false, kBig},
        {"small.bin", true, false, 5},
        {"sub", false, true, 0},
    };
    ASSERT_EQ(listing->size(), std::size(kExpected));
    for (std::size_t i = 0; i < listing->size(); ++i) {
        const DirectoryEntry& entry = (*listing)[i];
        SCOPED_TRACE(kExpected[i].name);
        EXPECT_EQ(entry.name, kExpected[i].name);
        EXPECT_EQ(entry.is_file, kExpected[i].is_file);
        EXPECT_EQ(entry.is_directory, kExpected[i].is_directory);
        EXPECT_EQ(entry.size, kExpected[i].size);
        EXPECT_FALSE(entry.error);
        // The entry's path reaches the entry itself, whatever its name.
        EXPECT_TRUE(exists(entry.path));
    }

    const auto stamp = file_stamp(folder() / L"big.bin");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, kBig);
    EXPECT_EQ(sum_of_file_lengths(folder()), kBig + 5 + 1) << "the folder adds nothing";

    // Entries looked up by their UTF-8 names in the open folder, as file_stamp gives them.
    auto open_folder = OpenFolder::open(folder());
    ASSERT_TRUE(open_folder) << open_folder.error().message();
    EXPECT_EQ(open_folder->stamp("big.bin"), stamp);
    EXPECT_EQ(open_folder->stamp("a\xC3\xA7\xC3\xA3o \xF0\x9F\x98\x80.txt")->size, 1u);
    EXPECT_FALSE(open_folder->stamp("missing.bin"));
    for (const std::string_view other_folder : {"", "sub\\x", "sub/x", "..\\small.bin"})
        EXPECT_FALSE(open_folder->stamp(other_folder)) << other_folder;
    EXPECT_FALSE(OpenFolder::open(folder() / L"small.bin"));

    const auto missing = list_directory(folder() / L"missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), os_error_text(ERROR_PATH_NOT_FOUND));
}

TEST_F(WindowsFiles, MakeDirectoriesCreatesParentsAndRefusesAFileInTheWay) {
    const auto nested = folder() / L"game" / L"f" / L"deep";
    ASSERT_TRUE(make_directories(nested));
    EXPECT_TRUE(GetFileAttributesW(nested.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(make_directories(nested));  // already there

    const auto file = write(L"taken", "x");
    EXPECT_FALSE(make_directories(file));
    EXPECT_FALSE(make_directories(file / L"below"));
}

TEST_F(WindowsFiles, ReadHonoursItsLimitAndRemoveReportsAMissingFile) {
    const auto path = write(L"settings.json", "0123456789");
    const auto whole = read_file(path, 10);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "0123456789");

    const auto too_long = read_file(path, 9);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), os_error_text(ERROR_FILE_TOO_LARGE));

    EXPECT_TRUE(remove_file(path));
    const auto again = remove_file(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), os_error_text(ERROR_FILE_NOT_FOUND));
}

TEST_F(WindowsFiles, ClosedOutputFileRefusesWrites) {
    auto file = OutputFile::create(folder() / L"part");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("abc"));
    ASSERT_TRUE(file->flush_to_disk());
    ASSERT_TRUE(file->close());
    EXPECT_TRUE(file->close());
    EXPECT_FALSE(file->is_open());
    const auto late = file->write("def");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), os_error_text(ERROR_INVALID_HANDLE));
}

// Another program holding a file open without sharing it for deletion, as a virus scanner does
// for a moment with a file just written. Closes it when asked, or when it goes.
class Holder {
  public:
    explicit Holder(const std::filesystem::path& path)
        : m_file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~Holder() { release(); }
    bool holds() const { return m_file != INVALID_HANDLE_VALUE; }
    void release() {
        if (holds())
            CloseHandle(std::exchange(m_file, INVALID_HANDLE_VALUE));
    }

  private:
    HANDLE m_file;
};

TEST_F(WindowsFiles, StoredFileDeletedWhileOpenForServing) {
    // A repair deletes a damaged file while the local file server is answering from it: the
    // server opened it shared for deletion, so the delete goes through and the answer already
    // begun goes on with the bytes it opened. The name goes when the last handle closes.
    const auto stored = write(L"stored", "old bytes");
    {
        auto serving = InputFile::open(stored);
        ASSERT_TRUE(serving) << serving.error().message();
        EXPECT_TRUE(remove_file(stored));
        char buffer[32] = {};
        auto got = serving->read(std::as_writable_bytes(std::span(buffer)));
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string_view(buffer, *got), "old bytes");
    }
    EXPECT_FALSE(exists(stored));
}

TEST_F(WindowsFiles, StoredFileReplacedWhileOpenForServing) {
    // A repair replaces a stored file while the local file server is answering from it. The
    // answer already begun goes on with the old bytes, a new open gets the new file, and once
    // the server closes the old one nothing of it is left in the folder.
    const auto stored = write(L"stored", "old bytes");
    {
        auto serving = InputFile::open(stored);
        ASSERT_TRUE(serving) << serving.error().message();
        const auto part = write(L"stored.part", "new bytes");
        const auto replaced = replace_file_in_use(part, stored);
        ASSERT_TRUE(replaced) << replaced.error().message();
        EXPECT_EQ(read(stored), "new bytes");
        EXPECT_FALSE(exists(part));
        char buffer[32] = {};
        auto got = serving->read(std::as_writable_bytes(std::span(buffer)));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(std::string_view(buffer, *got), "old bytes");
    }
    const auto listing = list_directory(folder());
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 1u);
    EXPECT_EQ(listing->front().name, "stored");

    // A failed replacement leaves the served file where it was, and the system's text.
    auto serving = InputFile::open(stored);
    ASSERT_TRUE(serving);
    const auto missing = replace_file_in_use(folder() / L"missing.part", stored);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), os_error_text(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(read(stored), "new bytes");
    EXPECT_EQ(list_directory(folder())->size(), 1u);
}

TEST_F(WindowsFiles, ReplaceWaitsOutAProgramThatHoldsTheFileForAMoment) {
    // The target or the new file held by another program: the rename fails while it holds
    // it and succeeds once it lets go.
    for (const bool hold_target : {true, false}) {
        SCOPED_TRACE(hold_target ? "target held" : "new file held");
        const auto final_path = write(L"installed.json", "old record");
        const auto part_path = write(L"installed.json.part", "new record");
        auto holder = std::make_shared<Holder>(hold_target ? final_path : part_path);
        ASSERT_TRUE(holder->holds());
        std::thread release([holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            holder->release();
        });
        const auto replaced = replace_file(part_path, final_path);
        release.join();
        ASSERT_TRUE(replaced) << replaced.error().message();
        EXPECT_EQ(read(final_path), "new record");
        EXPECT_FALSE(exists(part_path));
    }
}

TEST_F(WindowsFiles, RemovingAFolderDeletesAllItCanAndStopsAtWhatIsHeld) {
    // Many entries, deleted as the listing reaches them, and a folder inside.
    ASSERT_TRUE(CreateDirectoryW((folder() / L"tree").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((folder() / L"tree" / L"inner").c_str(), nullptr));
    for (int i = 0; i < 300; ++i)
        write(L"tree\\" + std::to_wstring(i), "x");
    write(L"tree\\inner\\deep", "y");
    remove_all_quietly(folder() / L"tree");
    EXPECT_FALSE(exists(folder() / L"tree"));

    // A file another program holds without sharing deletion stays, and so does its folder;
    // everything else goes, and the call returns.
    ASSERT_TRUE(CreateDirectoryW((folder() / L"held").c_str(), nullptr));
    const auto kept = write(L"held\\kept", "k");
    write(L"held\\gone", "g");
    {
        Holder holder(kept);
        ASSERT_TRUE(holder.holds());
        remove_all_quietly(folder() / L"held");
    }
    EXPECT_TRUE(exists(kept));
    EXPECT_FALSE(exists(folder() / L"held" / L"gone"));
}

TEST_F(WindowsFiles, ReplaceGivesUpOnAFileHeldForGoodWithTheSystemsText) {
    const auto final_path = write(L"installed.json", "old record");
    const auto part_path = write(L"installed.json.part", "new record");
    Holder holder(final_path);
    ASSERT_TRUE(holder.holds());
    // What the system says to the same rename, once.
    ASSERT_FALSE(MoveFileExW(part_path.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING));
    const std::string system_text = os_error_text(static_cast<int>(GetLastError()));

    const auto replaced = replace_file(part_path, final_path);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), system_text);
    holder.release();
    EXPECT_EQ(read(final_path), "old record");
    EXPECT_EQ(read(part_path), "new record");
}

TEST_F(WindowsFiles, PathsLongerThanMaxPath) {
    // A game folder deep enough that its files' paths pass MAX_PATH (260) characters.
    std::filesystem::path deep = folder();
    while (deep.native().size() < 300)
        deep /= L"pasta-de-jogo-com-um-nome-comprido";
    const auto stored = deep / L"f" / std::wstring(64, L'a');
    ASSERT_GT(stored.native().size(), static_cast<std::size_t>(MAX_PATH));

    ASSERT_TRUE(make_directories(stored.parent_path()));
    const auto part = std::filesystem::path(stored).concat(L".part");
    auto written = write_file_replacing(stored, part, "game bytes");
    ASSERT_TRUE(written) << written.error().message();
    auto contents = read_file(stored, 100);
    ASSERT_TRUE(contents) << contents.error().message();
    EXPECT_EQ(*contents, "game bytes");
    auto stamp = file_stamp(stored);
    ASSERT_TRUE(stamp) << stamp.error().message();
    EXPECT_EQ(stamp->size, 10u);
    {
        auto input = InputFile::open(stored);
        ASSERT_TRUE(input) << input.error().message();
    }

    auto listing = list_directory(stored.parent_path());
    ASSERT_TRUE(listing) << listing.error().message();
    ASSERT_EQ(listing->size(), 1u);
    EXPECT_EQ(listing->front().name, std::string(64, 'a'));
    EXPECT_EQ(listing->front().size, 10u);

    // A relative path that is long only once made absolute counts too.
    const auto old_folder = std::filesystem::current_path();
    std::filesystem::current_path(folder());
    const auto relative = stored.lexically_relative(folder());
    auto relative_read = read_file(relative, 100);
    std::filesystem::current_path(old_folder);
    ASSERT_TRUE(relative_read) << relative_read.error().message();

    EXPECT_TRUE(remove_file(stored));
    remove_all_quietly(folder() / L"pasta-de-jogo-com-um-nome-comprido");
    EXPECT_FALSE(exists(folder() / L"pasta-de-jogo-com-um-nome-comprido"));
}

}  // namespace
}  // namespace ombrelune
