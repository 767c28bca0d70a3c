// The system-independent part of the file helpers; the system calls are in fs_posix.cpp.
#include "base/fs.h"

#include <system_error>
#include <utility>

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
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            ++at;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte (Unicode table 3-7).
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        }
        if (length == 0) {
            text += kReplacement;
            ++at;
            continue;
        }
        // Take continuation bytes while they fit; a sequence cut short is one maximal
        // ill-formed subpart and becomes a single replacement character.
        std::size_t taken = 1;
        while (taken < length && at + taken < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[at + taken]);
            const unsigned char min = taken == 1 ? low : 0x80;
            const unsigned char max = taken == 1 ? high : 0xBF;
            if (next < min || next > max)
                break;
            ++taken;
        }
        if (taken == length)
            text.append(bytes.substr(at, length));
        else
            text += kReplacement;
        at += taken;
    }
    return text;
}

}  // namespace detail

}  // namespace ombrelune
