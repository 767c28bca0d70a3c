// Windows system calls behind base/fs.h (the POSIX ones are in fs_posix.cpp). Paths go to the
// wide-character API as they are, or in their "\\?\" form when they are long (system_path);
// names come back as UTF-8 through base/utf16.h.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/os_error.h"
#include "base/utf16.h"

namespace ombrelune {

namespace {

tl::unexpected<Error> last_error() {
    return fail(last_os_error_text());
}

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::uint64_t combine(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// Reads and writes go in pieces that fit a DWORD.
constexpr DWORD kMaxTransfer = 1u << 30;

// The longest path the plain form of every call here takes: CreateDirectoryW leaves room for
// an 8.3 file name below MAX_PATH.
constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;

// `path` absolute, with "." and ".." resolved, in its "\\?\" form, which the wide API takes at
// any length. The system no longer makes such a path absolute, so that is done here.
std::wstring verbatim_path(const std::filesystem::path& path) {
    const std::wstring& native = path.native();
    if (native.starts_with(L"\\\\?\\"))
        return native;
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    if (error)
        full = path;
    std::wstring text = full.lexically_normal().make_preferred().native();
    if (text.starts_with(L"\\\\"))  // \\server\share\...
        return L"\\\\?\\UNC\\" + text.substr(2);
    return L"\\\\?\\" + text;
}

// `path` as the wide API takes it at any length. A game folder deep in a user's profile can
// make the stored files' paths longer than MAX_PATH, which the plain form refuses (without the
// system-wide long-path setting, which players do not have); the "\\?\" form has no such limit.
std::wstring system_path(const std::filesystem::path& path) {
    const std::wstring& native = path.native();
    if (native.starts_with(L"\\\\?\\") || (path.is_absolute() && native.size() < kPlainPathLimit))
        return native;
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(path, error);
    if (error || full.native().size() < kPlainPathLimit)
        return native;
    return verbatim_path(full);
}

class HandleCloser {
  public:
    explicit HandleCloser(HANDLE handle) : m_handle(handle) {}
    ~HandleCloser() { CloseHandle(m_handle); }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

  private:
    HANDLE m_handle;
};

struct Attributes {
    DWORD attributes = 0;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
};

// What the file behind `path` is, following symbolic links and junctions: attribute queries
// report the link itself, so a reparse point is opened and asked through its handle.
Result<Attributes> attributes_of(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(system_path(path).c_str(), GetFileExInfoStandard, &data))
        return last_error();
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return Attributes{
            data.dwFileAttributes, combine(data.nFileSizeHigh, data.nFileSizeLow),
            combine(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime)};
    }
    // Asking only for attributes takes no part in sharing: it works while others hold the file.
    HANDLE file = CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return last_error();
    HandleCloser closer(file);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info))
        return last_error();
    return Attributes{
        info.dwFileAttributes, combine(info.nFileSizeHigh, info.nFileSizeLow),
        combine(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)};
}

bool is_directory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
bool is_file(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool is_folder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && is_directory(attributes);
}

// 5, 10, 20, ... 500 ms between attempts: about two seconds before giving up.
constexpr int kRenameAttempts = 11;

// MinGW's headers declare FileRenameInfoEx only behind a version test that never holds (they
// compare _WIN32_WINNT with an NTDDI value), so it is spelled out here with the system's value,
// and its flags beside it.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS

// Opens `path` for renaming or deleting it by its handle, sharing everything, so that it
// works while readers (which share deletion) have the file open. The link itself, not its target.
HANDLE open_for_rename(const std::wstring& path) {
    return CreateFileW(path.c_str(), DELETE | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Renames the open `file` to `target`. `flags` is the flags word of FileRenameInfoEx; for
// FileRenameInfo the same place holds ReplaceIfExists, so 0 or 1 means the same there.
bool rename_by_handle(HANDLE file, const std::filesystem::path& target,
                      FILE_INFO_BY_HANDLE_CLASS kind, DWORD flags) {
    // The system takes the new name as a full path; a relative one is not read against the
    // file's folder.
    const std::wstring name = verbatim_path(target);
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    // DWORD elements keep the structure aligned; the name and its terminator follow it.
    std::vector<DWORD> buffer(
        (offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t)) / sizeof(DWORD) + 1);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    std::memcpy(info, &flags, sizeof flags);
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, name.c_str(), name_bytes + sizeof(wchar_t));
    return SetFileInformationByHandle(file, kind, info,
                                      static_cast<DWORD>(buffer.size() * sizeof(DWORD))) != 0;
}

