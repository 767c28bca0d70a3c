#pragma once

// File helpers with the guarantees the program relies on:
//  - a final file is never written in place: contents go to a ".part" name first and are
//    renamed over the final name in one step, so a reader sees the old file or the new one;
//  - every failure carries the operating system's error text (base/os_error.h) and nothing
//    else, because that text is shown to the user unchanged;
//  - best-effort clean-up (remove_all_quietly) never stops at the first failure.
//
// Every function may be called from any thread; none keeps state between calls. Two threads
// working on the same path at once get whatever the file system does with that.
//
// The operating-system calls live in fs_posix.cpp (and fs_windows.cpp for Windows); this header
// and fs.cpp are the same on every system.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrelune {

// A file opened for writing from its first byte: created if missing, truncated if present.
// Other processes may still read, write, rename or delete it meanwhile. Owned by one thread at
// a time; moving it hands it over.
class OutputFile {
  public:
    // Fails with the operating system's error text, e.g. when the folder does not exist.
    static Result<OutputFile> create(const std::filesystem::path& path);
    // Creates a new file and nothing else: fails when anything, a file or a link, already has
    // the name, so another process's file is never written into. Readable and writable by the
    // user alone where the system has permission bits.
    static Result<OutputFile> create_new(const std::filesystem::path& path);
    // create_new after deleting a file an earlier attempt left at the name. The name is tried
    // first, so a free one costs a single call; a file that reappears between the deletion and
    // the second try makes it fail.
    static Result<OutputFile> create_new_over_leftover(const std::filesystem::path& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Closes the file if close() was not called, ignoring any failure.
    ~OutputFile();

    // Writes all of `data`, retrying short writes. Fails with the operating system's error text.
    Result<> write(std::string_view data);
    Result<> write(std::span<const std::byte> data);
    // Asks the system to put the written bytes on the disk (fsync) before returning.
    Result<> flush_to_disk();
    // Closes the file; afterwards write() fails. Closing twice is a no-op.
    Result<> close();
    bool is_open() const;

  private:
    explicit OutputFile(std::intptr_t handle) : m_handle(handle) {}

    // A file descriptor on POSIX, a HANDLE on Windows; -1 when closed.
    std::intptr_t m_handle = -1;
};

// Renames `from` to `to`, replacing an existing `to` in one step (rename(2); on Windows the
// rename with POSIX semantics where the system has it, else MoveFileExW with
// MOVEFILE_REPLACE_EXISTING, which refuses a `to` that is open). Both must be on the same
// volume. On failure nothing changed and the error is the operating system's text.
Result<> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// replace_file for a file that readers may have open (InputFile), such as a stored game file
// the local file server is answering from: they go on reading the old contents, later opens get
// the new file. Where Windows cannot replace an open file in one step (before Windows 10 1709,
// file systems other than NTFS, Wine), the old file is renamed aside in its folder (to
// "<name>.<digits>-<digits>-<digits>.old", deleted when its last reader closes it) before the
// new one takes its name, so for that moment an open of `to` finds no file, and a crash in that
// moment leaves the aside file behind. The same as replace_file on POSIX systems.
Result<> replace_file_in_use(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `contents` to a new `part_path` (created with OutputFile::create_new_over_leftover, so
// a file someone else holds open or links there is never written into), flushes it to the disk,
// then replace_file(part_path, final_path). On failure `final_path` is untouched; a `part_path`
// left behind by a failed rename stays.
Result<> write_file_replacing(const std::filesystem::path& final_path,
                              const std::filesystem::path& part_path, std::string_view contents);
// The same with the contents that `write` writes into the new file, for contents made in
// pieces; a failure it returns fails the whole and leaves `final_path` untouched.
Result<> write_file_replacing(const std::filesystem::path& final_path,
                              const std::filesystem::path& part_path,
                              const std::function<Result<>(OutputFile&)>& write);

// Reads a whole file. Fails with the operating system's text, also when the file is longer
// than `max_size` bytes (the text for "file too large").
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_size);

// Length and last-write time of a file, as the file system reports them (following symbolic
// links). Two stamps are equal when neither was changed in between, as far as the file system
// can tell: `modified` is nanoseconds since 1970 on POSIX and FILETIME units on Windows; compare
// stamps only with stamps from the same system.
struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t modified = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
Result<FileStamp> file_stamp(const std::filesystem::path& path);

// A folder open for looking at many of its entries by name, as a check of a large store does:
// on POSIX each look-up is one fstatat that resolves that one name in the open folder, with no
// path built; on Windows the name is joined to the folder's path. Owned by one thread at a time.
class OpenFolder {
  public:
    static Result<OpenFolder> open(const std::filesystem::path& folder);

    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder();

    // What file_stamp(folder / name) gives. `name` is one entry's name (UTF-8): an empty one,
    // or one holding a separator, is refused.
    Result<FileStamp> stamp(std::string_view name) const;

  private:
    OpenFolder(std::filesystem::path path, std::intptr_t handle)
        : m_path(std::move(path)), m_handle(handle) {}

    std::filesystem::path m_path;
    // The folder's descriptor on POSIX; -1 on Windows, where look-ups go by the path.
    std::intptr_t m_handle = -1;
};

// What an open does when the last name of its path is a symbolic link (on Windows any reparse
// point: a symbolic link or a junction).
enum class AtLink : std::uint8_t { Follow, Refuse };

// A file opened for reading from its first byte. Other processes may still rename or delete it
// meanwhile; the open file keeps the content it had. Owned by one thread at a time; moving it
// hands it over.
class InputFile {
  public:
    // Fails with the operating system's error text, e.g. when the file does not exist, and
    // with AtLink::Refuse when the path names a link.
    static Result<InputFile> open(const std::filesystem::path& path,
                                  AtLink at_link = AtLink::Follow);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Length and last-write time of the open file, in the units of file_stamp. Taken from the
    // open file rather than its name, so they describe exactly what read() returns even when
    // another file has been renamed over the name since. Fails with the operating system's text.
    Result<FileStamp> stamp() const;
    // Reads up to `buffer.size()` bytes from the current position, retrying interrupted reads;
    // returns how many were read, 0 at the end of the file. Fails with the operating system's
    // text (reading a folder fails).
    Result<std::size_t> read(std::span<std::byte> buffer);
    // Moves the position back to the start of the file, so that the same open file can be read
    // again. Fails with the operating system's text.
    Result<void> rewind();

  private:
    explicit InputFile(std::intptr_t handle) : m_handle(handle) {}

    // A file descriptor on POSIX, a HANDLE on Windows; -1 when moved from.
    std::intptr_t m_handle = -1;
};

// One entry of list_directory. When the entry could not be examined, `error` holds the
// operating system's text and `is_file`, `is_directory` and `size` are false/0.
struct DirectoryEntry {
    // The exact path of the entry (folder joined with the name as stored); use it to act on
    // the entry.
    std::filesystem::path path{};
    // The name as UTF-8 text; byte sequences that are not UTF-8 become U+FFFD. For display and
    // comparison with names the program made itself, never to reach the file.
    std::string name{};
    bool is_file = false;
    bool is_directory = false;
    // Length for regular files, 0 for everything else (folders count as 0, as on Windows).
    std::uint64_t size = 0;
    std::optional<Error> error{};
};

// Lists the direct entries of a folder ("." and ".." left out), in the order the system
// returns them. Symbolic links are followed, so a dangling link comes back as an entry with
// an error. Fails as a whole only if the folder itself cannot be opened.
Result<std::vector<DirectoryEntry>> list_directory(const std::filesystem::path& folder);

// The same entries with their paths and names only, for a caller that needs nothing more: on
// POSIX the entries are not examined (no call per entry), so `is_file`, `is_directory` and
// `size` say nothing and `error` is set only for the entry that says that the rest of the
// folder could not be read. Windows lists them examined, at no extra cost.
Result<std::vector<DirectoryEntry>> list_directory_names(const std::filesystem::path& folder);

// The entries of list_directory and list_directory_names handed to `visit` one at a time, as
// they are read: a folder of many thousands of entries then costs no list of them all.
using DirectoryVisitor = std::function<void(DirectoryEntry&&)>;
Result<> for_each_directory_entry(const std::filesystem::path& folder,
                                  const DirectoryVisitor& visit);
Result<> for_each_directory_name(const std::filesystem::path& folder,
                                 const DirectoryVisitor& visit);

// The lengths of the regular files directly in `folder` added up, links followed as by
// for_each_directory_entry; an entry that cannot be examined counts nothing, and a folder that
// cannot be read to the end counts what was read. Makes no entry, path or name per file, which
// over a folder of tens of thousands of files is most of the cost. Fails only if the folder
// itself cannot be opened.
Result<std::uint64_t> sum_of_file_lengths(const std::filesystem::path& folder);

// Deletes one file (not a folder). Fails with the operating system's text, also when the file
// does not exist.
Result<> remove_file(const std::filesystem::path& path);

// Deletes `path` and, if it is a folder, everything in it, going on past every failure so that
// whatever can be deleted is gone. Symbolic links are deleted, not followed. Missing is fine.
void remove_all_quietly(const std::filesystem::path& path);

// Creates a folder and any missing parents. Succeeds if the folder already exists; fails with
// the operating system's text otherwise (e.g. when a file stands where a folder must go).
Result<> make_directories(const std::filesystem::path& path);

// Succeeds when `path` is a folder itself, not a link to one (nor a junction); fails with the
// operating system's text otherwise. For folders whose entries are deleted or opened by name.
Result<> require_real_folder(const std::filesystem::path& path);

// The user this process runs as, as text fit for a file name: the user id on POSIX systems,
// the security identifier ("S-1-5-21-...") on Windows.
Result<std::string> current_user_id();

// Creates the folder `path` (its parent must exist) open to this user alone, in one step: it
// never exists with wider rights (mode 0700; on Windows an access list of the user alone,
// inheriting nothing). A folder already there is accepted only when it is a real folder (no
// link) owned by this user that no other account may enter (on Windows: that grants access to
// no one but the user and the system); anything else fails with a text that says why.
enum class PrivateFolder : std::uint8_t { Created, Existing };
Result<PrivateFolder> make_private_directory(const std::filesystem::path& path);

// The test make_private_directory puts an existing folder to: succeeds when `path` is a real
// folder owned by this user that no other account may enter; fails with a text that says why.
Result<> require_private_folder(const std::filesystem::path& path);

// A lock on a file held by one open at a time, across processes: flock(2) on POSIX, a handle
// that shares nothing on Windows. The file is created when missing and stays when the lock is
// released. Released when the object goes; moving it hands it over.
class FileLock {
  public:
    // Nothing when another open (of this or another process) holds the lock; fails with the
    // operating system's text when the file cannot be opened, or is a link.
    static Result<std::optional<FileLock>> try_lock(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(std::intptr_t handle) : m_handle(handle) {}
    void release();

    std::intptr_t m_handle = -1;
};

namespace detail {

// remove_all_quietly reads a folder again after a pass that deleted something, since a folder
// read while entries go may pass some over; this many passes at most, as another process may
// be adding files.
inline constexpr int kMostEmptyingPasses = 3;

// The UTF-8 text of a byte string with every ill-formed sequence replaced by U+FFFD (one per
// maximal ill-formed subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

}  // namespace detail

}  // namespace ombrelune
