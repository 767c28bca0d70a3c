#include "game/served_map.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace ombrelune {

ServedMap::ServedMap(Manifest manifest) : m_manifest(std::move(manifest)) {
    index_files();
}

ServedMap::ServedMap(IndexedManifest indexed)
    : m_manifest(std::move(indexed.manifest)), m_index(std::move(indexed.index)) {
    if (m_index.size() != m_manifest.files().size()) {
        m_index = TextIndex();
        index_files();
    }
}

void ServedMap::index_files() {
    // A manifest lists each path once, so every file gets its own slot. The hashes come first,
    // in one pass over the paths, so that each insertion's slot can be fetched well before it
    // is needed: the slots of a large install are scattered over a megabyte.
    constexpr std::size_t kFetchAhead = 16;
    const auto files = m_manifest.files();
    std::vector<std::uint32_t> hashes(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        hashes[i] = TextIndex::hash(files[i].path);
    m_index.reserve(files.size());
    const auto path_at = [files](std::uint32_t i) { return files[i].path; };
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i + kFetchAhead < files.size())
            m_index.prefetch(hashes[i + kFetchAhead]);
        (void)m_index.insert(static_cast<std::uint32_t>(i), hashes[i], path_at);
    }
}

ServedMap::ServedMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
    m_manifest.reserve(entries.size());
    for (const auto& [path, hash] : entries) {
        const std::string_view relative = path.starts_with('/') ? path.substr(1) : path;
        if (number_of(relative))
            continue;
        m_manifest.add_file(relative, 0, hash);
        const auto files = m_manifest.files();
        (void)m_index.insert(static_cast<std::uint32_t>(files.size() - 1),
                             [files](std::uint32_t i) { return files[i].path; });
    }
}

std::optional<std::uint32_t> ServedMap::number_of(std::string_view relative_path) const {
    const auto files = m_manifest.files();
    return m_index.find(relative_path, [files](std::uint32_t i) { return files[i].path; });
}

std::optional<std::string_view> ServedMap::find(std::string_view path) const {
    if (!path.starts_with('/'))
        return std::nullopt;
    const auto number = number_of(path.substr(1));
    if (!number)
        return std::nullopt;
    return m_manifest.files()[*number].hash;
}

std::string_view ServedMap::at(std::string_view path) const {
    const auto hash = find(path);
    if (!hash)
        throw std::out_of_range("no file served at " + std::string(path));
    return *hash;
}

bool operator==(const ServedMap& a, const ServedMap& b) {
    if (a.size() != b.size())
        return false;
    for (const ManifestFile& file : a.files()) {
        const auto number = b.number_of(file.path);
        if (!number || b.files()[*number].hash != file.hash)
            return false;
    }
    return true;
}

}  // namespace ombrelune
