// The system-independent part of the file helpers; the system calls are in fs_posix.cpp.
#include "base/fs.h"

#include <system_error>
#include <utility>

#include "base/utf8.h"

namespace ombrelune {

Result<> OutputFile::write(std::span<const std::byte> data) {
    return write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<> write_file_replacing(const std::filesystem::path& final_path,
                              const std::filesystem::path& part_path, std::string_view contents) {
    TRY_ASSIGN(OutputFile file, OutputFile::create(part_path));
    TRY(file.write(contents));
    // Without this a crash right after the rename could leave an empty final file on some
    // file systems: the rename may reach the disk before the data does.
    TRY(file.flush_to_disk());
    TRY(file.close());
    return replace_file(part_path, final_path);
}

void remove_all_quietly(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error)
        return;
    if (status.type() == std::filesystem::file_type::directory) {
        // Collect the children first: deleting while iterating is unspecified.
        std::vector<std::filesystem::path> children;
        std::filesystem::directory_iterator it(path, error);
        for (; !error && it != std::filesystem::directory_iterator(); it.increment(error))
            children.push_back(it->path());
        for (const auto& child : children)
            remove_all_quietly(child);
    }
    std::filesystem::remove(path, error);
}

namespace detail {

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    append_utf8_repaired(bytes, text);
    return text;
}

}  // namespace detail

}  // namespace ombrelune