// The rename with POSIX semantics (Windows 10 1709 and later, on NTFS): it replaces `to` even
// while readers have it open (shared for deletion), who go on reading the old contents. Where it
// is not known (older systems, other file systems, Wine) it fails and the caller goes on the
// classic way; that way's failure is the one to report, so this one only says whether it worked.
bool replace_with_posix_semantics(const std::wstring& from, const std::filesystem::path& to) {
    HANDLE file = open_for_rename(from);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    HandleCloser closer(file);
    return rename_by_handle(file, to, kFileRenameInfoEx,
                            kRenameReplaceIfExists | kRenamePosixSemantics);
}

// Where the old file cannot be replaced while it is open: it is renamed aside (allowed, as its
// readers share deletion), the new file takes its name, and the old one is marked for deletion,
// which happens when its last reader closes it. Between the two renames a new open of `to`
// finds no file. A crash there leaves the old file under its aside name; in the store such a
// name is none of the manifest's, so the next patch run's clean-up deletes it. Returns the
// system's error code of a failure, with `to` as it was.
DWORD replace_moving_aside(const std::wstring& from, const std::filesystem::path& to) {
    const std::wstring to_text = system_path(to);
    HANDLE old = open_for_rename(to_text);
    if (old == INVALID_HANDLE_VALUE)
        return GetLastError();
    HandleCloser closer(old);

    static std::atomic<unsigned> counter{0};
    std::filesystem::path aside = to;
    aside += L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++counter) + L".old";
    if (!rename_by_handle(old, aside, FileRenameInfo, 0))
        return GetLastError();
    if (!MoveFileExW(from.c_str(), to_text.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = GetLastError();
        // The old file back under its name. Should that fail too (something took the name in
        // between), it stays aside as a stray file.
        (void)rename_by_handle(old, to, FileRenameInfo, 0);
        return error;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    // Should this fail, the old file stays aside as a stray file; the new one is in place.
    (void)SetFileInformationByHandle(old, FileDispositionInfo, &disposition, sizeof disposition);
    return ERROR_SUCCESS;
}

enum class WhileOpen { Refuse, MoveAside };

Result<> replace(const std::filesystem::path& from, const std::filesystem::path& to,
                 WhileOpen while_open) {
    const std::wstring from_text = system_path(from);
    const std::wstring to_text = system_path(to);
    // Another program that has either file open without sharing it for deletion (a virus
    // scanner looking at a file just written, an indexer, a backup) makes the rename fail for
    // as long as it holds it, usually a few milliseconds. Try again, waiting a little longer each
    // time, for a bounded while (about two seconds in all); then the system's text of the last
    // failure stands. A folder where the file should go is refused at once: that never passes.
    DWORD error = ERROR_SUCCESS;
    auto pause = std::chrono::milliseconds(5);
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
        if (replace_with_posix_semantics(from_text, to))
            return {};
        if (MoveFileExW(from_text.c_str(), to_text.c_str(), MOVEFILE_REPLACE_EXISTING))
            return {};
        error = GetLastError();
        // A target that readers hold open (shared for deletion) is refused as "access denied".
        if (error == ERROR_ACCESS_DENIED && while_open == WhileOpen::MoveAside &&
            !is_folder(to_text)) {
            error = replace_moving_aside(from_text, to);
            if (error == ERROR_SUCCESS)
                return {};
        }
        const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                          (error == ERROR_ACCESS_DENIED && !is_folder(to_text));
        if (!held || attempt + 1 == kRenameAttempts)
            break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
    return fail(os_error_text(static_cast<int>(error)));
}

}  // namespace

namespace {

// A file opened for writing, shared with everyone, created the way `disposition` says.
Result<HANDLE> open_for_writing(const std::filesystem::path& path, DWORD disposition) {
    HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return last_error();
    return file;
}

}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
    TRY_ASSIGN(HANDLE file, open_for_writing(path, CREATE_ALWAYS));
    return OutputFile(reinterpret_cast<std::intptr_t>(file));
}

