// POSIX system calls behind base/fs.h. Windows has its own fs_windows.cpp with the same
// functions; src/base/CMakeLists.txt picks one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/fs.h"
#include "base/os_error.h"

namespace ombrelune {

namespace {

// Call it straight after the failing system call: the next call may overwrite errno.
tl::unexpected<Error> last_error() {
    return fail(last_os_error_text());
}

// One second and 5 ns past the epoch gives 1'000'000'005. The seconds are widened first, so the
// product is formed in 64 bits even where time_t is narrower.
std::uint64_t nanoseconds_since_epoch(const struct timespec& time) {
    // Times before 1970 wrap around; the value is only compared for equality.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 +
                                      time.tv_nsec);
}

}  // namespace

namespace {

// open(2) for writing, retried when interrupted; the descriptor or the system's text.
Result<int> open_for_writing(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return last_error();
    return fd;
}

}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
    TRY_ASSIGN(const int fd, open_for_writing(path, O_TRUNC, 0666));
    return OutputFile(fd);
}

Result<OutputFile> OutputFile::create_new(const std::filesystem::path& path) {
    // O_EXCL also refuses a link at the name, even one that points nowhere.
    TRY_ASSIGN(const int fd, open_for_writing(path, O_EXCL | O_NOFOLLOW, 0600));
    return OutputFile(fd);
}

// The source is left at -1, so exactly one object owns the descriptor and closes it.
OutputFile::OutputFile(OutputFile&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    // Without this test a self-move would close the very file it is meant to keep.
    if (this != &other) {
        (void)close();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

// A failure to close is dropped here. Code that has to know calls close() first, after which this
// does nothing.
OutputFile::~OutputFile() {
    (void)close();
}

bool OutputFile::is_open() const {
    return m_handle >= 0;
}

// Writes all of `data` or fails; after a failure, part of it may already be in the file.
Result<> OutputFile::write(std::string_view data) {
    if (!is_open())
        return fail(os_error_text(EBADF));
    const int fd = static_cast<int>(m_handle);
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            // Interrupted before any byte was taken, so the same piece is offered again.
            if (errno == EINTR)
                continue;
            return last_error();
        }
        // The system may take less than it was offered: of 10 bytes it takes 4, and the next round
        // offers the other 6.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// write() only hands the data to the system; this waits until the system reports it stored.
Result<> OutputFile::flush_to_disk() {
    if (!is_open())
        return fail(os_error_text(EBADF));
    if (::fsync(static_cast<int>(m_handle)) != 0)
        return last_error();
    return {};
}

Result<> OutputFile::close() {
    if (!is_open())
        return {};
    // The member is cleared before the call, so even after a failure nothing closes this number a
    // second time, when it may already belong to another file.
    const int fd = static_cast<int>(std::exchange(m_handle, -1));
    // On Linux the descriptor is gone even when close reports EINTR, so never retry.
    if (::close(fd) != 0 && errno != EINTR)
        return last_error();
    return {};
}

// Both paths must lie on the same file system, as rename does not copy. An existing `to` is
// replaced in one step.
Result<> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return last_error();
    return {};
}

// rename(2) replaces a file that readers have open; they keep the old one.
Result<> replace_file_in_use(const std::filesystem::path& from, const std::filesystem::path& to) {
    return replace_file(from, to);
}

// Gives the whole file or an error, never a part. A file of exactly `max_size` bytes is still
// accepted.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_size) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return last_error();
    // Closes the descriptor on every return below, the early failures included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return last_error();
    // Opening a folder read-only succeeds on POSIX, so it has to be turned away here.
    if (S_ISDIR(info.st_mode))
        return fail(os_error_text(EISDIR));
    if (static_cast<std::uint64_t>(info.st_size) > max_size)
        return fail(os_error_text(EFBIG));

    std::string contents;
    // Only a hint for the allocation: the loop reads until the end of the file, whatever size was
    // reported.
    contents.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        if (got == 0)
            break;
        // The file may grow while it is read; the limit holds all the same.
        if (contents.size() + static_cast<std::size_t>(got) > max_size)
            return fail(os_error_text(EFBIG));
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    return contents;
}

