#pragma once

// ServedMap: the published install data as the local file server looks it up, "/" + manifest
// path -> hash text. Built once per publication and then shared read-only (PatchStore hands it
// out as an immutable snapshot). It keeps the manifest it was made from, whose texts already
// sit in a few large blocks, and indexes those texts in place: publishing 49,999 files copies
// no path and allocates no string per file.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/text_index.h"
#include "game/manifest.h"

namespace ombrelune {

class ServedMap {
  public:
    ServedMap() = default;
    // The index holds views into the manifest's storage, which a move keeps in place.
    ServedMap(const ServedMap&) = delete;
    ServedMap& operator=(const ServedMap&) = delete;
    ServedMap(ServedMap&&) noexcept = default;
    ServedMap& operator=(ServedMap&&) noexcept = default;
    // Every file of `manifest`, served at "/" + its path.
    explicit ServedMap(Manifest manifest);
    // The same, with the index the reader built as it went (built here when it is empty).
    explicit ServedMap(IndexedManifest indexed);
    // Served path (beginning with "/") -> hash, for tests and small tables. A path given twice
    // keeps its first hash.
    ServedMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

    std::size_t size() const { return files().size(); }
    bool empty() const { return files().empty(); }

    // The hash served at `path` ("/" + manifest path); nothing when no file is.
    std::optional<std::string_view> find(std::string_view path) const;
    bool contains(std::string_view path) const { return find(path).has_value(); }
    // The hash served at `path`; throws std::out_of_range when no file is.
    std::string_view at(std::string_view path) const;

    // The served files, each path without its leading "/", each once, in manifest order.
    std::span<const ManifestFile> files() const { return m_manifest.files(); }

    // The same paths served with the same hashes, in any order.
    friend bool operator==(const ServedMap& a, const ServedMap& b);

  private:
    void index_files();
    std::optional<std::uint32_t> number_of(std::string_view relative_path) const;

    Manifest m_manifest;  // owns the texts the index refers to
    TextIndex m_index;    // file number by path
};

}  // namespace ombrelune