Result<OutputFile> OutputFile::create_new(const std::filesystem::path& path) {
    // CREATE_NEW fails on any name that exists, a link's included.
    TRY_ASSIGN(HANDLE file, open_for_writing(path, CREATE_NEW));
    return OutputFile(reinterpret_cast<std::intptr_t>(file));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

OutputFile::~OutputFile() {
    (void)close();
}

// INVALID_HANDLE_VALUE is -1 too, so a closed file and a failed open look the same.
bool OutputFile::is_open() const {
    return m_handle != -1;
}

Result<> OutputFile::write(std::string_view data) {
    if (!is_open())
        return fail(os_error_text(ERROR_INVALID_HANDLE));
    while (!data.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), kMaxTransfer));
        DWORD written = 0;
        if (!WriteFile(as_handle(m_handle), data.data(), chunk, &written, nullptr)) {
            return last_error();
        }
        data.remove_prefix(written);
    }
    return {};
}

Result<> OutputFile::flush_to_disk() {
    if (!is_open())
        return fail(os_error_text(ERROR_INVALID_HANDLE));
    if (!FlushFileBuffers(as_handle(m_handle)))
        return last_error();
    return {};
}

Result<> OutputFile::close() {
    if (!is_open())
        return {};
    if (!CloseHandle(as_handle(std::exchange(m_handle, -1))))
        return last_error();
    return {};
}

Result<> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return replace(from, to, WhileOpen::Refuse);
}

Result<> replace_file_in_use(const std::filesystem::path& from, const std::filesystem::path& to) {
    return replace(from, to, WhileOpen::MoveAside);
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_size) {
    // A folder cannot be opened this way: that fails with "access denied".
    HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return last_error();
    HandleCloser closer(file);

    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size))
        return last_error();
    if (static_cast<std::uint64_t>(size.QuadPart) > max_size) {
        return fail(os_error_text(ERROR_FILE_TOO_LARGE));
    }

    std::string contents;
    contents.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr))
            return last_error();
        if (got == 0)
            break;
        // The file may grow while it is read; the limit holds all the same.
        if (contents.size() + got > max_size)
            return fail(os_error_text(ERROR_FILE_TOO_LARGE));
        contents.append(buffer, got);
    }
    return contents;
}

Result<FileStamp> file_stamp(const std::filesystem::path& path) {
    TRY_ASSIGN(const Attributes attributes, attributes_of(path));
    return FileStamp{attributes.size, attributes.modified};
}

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& folder) {
    TRY_ASSIGN(const Attributes attributes, attributes_of(folder));
    if (!is_directory(attributes.attributes))
        return fail(os_error_text(ERROR_DIRECTORY));
    return OpenFolder(folder, -1);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : m_path(std::move(other.m_path)), m_handle(std::exchange(other.m_handle, -1)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
    m_path = std::move(other.m_path);
    m_handle = std::exchange(other.m_handle, -1);
    return *this;
}

OpenFolder::~OpenFolder() = default;

Result<FileStamp> OpenFolder::stamp(std::string_view name) const {
    if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos)
        return fail(os_error_text(ERROR_INVALID_NAME));
    return file_stamp(m_path / std::u8string(name.begin(), name.end()));
}

Result<InputFile> InputFile::open(const std::filesystem::path& path, AtLink at_link) {
    // Shared for deleting too, so that a patch run can still replace or remove the file. A
    // link to refuse is opened as itself and then recognised by its attributes.
    const DWORD flags =
        FILE_FLAG_SEQUENTIAL_SCAN | (at_link == AtLink::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return last_error();
    InputFile opened(reinterpret_cast<std::intptr_t>(file));
    if (at_link == AtLink::Refuse) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(file, &info))
            return last_error();
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return fail(os_error_text(ERROR_CANT_ACCESS_FILE));
    }
    return opened;
}

InputFile::InputFile(InputFile&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (m_handle != -1)
            CloseHandle(as_handle(m_handle));
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

InputFile::~InputFile() {
    if (m_handle != -1)
        CloseHandle(as_handle(m_handle));
}

Result<FileStamp> InputFile::stamp() const {
    if (m_handle == -1)
        return fail(os_error_text(ERROR_INVALID_HANDLE));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(as_handle(m_handle), &info))
        return last_error();
    return FileStamp{
        combine(info.nFileSizeHigh, info.nFileSizeLow),
        combine(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)};
}

