#include "game/install_record.h"

#include <memory>
#include <string>

#include "base/fs.h"

namespace ombrelune {

std::filesystem::path game_directory(const std::optional<std::filesystem::path>& local_data,
                                     const std::filesystem::path& temporary) {
    if (local_data)
        return *local_data / kApplicationIdentifier / "game";
    return temporary / "ombrelune" / "game";
}

void create_files_dir(const std::filesystem::path& game_dir) {
    (void)make_directories(game_dir / "f");
}

Result<void> write_install_record(const std::filesystem::path& game_dir, const Manifest& manifest) {
    return write_file_replacing(game_dir / kInstallRecordName, game_dir / kInstallRecordPartName,
                                write_manifest(manifest));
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
    auto bytes = read_file(store.game_dir() / kInstallRecordName, kMaxManifestBytes);
    if (!bytes)
        return;
    auto manifest = read_valid_manifest(*bytes, readable_after(*bytes));
    if (!manifest)
        return;
    publish(store, *manifest);
}

}  // namespace ombrelune