// Follows symbolic links, so the stamp is that of the target.
Result<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return last_error();
    return FileStamp{static_cast<std::uint64_t>(info.st_size),
                     nanoseconds_since_epoch(info.st_mtim)};
}

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return last_error();
    return OpenFolder(folder, fd);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : m_path(std::move(other.m_path)), m_handle(std::exchange(other.m_handle, -1)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
    if (this != &other) {
        if (m_handle >= 0)
            ::close(static_cast<int>(m_handle));
        m_path = std::move(other.m_path);
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

OpenFolder::~OpenFolder() {
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle));
}

Result<FileStamp> OpenFolder::stamp(std::string_view name) const {
    if (name.empty() || name.find('/') != name.npos || name.find('\0') != name.npos)
        return fail(os_error_text(EINVAL));
    // fstatat wants the name ended by a zero byte; names longer than the system allows fail.
    char text[NAME_MAX + 1];
    if (name.size() > NAME_MAX)
        return fail(os_error_text(ENAMETOOLONG));
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    struct stat info {};
    if (::fstatat(static_cast<int>(m_handle), text, &info, 0) != 0)
        return last_error();
    return FileStamp{static_cast<std::uint64_t>(info.st_size),
                     nanoseconds_since_epoch(info.st_mtim)};
}

Result<InputFile> InputFile::open(const std::filesystem::path& path, AtLink at_link) {
    const int flags = O_RDONLY | O_CLOEXEC | (at_link == AtLink::Refuse ? O_NOFOLLOW : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return last_error();
    return InputFile(fd);
}

InputFile::InputFile(InputFile&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (m_handle >= 0)
            ::close(static_cast<int>(m_handle));
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

InputFile::~InputFile() {
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle));
}

// Asks the open descriptor, not the path. Once another file has been renamed over the path, this
// still describes the old file, while file_stamp describes the new one.
Result<FileStamp> InputFile::stamp() const {
    struct stat info {};
    if (m_handle < 0)
        return fail(os_error_text(EBADF));
    if (::fstat(static_cast<int>(m_handle), &info) != 0)
        return last_error();
    return FileStamp{static_cast<std::uint64_t>(info.st_size),
                     nanoseconds_since_epoch(info.st_mtim)};
}

// Makes one successful read, which may fill less than the buffer. For a buffer that is not empty,
// 0 means the end of the file.
Result<std::size_t> InputFile::read(std::span<std::byte> buffer) {
    if (m_handle < 0)
        return fail(os_error_text(EBADF));
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(m_handle), buffer.data(), buffer.size());
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return last_error();
    }
}

Result<void> InputFile::rewind() {
    if (m_handle < 0)
        return fail(os_error_text(EBADF));
    if (::lseek(static_cast<int>(m_handle), 0, SEEK_SET) < 0)
        return last_error();
    return {};
}

namespace {

Result<> visit_entries(const std::filesystem::path& folder, bool examine,
                       const DirectoryVisitor& visit) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return last_error();
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};

    for (;;) {
        errno = 0;
        const struct dirent* raw = ::readdir(dir);
        if (raw == nullptr) {
            // The rest of the folder cannot be read; say so in one entry without a name.
            if (errno != 0)
                visit({.error = Error(last_os_error_text())});
            break;
        }
        const std::string_view name(raw->d_name);
        if (name == "." || name == "..")
            continue;

        DirectoryEntry entry;
        entry.path = folder / std::filesystem::path(std::string(name));
        entry.name = detail::utf8_lossy(name);
        struct stat info {};
        if (!examine) {
            // Nothing more wanted.
        } else if (::fstatat(::dirfd(dir), raw->d_name, &info, 0) != 0) {
            entry.error = Error(last_os_error_text());
        } else {
            entry.is_file = S_ISREG(info.st_mode);
            entry.is_directory = S_ISDIR(info.st_mode);
            entry.size = entry.is_file ? static_cast<std::uint64_t>(info.st_size) : 0;
        }
        visit(std::move(entry));
    }
    return {};
}

}  // namespace

Result<> for_each_directory_entry(const std::filesystem::path& folder,
                                  const DirectoryVisitor& visit) {
    return visit_entries(folder, true, visit);
}