Result<std::size_t> InputFile::read(std::span<std::byte> buffer) {
    if (m_handle == -1)
        return fail(os_error_text(ERROR_INVALID_HANDLE));
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kMaxTransfer));
    DWORD got = 0;
    if (!ReadFile(as_handle(m_handle), buffer.data(), wanted, &got, nullptr))
        return last_error();
    return static_cast<std::size_t>(got);
}

Result<void> InputFile::rewind() {
    if (m_handle == -1)
        return fail(os_error_text(ERROR_INVALID_HANDLE));
    if (!SetFilePointerEx(as_handle(m_handle), LARGE_INTEGER{}, nullptr, FILE_BEGIN))
        return last_error();
    return {};
}

Result<> for_each_directory_entry(const std::filesystem::path& folder,
                                  const DirectoryVisitor& visit) {
    const std::filesystem::path pattern = folder / L"*";
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW(system_path(pattern).c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        // Only an empty drive root has no entries at all, not even "." and "..".
        if (GetLastError() == ERROR_FILE_NOT_FOUND)
            return {};
        return last_error();
    }
    struct FindCloser {
        HANDLE find;
        ~FindCloser() { FindClose(find); }
    } closer{find};

    for (;;) {
        const std::wstring_view name(data.cFileName);
        if (name != L"." && name != L"..") {
            DirectoryEntry entry;
            entry.path = folder / std::wstring(name);
            entry.name = from_wide(name);
            Attributes attributes{data.dwFileAttributes,
                                  combine(data.nFileSizeHigh, data.nFileSizeLow), 0};
            bool known = true;
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                auto target = attributes_of(entry.path);
                if (target) {
                    attributes = *target;
                } else {
                    entry.error = std::move(target).error();
                    known = false;
                }
            }
            if (known) {
                entry.is_directory = is_directory(attributes.attributes);
                entry.is_file = is_file(attributes.attributes);
                entry.size = entry.is_file ? attributes.size : 0;
            }
            visit(std::move(entry));
        }
        if (!FindNextFileW(find, &data)) {
            // The rest of the folder cannot be read; say so in one entry without a name.
            if (GetLastError() != ERROR_NO_MORE_FILES) {
                DirectoryEntry failure;
                failure.error = Error(last_os_error_text());
                visit(std::move(failure));
            }
            break;
        }
    }
    return {};
}

Result<> remove_file(const std::filesystem::path& path) {
    if (!DeleteFileW(system_path(path).c_str()))
        return last_error();
    return {};
}

Result<> make_directories(const std::filesystem::path& path) {
    if (CreateDirectoryW(system_path(path).c_str(), nullptr))
        return {};
    DWORD error = GetLastError();
    if (error == ERROR_PATH_NOT_FOUND) {
        const std::filesystem::path parent = path.parent_path();
        if (parent.empty() || parent == path)
            return fail(os_error_text(static_cast<int>(error)));
        TRY(make_directories(parent));
        if (CreateDirectoryW(system_path(path).c_str(), nullptr))
            return {};
        error = GetLastError();
    }
    // Someone else's folder (or our own from before) is as good as a new one; a file is not.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
        const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && is_directory(attributes))
            return {};
    }
    return fail(os_error_text(static_cast<int>(error)));
}

// Windows lists every entry's length with its name: no call per entry to save.
Result<std::uint64_t> sum_of_file_lengths(const std::filesystem::path& folder) {
    std::uint64_t total = 0;
    TRY(for_each_directory_entry(folder, [&](DirectoryEntry&& entry) {
        if (!entry.error)
            total += entry.size;
    }));
    return total;
}

namespace {

// remove_all_quietly; true when the last call that deletes said it did.
bool remove_quietly(const std::filesystem::path& path) {
    // The wide API rather than std::filesystem, for paths longer than MAX_PATH.
    const std::wstring text = system_path(path);
    const DWORD attributes = GetFileAttributesW(text.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (!is_directory(attributes))
        return DeleteFileW(text.c_str()) != 0;
    // A link to a folder (symbolic link or junction) goes by itself; its target stays.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        // Each entry goes as the listing reaches it, so that a folder of tens of thousands of
        // files is never listed whole in memory; a pass that deleted nothing (what is left is
        // in use) ends it.
        bool deleted = true;
        for (int pass = 0; pass < detail::kMostEmptyingPasses && deleted; ++pass) {
            deleted = false;
            (void)for_each_directory_name(path, [&](DirectoryEntry&& entry) {
                if (!entry.name.empty() && remove_quietly(entry.path))
                    deleted = true;
            });
        }
    }
    return RemoveDirectoryW(text.c_str()) != 0;
}

}  // namespace

