#include "game/install_record.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/large_pages.h"

namespace ombrelune {

void create_files_dir(const std::filesystem::path& game_dir) {
    (void)make_directories(game_dir / "f");
}

namespace {

// True when the file at `path` (not a link) holds exactly the record `manifest` makes. Read
// piece by piece against the record as it is made, so that neither is ever held whole.
bool file_holds_record(const std::filesystem::path& path, const Manifest& manifest) {
    auto file = InputFile::open(path, AtLink::Refuse);
    if (!file)
        return false;
    const auto stamp = file->stamp();
    if (!stamp)
        return false;
    std::uint64_t compared = 0;
    bool same = true;
    std::vector<std::byte> buffer;
    write_manifest_pieces(manifest, [&](std::string_view piece) {
        buffer.resize(piece.size());
        std::size_t got = 0;
        while (got < piece.size()) {
            const auto count = file->read(std::span(buffer).subspan(got));
            if (!count || *count == 0)
                break;
            got += *count;
        }
        same = got == piece.size() && std::memcmp(buffer.data(), piece.data(), got) == 0;
        compared += got;
        return same;
    });
    if (!same)
        return false;
    // Nothing may follow the record in the file.
    std::array<std::byte, 1> more;
    const auto after = file->read(more);
    return compared == stamp->size && after && *after == 0;
}

}  // namespace

Result<void> write_install_record(const std::filesystem::path& game_dir, const Manifest& manifest) {
    const std::filesystem::path path = game_dir / kInstallRecordName;
    // A run that changed nothing finds the record it would write: rewriting it would cost a
    // flush to the disk and a rename each time for the same bytes.
    if (file_holds_record(path, manifest))
        return {};
    return write_file_replacing(path, game_dir / kInstallRecordPartName, [&](OutputFile& file) {
        Result<> written;
        write_manifest_pieces(manifest, [&](std::string_view piece) {
            written = file.write(piece);
            return written.has_value();
        });
        return written;
    });
}

void publish(PatchStore& store, Manifest manifest) {
    publish(store, IndexedManifest{std::move(manifest), {}});
}

void publish(PatchStore& store, IndexedManifest indexed) {
    std::string game_value = indexed.manifest.game;
    store.publish(std::make_shared<const ServedMap>(std::move(indexed)), std::move(game_value));
}

namespace {

// The whole file in a buffer with the reader's padding after it, read straight into place: no
// staging buffer, no zero-filling and no padded copy inside the reader, so each byte of a
// record of several megabytes is written to memory once.
struct PaddedBytes {
    LargeBuffer data;
    std::size_t size = 0;
};

std::optional<PaddedBytes> read_padded(const std::filesystem::path& path, std::size_t max_size) {
    auto file = InputFile::open(path, AtLink::Refuse);
    if (!file)
        return std::nullopt;
    const auto stamp = file->stamp();
    if (!stamp || stamp->size > max_size)
        return std::nullopt;
    const auto expected = static_cast<std::size_t>(stamp->size);
    // One byte more than the length says, to see a file that grew meanwhile.
    const std::size_t room = expected + 1;
    PaddedBytes bytes{LargeBuffer(room + kManifestPadding), 0};
    while (bytes.size < room) {
        const auto got = file->read(
            std::as_writable_bytes(std::span(bytes.data.get() + bytes.size, room - bytes.size)));
        if (!got)
            return std::nullopt;
        if (*got == 0)
            break;
        bytes.size += *got;
    }
    // A file that changed length while it was read is not read at all: the record is written
    // in one rename, so a changing file is not one.
    if (bytes.size != expected)
        return std::nullopt;
    std::fill_n(bytes.data.get() + bytes.size, kManifestPadding + 1, '\0');
    return bytes;
}

}  // namespace

void load_install_record(PatchStore& store) {
    if (!store.has_game_dir() || !require_real_folder(store.game_dir()))
        return;
    auto bytes = read_padded(store.game_dir() / kInstallRecordName, kMaxManifestBytes);
    if (!bytes)
        return;
    // The record as this program writes it is read in one pass and kept where it was read, its
    // paths indexed on the way. Anything else, a corrupt record among it, goes to the full
    // reader, which refuses what it always refused.
    if (auto indexed = read_plain_manifest(bytes->data, bytes->size)) {
        std::string game_value = indexed->manifest.game;
        store.publish(std::make_shared<const ServedMap>(std::move(*indexed)),
                      std::move(game_value));
        return;
    }
    auto manifest =
        read_valid_manifest(std::string_view(bytes->data.get(), bytes->size), kManifestPadding + 1);
    if (!manifest)
        return;
    publish(store, std::move(*manifest));
}

}  // namespace ombrelune
