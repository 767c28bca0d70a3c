#pragma once

// Manifest: what the local copy of the game must hold. The game site publishes it as JSON at
// "/app/manifest.json"; the same form, written compactly, is the install record
// "installed.json" of the game directory.
//
//   {"v":"2024.11","game":"...","files":{"img/a.png":[1234,"<64 hex digits>"],...}}
//
// Reading and validating are separate steps: `read_manifest` accepts the JSON form (or the
// three-element array form [v, game, files]) and refuses malformed documents; `is_valid`
// applies the rules that keep every path inside the content store and every size sane. Both
// are needed before a manifest may be used, and `read_valid_manifest` does both.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/large_pages.h"
#include "base/result.h"
#include "base/text_index.h"

namespace ombrelune {

// The message of a patch run whose manifest cannot be read or breaks a rule.
inline constexpr std::string_view kInvalidManifestMessage = "manifesto inválido";

// Bounds. A document longer than kMaxManifestBytes is refused before it is parsed (the largest
// manifest the rules allow, written plainly, is under 20 MB). The reader also stops at more
// than kMaxManifestFiles distinct paths, which the rules refuse anyway, so that a hostile
// document cannot make the program hold millions of entries.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxManifestFiles = 49999;
inline constexpr std::size_t kMaxVersionBytes = 63;
inline constexpr std::size_t kMaxPathBytes = 299;
inline constexpr std::uint64_t kFileSizeLimit = std::uint64_t{1} << 28;  // sizes must be below
inline constexpr std::size_t kManifestPadding = 64;

// The spare capacity of `text` past its end, to hand to the reader as `readable_after`.
inline std::size_t readable_after(const std::string& text) {
    return text.capacity() - text.size();
}

// One member of the "files" map. The texts are views into the storage of the Manifest that
// holds the entry; they stay valid as long as that Manifest lives, also when it is moved.
struct ManifestFile {
    std::string_view path;  // relative path on the game site, never beginning with "/"
    std::uint64_t size = 0;
    std::string_view hash;  // SHA-256 of the content, 64 lowercase hexadecimal digits

    friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

namespace detail {

class ManifestReader;
class PlainManifestReader;

// Stable storage for the texts of a manifest: a few large blocks instead of two small
// allocations per file, and text once stored never moves.
class TextArena {
  public:
    std::string_view store(std::string_view text);
    // Room for `bytes` bytes that stays where it is as long as the arena lives.
    char* allocate(std::size_t bytes);
    // Keeps `block` as long as the arena lives, for texts that are views into it.
    void keep(LargeBuffer block) { m_blocks.push_back(std::move(block)); }
    // Makes the next `bytes` bytes of allocations come from one block, backed by large pages
    // where the system offers them (for the texts of a large manifest, read once).
    void reserve(std::size_t bytes);

  private:
    std::vector<LargeBuffer> m_blocks;
    char* m_next = nullptr;
    std::size_t m_left = 0;
};

}  // namespace detail

class Manifest {
  public:
    std::string v;     // version label, shown to the page as "version"
    std::string game;  // handed to the local file server, not interpreted here

    Manifest() = default;
    // Copies the texts of `files` into the manifest.
    Manifest(std::string v, std::string game, std::initializer_list<ManifestFile> files = {});
    Manifest(const Manifest& other);
    Manifest& operator=(const Manifest& other);
    Manifest(Manifest&&) noexcept = default;
    Manifest& operator=(Manifest&&) noexcept = default;

    // The "files" map: each path once, in the order of its first appearance in the document
    // (a later member with the same path replaced the value of the earlier one).
    std::span<const ManifestFile> files() const { return m_files; }

    // Appends a file, copying its texts. The caller keeps paths distinct.
    void add_file(std::string_view path, std::uint64_t size, std::string_view hash);
    // Replaces the size and hash of the file at `index`.
    void set_file(std::size_t index, std::uint64_t size, std::string_view hash);
    void reserve(std::size_t files);

    friend bool operator==(const Manifest& a, const Manifest& b);

  private:
    friend class detail::ManifestReader;
    friend class detail::PlainManifestReader;

