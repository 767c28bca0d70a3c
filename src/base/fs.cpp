// The system-independent part of the file helpers; the system calls are in fs_posix.cpp.
#include "base/fs.h"

#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace ombrelune {

Result<> OutputFile::write(std::span<const std::byte> data) {
    return write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<OutputFile> OutputFile::create_new_over_leftover(const std::filesystem::path& path) {
    if (auto file = create_new(path))
        return file;
    (void)remove_file(path);
    return create_new(path);
}

Result<> write_file_replacing(const std::filesystem::path& final_path,
                              const std::filesystem::path& part_path, std::string_view contents) {
    return write_file_replacing(final_path, part_path,
                                [contents](OutputFile& file) { return file.write(contents); });
}

Result<> write_file_replacing(const std::filesystem::path& final_path,
                              const std::filesystem::path& part_path,
                              const std::function<Result<>(OutputFile&)>& write) {
    TRY_ASSIGN(OutputFile file, OutputFile::create_new_over_leftover(part_path));
    TRY(write(file));
    // Without this a crash right after the rename could leave an empty final file on some
    // file systems: the rename may reach the disk before the data does.
    TRY(file.flush_to_disk());
    TRY(file.close());
    return replace_file(part_path, final_path);
}

FileLock::FileLock(FileLock&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

namespace {

Result<std::vector<DirectoryEntry>> collect_entries(
    const std::filesystem::path& folder,
    Result<> (*for_each)(const std::filesystem::path&, const DirectoryVisitor&)) {
    std::vector<DirectoryEntry> entries;
    TRY(for_each(folder, [&](DirectoryEntry&& entry) { entries.push_back(std::move(entry)); }));
    return entries;
}

}  // namespace

Result<std::vector<DirectoryEntry>> list_directory(const std::filesystem::path& folder) {
    return collect_entries(folder, for_each_directory_entry);
}

Result<std::vector<DirectoryEntry>> list_directory_names(const std::filesystem::path& folder) {
    return collect_entries(folder, for_each_directory_name);
}

#if defined(_WIN32)
// Listing a folder on Windows gives each entry's kind and length anyway.
Result<> for_each_directory_name(const std::filesystem::path& folder,
                                 const DirectoryVisitor& visit) {
    return for_each_directory_entry(folder, visit);
}
#endif

namespace detail {

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    append_utf8_repaired(bytes, text);
    return text;
}

}  // namespace detail

}  // namespace ombrelune
