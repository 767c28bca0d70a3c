// The manifest's own storage: its texts and file list. Apart from the reader, so that what
// keeps a manifest (the served map, the tests of the store) builds without the JSON library.
#include <algorithm>
#include <cstring>
#include <utility>

#include "game/manifest.h"

namespace ombrelune {

namespace detail {

char* TextArena::allocate(std::size_t bytes) {
    if (bytes > m_left) {
        // Blocks of a modest size come from the allocator's reused memory; one huge block
        // would be fresh pages from the system every time.
        constexpr std::size_t kBlockBytes = 64 * 1024;
        m_blocks.emplace_back(std::max(bytes, kBlockBytes));
        m_next = m_blocks.back().get();
        m_left = std::max(bytes, kBlockBytes);
    }
    char* at = m_next;
    m_next += bytes;
    m_left -= bytes;
    return at;
}

void TextArena::reserve(std::size_t bytes) {
    if (bytes <= m_left)
        return;
    m_blocks.emplace_back(bytes);
    m_next = m_blocks.back().get();
    m_left = bytes;
}

std::string_view TextArena::store(std::string_view text) {
    if (text.empty())
        return {};
    char* at = allocate(text.size());
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
}

}  // namespace detail

PaddedDocument::PaddedDocument(std::size_t expected)
    : m_data(expected + kManifestPadding + 1), m_capacity(expected) {}

std::span<char> PaddedDocument::room(std::size_t wanted) {
    if (m_capacity - m_size < wanted) {
        // Doubled, so that a document of unknown length is copied a few times at most.
        const std::size_t capacity = std::max(m_size + wanted, 2 * m_capacity);
        LargeBuffer larger(capacity + kManifestPadding + 1);
        std::memcpy(larger.get(), m_data.get(), m_size);
        m_data = std::move(larger);
        m_capacity = capacity;
    }
    return {m_data.get() + m_size, m_capacity - m_size};
}

void PaddedDocument::append(std::string_view bytes) {
    std::memcpy(room(bytes.size()).data(), bytes.data(), bytes.size());
    grew(bytes.size());
}

Manifest::Manifest(std::string v, std::string game, std::initializer_list<ManifestFile> files)
    : v(std::move(v)), game(std::move(game)) {
    for (const ManifestFile& file : files)
        add_file(file.path, file.size, file.hash);
}

Manifest::Manifest(const Manifest& other) : v(other.v), game(other.game) {
    reserve(other.m_files.size());
    for (const ManifestFile& file : other.m_files)
        add_file(file.path, file.size, file.hash);
}

Manifest& Manifest::operator=(const Manifest& other) {
    if (this != &other)
        *this = Manifest(other);
    return *this;
}

void Manifest::add_file(std::string_view path, std::uint64_t size, std::string_view hash) {
    m_files.push_back(ManifestFile{m_text.store(path), size, m_text.store(hash)});
}

void Manifest::set_file(std::size_t index, std::uint64_t size, std::string_view hash) {
    ManifestFile& file = m_files.at(index);
    file.size = size;
    file.hash = m_text.store(hash);
}

void Manifest::reserve(std::size_t files) {
    m_files.reserve(files);
}

bool operator==(const Manifest& a, const Manifest& b) {
    return a.v == b.v && a.game == b.game && std::ranges::equal(a.m_files, b.m_files);
}

}  // namespace ombrelune