    // A large install's list is two megabytes, filled once at start-up.
    std::vector<ManifestFile, LargePageAllocator<ManifestFile>> m_files;
    detail::TextArena m_text;
};

// Reads one manifest document. Refuses anything but exactly one JSON value (white space
// around it allowed) that is an object with "v" and "game" strings and a "files" object, each
// exactly once, other members of any valid JSON value being skipped; or an array of exactly
// those three values in that order. Each "files" member must be an array of exactly an
// unsigned 64-bit integer (no sign, fraction or exponent) and a string.
// On failure the error text says, in English, what was wrong; it is meant for logs and tests,
// and callers show kInvalidManifestMessage instead. Any thread may call it.
//
// The reader looks at up to kManifestPadding bytes past the end of the document (their values
// do not matter). When the caller says that many bytes after it may be read, as with a string
// given spare capacity, the document is read in place; otherwise it is first copied.
Result<Manifest> read_manifest(std::string_view document, std::size_t readable_after = 0);

// The validity rules, tested in order: "v" of 1 to 63 bytes; at most 49999 files; for each
// file a path of 1 to 299 bytes, without "..", not beginning with "/", without "\" or ":",
// made only of ASCII letters, digits and "/._-"; a hash of 64 lowercase hexadecimal digits;
// a size below 2^28. "game" is not looked at.
bool is_valid(const Manifest& manifest);

// The path rules one by one, in the order is_valid tests them, for tools that must say which
// rule a path breaks rather than only that the manifest is invalid.
enum class PathRule {
    Length,            // 1 to 299 bytes
    DotDot,            // no ".." anywhere
    LeadingSlash,      // does not begin with "/"
    BackslashOrColon,  // neither "\" nor ":"
    Characters,        // only ASCII letters, digits and "/._-"
};

// The first rule `path` breaks, or nothing when it keeps them all (exactly when is_valid would
// accept it as a path). Any thread.
std::optional<PathRule> broken_path_rule(std::string_view path);

// Where `path` breaks `rule` (the rule broken_path_rule gave for it): the offset of the first
// byte that does, or of the first ".."; 0 for the length and the leading "/". Any thread.
std::size_t path_rule_offset(std::string_view path, PathRule rule);

// A short English sentence naming the rule, e.g. "contains \"..\"".
std::string_view describe(PathRule rule);

// read_manifest then is_valid; fails with the reader's text or "invalid manifest".
Result<Manifest> read_valid_manifest(std::string_view document, std::size_t readable_after = 0);

// A manifest with the index of its paths already built: file number by path, hashed with
// TextIndex::hash. What the served map needs, made while the paths are at hand.
struct IndexedManifest {
    Manifest manifest;
    TextIndex index;
};

// The install record as this program writes it, read in one pass: a document in exactly the
// form write_manifest gives, whose texts need no decoding, every validity rule kept and no path
// twice. Its paths and hashes stay where they are in `document`, which the manifest then takes
// (leaving `document` empty); `size` is the document's length. Gives nothing for any other
// document, leaving `document` as it was: read_valid_manifest then decides what it is. Both
// read a document that this one reads alike. Any thread.
std::optional<IndexedManifest> read_plain_manifest(LargeBuffer& document, std::size_t size);

// A document being filled in place with the padding both readers want after it, so that a
// manifest of several megabytes is written to memory once when its length is known beforehand
// and is never copied to be read.
class PaddedDocument {
  public:
    // Room for `expected` bytes; more may come, at the cost of a copy as the room grows.
    explicit PaddedDocument(std::size_t expected = 0);

    void append(std::string_view bytes);
    // For reading straight into place: room for at least `wanted` more bytes (grown when
    // needed), then grew() with the number written at its start.
    std::span<char> room(std::size_t wanted);
    void grew(std::size_t count) { m_size += count; }

    std::size_t size() const { return m_size; }
    std::string_view text() const { return {m_data.get(), m_size}; }

  private:
    friend Result<IndexedManifest> read_valid_manifest(PaddedDocument& document);

    LargeBuffer m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;  // bytes before the padding
};

// Reads a document held this way in one pass when it is in the program's own compact form
// (the document then becomes the manifest's storage and is left empty, and the index of its
// paths comes with it), otherwise with the full reader (the index is then empty, for the
// served map to build); in both cases only a valid manifest is given.
Result<IndexedManifest> read_valid_manifest(PaddedDocument& document);

// The compact JSON form: members "v", "game", "files" in that order, no white space, sizes
// as plain decimal integers, strings with standard JSON escaping.
std::string write_manifest(const Manifest& manifest);
// The same bytes in pieces of about 64 KiB, each handed to `sink` in order as it is made, so
// that a large manifest's text is never held whole; `sink` returns false to stop.
void write_manifest_pieces(const Manifest& manifest,
                           const std::function<bool(std::string_view)>& sink);

}  // namespace ombrelune