void remove_all_quietly(const std::filesystem::path& path) {
    (void)remove_quietly(path);
}

Result<> require_real_folder(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return last_error();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return fail(os_error_text(ERROR_CANT_ACCESS_FILE));
    if (!is_directory(attributes))
        return fail(os_error_text(ERROR_DIRECTORY));
    return {};
}

namespace {

struct LocalFreeDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};

// The security identifier of this process's user, in a buffer holding a TOKEN_USER.
Result<std::vector<std::uint8_t>> current_user_token() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return last_error();
    HandleCloser closer(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return last_error();
    return buffer;
}

PSID user_of(std::vector<std::uint8_t>& token_user) {
    return reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid;
}

// Whether an access list lets in no one but `user` and the system itself.
bool grants_only(const ACL* list, PSID user) {
    if (list == nullptr)
        return false;  // no list at all: everyone may do everything
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system))
        return false;
    std::unique_ptr<void, decltype(&FreeSid)> system_owner(system, &FreeSid);
    for (DWORD i = 0; i < list->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(list), i, &entry))
            return false;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return false;  // conditional and object entries are not read here: refuse them
        PSID who = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
        if (!EqualSid(who, user) && !EqualSid(who, system))
            return false;
    }
    return true;
}

}  // namespace

Result<std::string> current_user_id() {
    TRY_ASSIGN(auto token_user, current_user_token());
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(user_of(token_user), &text))
        return last_error();
    std::unique_ptr<void, LocalFreeDeleter> owner(text);
    return from_wide(text);
}

Result<PrivateFolder> make_private_directory(const std::filesystem::path& path) {
    TRY_ASSIGN(const std::string user, current_user_id());
    // Owned by the user (an administrator's files are otherwise owned by the Administrators
    // group), full access for the user alone, for the folder and all below it; protected, so
    // nothing is inherited from the temporary folder.
    const std::wstring text = L"O:" + to_wide(user) + L"D:P(A;OICI;FA;;;" + to_wide(user) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return last_error();
    std::unique_ptr<void, LocalFreeDeleter> descriptor_owner(descriptor);
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    const std::wstring name = system_path(path);
    if (CreateDirectoryW(name.c_str(), &security))
        return PrivateFolder::Created;
    if (GetLastError() != ERROR_ALREADY_EXISTS)
        return last_error();
    TRY(require_private_folder(path));
    return PrivateFolder::Existing;
}

Result<> require_private_folder(const std::filesystem::path& path) {
    TRY_ASSIGN(auto token_user, current_user_token());
    const std::wstring name = system_path(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return last_error();
    if (!is_directory(attributes) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return fail(path.string() + " is not a folder of its own");
    PSID owner = nullptr;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR found = nullptr;
    const DWORD error = GetNamedSecurityInfoW(
        name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &owner, nullptr, &list, nullptr, &found);
    if (error != ERROR_SUCCESS)
        return fail(os_error_text(static_cast<int>(error)));
    std::unique_ptr<void, LocalFreeDeleter> found_owner(found);
    if (owner == nullptr || !EqualSid(owner, user_of(token_user)))
        return fail(path.string() + " belongs to another user");
    if (!grants_only(list, user_of(token_user)))
        return fail(path.string() + " is open to other users");
    return {};
}

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& path) {
    // Sharing nothing: every other open of the file fails while this handle lives.
    HANDLE file =
        CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION)
            return std::optional<FileLock>();
        return last_error();
    }
    FileLock lock(reinterpret_cast<std::intptr_t>(file));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info))
        return last_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return fail(os_error_text(ERROR_CANT_ACCESS_FILE));
    return std::optional<FileLock>(std::move(lock));
}

void FileLock::release() {
    if (m_handle != -1)
        CloseHandle(as_handle(std::exchange(m_handle, -1)));
}

}  // namespace ombrelune
