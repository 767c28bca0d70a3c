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

// The whole file read straight into a padded document: no staging buffer and no padded copy
// inside the reader, so each byte of a record of several megabytes is written to memory once.
std::optional<PaddedDocument> read_padded(const std::filesystem::path& path, std::size_t max_size) {
    auto file = InputFile::open(path, AtLink::Refuse);
    if (!file)
        return std::nullopt;
    const auto stamp = file->stamp();
    if (!stamp || stamp->size > max_size)
        return std::nullopt;
    const auto expected = static_cast<std::size_t>(stamp->size);
    // One byte more than the length says, to see a file that grew meanwhile.
    PaddedDocument document(expected + 1);
    while (document.size() <= expected) {
        const auto got = file->read(std::as_writable_bytes(document.room(1)));
        if (!got)
            return std::nullopt;
        if (*got == 0)
            break;
        document.grew(*got);
    }
    // A file that changed length while it was read is not read at all: the record is written
    // in one rename, so a changing file is not one.
    if (document.size() != expected)
        return std::nullopt;
    return document;
}

}  // namespace

void load_install_record(PatchStore& store) {
    if (!store.has_game_dir() || !require_real_folder(store.game_dir()))
        return;
    auto document = read_padded(store.game_dir() / kInstallRecordName, kMaxManifestBytes);
    if (!document)
        return;
    // The record as this program writes it is read in one pass and kept where it was read, its
    // paths indexed on the way. Anything else, a corrupt record among it, goes to the full
    // reader, which refuses what it always refused.
    auto indexed = read_valid_manifest(*document);
    if (!indexed)
        return;
    publish(store, std::move(*indexed));
}

}  // namespace ombrelune
