#include "game/install_record.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

namespace ombrelune {
namespace {

std::string os_error_text(std::error_code code) {
    return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

std::error_code last_errno() {
    return std::error_code(errno, std::generic_category());
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
    File file(std::fopen(path.c_str(), "wb"));
    if (!file)
        return fail(os_error_text(last_errno()));
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        return fail(os_error_text(last_errno()));
    // A failed flush or close means the bytes may not have reached the file.
    if (std::fflush(file.get()) != 0)
        return fail(os_error_text(last_errno()));
    if (std::fclose(file.release()) != 0)
        return fail(os_error_text(last_errno()));
    return {};
}

// The whole file, or nothing when it cannot be read or is longer than `limit`. The text gets
// spare capacity so that the manifest reader can read it in place.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return std::nullopt;
    std::error_code ignored;
    const std::uintmax_t expected = std::filesystem::file_size(path, ignored);
    std::string bytes;
    if (expected != static_cast<std::uintmax_t>(-1) && expected <= limit)
        bytes.reserve(static_cast<std::size_t>(expected) + kManifestPadding);
    char buffer[65536];
    while (true) {
        const std::size_t count = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, count);
        if (bytes.size() > limit)
            return std::nullopt;
        if (count < sizeof buffer)
            break;
    }
    if (std::ferror(file.get()))
        return std::nullopt;
    return bytes;
}

}  // namespace

std::filesystem::path game_directory(const std::optional<std::filesystem::path>& local_data,
                                     const std::filesystem::path& temporary) {
    if (local_data)
        return *local_data / kApplicationIdentifier / "game";
    return temporary / "ombrelune" / "game";
}

void create_files_dir(const std::filesystem::path& game_dir) {
    std::error_code ignored;
    std::filesystem::create_directories(game_dir / "f", ignored);
}

Result<void> write_install_record(const std::filesystem::path& game_dir, const Manifest& manifest) {
    const std::filesystem::path part = game_dir / kInstallRecordPartName;
    TRY(write_file(part, write_manifest(manifest)));
    std::error_code error;
    std::filesystem::rename(part, game_dir / kInstallRecordName, error);
    if (error)
        return fail(os_error_text(error));
    return {};
}

void publish(PatchStore& store, const Manifest& manifest) {
    auto served = std::make_shared<ServedMap>();
    served->reserve(manifest.files().size());
    for (const ManifestFile& file : manifest.files()) {
        std::string key;
        key.reserve(file.path.size() + 1);
        key += '/';
        key += file.path;
        served->emplace(std::move(key), file.hash);
    }
    store.set_served(std::move(served));
    store.set_game_value(manifest.game);
}

void load_install_record(PatchStore& store) {
    const auto bytes = read_file(store.game_dir() / kInstallRecordName, kMaxManifestBytes);
    if (!bytes)
        return;
    auto manifest = read_valid_manifest(*bytes, readable_after(*bytes));
    if (!manifest)
        return;
    publish(store, *manifest);
}

}  // namespace ombrelune