Result<> for_each_directory_name(const std::filesystem::path& folder,
                                 const DirectoryVisitor& visit) {
    return visit_entries(folder, false, visit);
}

Result<std::uint64_t> sum_of_file_lengths(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return last_error();
    std::uint64_t total = 0;
    while (const struct dirent* raw = ::readdir(dir)) {
        const std::string_view name(raw->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), raw->d_name, &info, 0) == 0 && S_ISREG(info.st_mode))
            total += static_cast<std::uint64_t>(info.st_size);
    }
    ::closedir(dir);
    return total;
}

// Removes a symbolic link itself, not its target. A missing file is an error.
Result<> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0)
        return last_error();
    return {};
}

Result<> make_directories(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
        return fail(os_error_text(error.value()));
    // create_directories reports success when the last component already exists, whatever
    // it is; a file there is no folder.
    struct stat info {};
    // stat follows links, so a link to a folder is accepted.
    if (::stat(path.c_str(), &info) != 0)
        return last_error();
    if (!S_ISDIR(info.st_mode))
        return fail(os_error_text(ENOTDIR));
    return {};
}

namespace {

// Deletes everything inside the folder open as `folder` (closed here), entry by entry as they
// are read: a folder of many thousands of files costs no list of their names. Whether a folder
// read while entries are deleted still returns every other entry is unspecified, so the folder
// is read again after a pass that deleted something, until a pass deletes nothing (a few at most:
// another process may be adding files). Links are deleted, never followed.
void empty_folder_quietly(int folder) {
    DIR* dir = ::fdopendir(folder);
    if (dir == nullptr) {
        ::close(folder);
        return;
    }
    const int dir_fd = ::dirfd(dir);
    for (int pass = 0; pass < detail::kMostEmptyingPasses; ++pass) {
        bool deleted = false;
        ::rewinddir(dir);
        while (const struct dirent* raw = ::readdir(dir)) {
            const std::string_view name(raw->d_name);
            if (name == "." || name == "..")
                continue;
            if (::unlinkat(dir_fd, raw->d_name, 0) == 0) {
                deleted = true;
                continue;
            }
            // Linux says EISDIR for a folder, POSIX allows EPERM.
            if (errno != EISDIR && errno != EPERM)
                continue;
            const int child =
                ::openat(dir_fd, raw->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0)
                empty_folder_quietly(child);
            if (::unlinkat(dir_fd, raw->d_name, AT_REMOVEDIR) == 0)
                deleted = true;
        }
        if (!deleted)
            break;
    }
    ::closedir(dir);
}

}  // namespace

void remove_all_quietly(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        (void)::unlink(path.c_str());
        return;
    }
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0)
        empty_folder_quietly(folder);
    (void)::rmdir(path.c_str());
}

Result<> require_real_folder(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return last_error();
    if (S_ISLNK(info.st_mode))
        return fail(os_error_text(ELOOP));
    if (!S_ISDIR(info.st_mode))
        return fail(os_error_text(ENOTDIR));
    return {};
}

Result<std::string> current_user_id() {
    return std::to_string(::geteuid());
}

Result<PrivateFolder> make_private_directory(const std::filesystem::path& path) {
    // The mode is given to mkdir itself (the umask can only take rights away), so the folder
    // never exists with more.
    if (::mkdir(path.c_str(), 0700) == 0)
        return PrivateFolder::Created;
    if (errno != EEXIST)
        return last_error();
    TRY(require_private_folder(path));
    return PrivateFolder::Existing;
}

Result<> require_private_folder(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return last_error();
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode))
        return fail(path.string() + " is not a folder of its own");
    if (info.st_uid != ::geteuid())
        return fail(path.string() + " belongs to another user");
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fail(path.string() + " is open to other users");
    return {};
}

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return last_error();
    // flock belongs to the open file, so a second open in this same process is refused too.
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return std::optional<FileLock>();
        return fail(os_error_text(error));
    }
    return std::optional<FileLock>(FileLock(fd));
}

void FileLock::release() {
    // Closing the last descriptor of the open file releases its lock.
    if (m_handle >= 0)
        ::close(static_cast<int>(std::exchange(m_handle, -1)));
}

}  // namespace ombrelune
