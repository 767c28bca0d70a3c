// The only file of the program that includes simdjson: the manifest reader runs over its
// On-Demand interface, which reads the "files" map without building a tree first.
#include "game/manifest.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "base/hex.h"
#include "base/json.h"
#include "base/simd.h"
#include "base/text_index.h"
#include "base/utf8.h"

namespace ombrelune {

namespace {

namespace ondemand = simdjson::ondemand;
using simdjson::error_code;

static_assert(kManifestPadding >= simdjson::SIMDJSON_PADDING);

// Containers nested deeper than this are refused, as by the program's other JSON reader.
constexpr int kMaxDepth = 128;

tl::unexpected<Error> fail_with(std::string_view what, error_code error) {
    return fail(std::string(what) + ": " + simdjson::error_message(error));
}

// The only characters a path may hold: ASCII letters, digits and "/._-" (of which "-./" and
// the digits are one run, 0x2D to 0x39). Backslash and ":" are outside, so they are refused too.
constexpr bool is_path_character(unsigned char c) {
    return (c >= '-' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z');
}

#ifdef OMBRELUNE_SSE2
// For each byte of `bytes`, all ones when it lies in [low, high], else zero. A byte b does when
// b - low + 0x80, wrapped to a byte, is below high - low + 1 - 0x80 as a signed byte: one
// addition and one comparison.
__m128i in_range(__m128i bytes, int low, int high) {
    const __m128i shifted = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - low)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(high - low + 1 - 0x80)));
}
#endif

// Checks a path sixteen bytes at a time: that every byte is a path character and that no "."
// follows a ".". The results gather in registers and are looked at once, at the end.
class PathChunkChecker {
  public:
    // `meets_previous`: the chunk begins right where the one before ended, so a ".." may
    // straddle their seam. (A chunk that overlaps the one before holds any such pair whole.)
    void add(const char* chunk, bool meets_previous) {
#ifdef OMBRELUNE_SSE2
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk));
        // Setting bit 0x20 turns "A"-"Z" into "a"-"z" and nothing else into them.
        const __m128i letter = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
        const __m128i allowed = _mm_or_si128(_mm_or_si128(in_range(v, '-', '9'), letter),
                                             _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
        m_allowed = _mm_and_si128(m_allowed, allowed);
        // Each byte's left neighbour: the byte before in this chunk, or for the first byte the
        // last one of the chunk before.
        const __m128i dots = _mm_cmpeq_epi8(v, _mm_set1_epi8('.'));
        __m128i dots_before = _mm_slli_si128(dots, 1);
        if (meets_previous)
            dots_before = _mm_or_si128(dots_before, _mm_srli_si128(m_dots, 15));
        m_double_dots = _mm_or_si128(m_double_dots, _mm_and_si128(dots, dots_before));
        m_dots = dots;
#else
        for (unsigned i = 0; i < 16; ++i) {
            const auto c = static_cast<unsigned char>(chunk[i]);
            const bool dot_before = i > 0 ? chunk[i - 1] == '.' : meets_previous && m_last_dot;
            m_bad |= !is_path_character(c) || (c == '.' && dot_before);
        }
        m_last_dot = chunk[15] == '.';
#endif
    }

    bool passed() const {
#ifdef OMBRELUNE_SSE2
        return _mm_movemask_epi8(m_allowed) == 0xffff && _mm_movemask_epi8(m_double_dots) == 0;
#else
        return !m_bad;
#endif
    }

  private:
#ifdef OMBRELUNE_SSE2
    __m128i m_allowed = _mm_set1_epi8(-1);
    __m128i m_dots = _mm_setzero_si128();
    __m128i m_double_dots = _mm_setzero_si128();
#else
    bool m_bad = false;
    bool m_last_dot = false;
#endif
};

// What one pass over a path finds: its hash for the path table, and whether it keeps the
// path rules (1 to 299 bytes, only path characters, no "..", not beginning with "/").
struct PathScan {
    std::uint64_t hash;
    bool valid;
};

// Sixteen bytes at a time, checking and hashing in the same pass: this runs for every file of
// a manifest. The hash is TextHasher's, the one the served map's index uses. With `copy_to`,
// the path is also copied there.
PathScan scan_path(std::string_view path, char* copy_to = nullptr) {
    const char* data = path.data();
    const std::size_t size = path.size();
    TextHasher hasher(size);
    bool bad = false;
    if (size >= 16) {
        PathChunkChecker checker;
        auto scan_chunk = [&](const char* chunk, bool meets_previous) {
            if (copy_to)
                std::memcpy(copy_to + (chunk - data), chunk, 16);
            checker.add(chunk, meets_previous);
            hasher.add_chunk(chunk);
        };
        std::size_t i = 0;
        for (; i + 16 <= size; i += 16)
            scan_chunk(data + i, true);
        // The rest as the last 16 bytes, which overlap the chunk before.
        if (i < size)
            scan_chunk(data + size - 16, false);
        bad = !checker.passed();
    } else {
        // Short paths byte by byte: copying them into a padded chunk would cost more.
        std::uint64_t words[2] = {0, 0};
        bool previous_dot = false;
        for (std::size_t i = 0; i < size; ++i) {
            const auto c = static_cast<unsigned char>(data[i]);
            bad |= !is_path_character(c) || (previous_dot && c == '.');
            previous_dot = c == '.';
            if (copy_to)
                copy_to[i] = data[i];
            words[i / 8] |= std::uint64_t{c} << (8 * (i % 8));
        }
        hasher.add_short_words(words[0], words[1]);
    }
    const bool valid = !bad && size != 0 && size <= kMaxPathBytes && data[0] != '/';
    return {hasher.finish(), valid};
}

// Copies `hash` to `copy_to` and checks that it is 64 lowercase hexadecimal digits, in one pass
// over the usual 64 bytes. Zero when it is; otherwise a non-zero mask of faults. (A full-width
// mask rather than a bool: a one-byte flag spilled and read back wider stalled the reader's loop
// on every file.)
unsigned copy_hash_text(std::string_view hash, char* copy_to) {
#ifdef OMBRELUNE_SSE2
    if (hash.size() == 64) {
        __m128i all = _mm_set1_epi8(-1);
        for (std::size_t i = 0; i < 64; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hash.data() + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(copy_to + i), v);
            all = _mm_and_si128(all, _mm_or_si128(in_range(v, '0', '9'), in_range(v, 'a', 'f')));
        }
        return static_cast<unsigned>(_mm_movemask_epi8(all)) ^ 0xffffu;
    }
#endif
    if (!hash.empty())
        std::memcpy(copy_to, hash.data(), hash.size());
    return is_hash_text(hash) ? 0u : 1u;
}

// Zero when the 64 bytes at `text` are lowercase hexadecimal digits; otherwise a non-zero mask
// of faults.
unsigned hash_digit_faults(const char* text) {
#ifdef OMBRELUNE_SSE2
    __m128i all = _mm_set1_epi8(-1);
    for (std::size_t i = 0; i < 64; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        all = _mm_and_si128(all, _mm_or_si128(in_range(v, '0', '9'), in_range(v, 'a', 'f')));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(all)) ^ 0xffffu;
#else
    return is_hash_text(std::string_view(text, 64)) ? 0u : 1u;
#endif
}

bool is_valid_path(std::string_view path) {
    return path.size() <= kMaxPathBytes && scan_path(path).valid;
}

std::uint64_t hash_path(std::string_view path) {
    return scan_path(path).hash;
}

constexpr bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The JSON number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool is_json_number(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i]))
            ++i;
        return i > start;
    };
    if (i < text.size() && text[i] == '-')
        ++i;
    if (i < text.size() && text[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == text.size();
}

bool is_valid_value(std::uint64_t size, std::string_view hash) {
    return is_hash_text(hash) && size < kFileSizeLimit;
}

bool is_valid_version(std::string_view v) {
    return !v.empty() && v.size() <= kMaxVersionBytes;
}

// Finds files by path while the "files" map is read. An open-addressing table of 32-bit
// slots: 16 bits of the path's hash beside the file's index + 1. It stays small enough for
// the processor's cache, and a probe rarely has to look at the file list itself.
class PathTable {
  public:
    static constexpr std::size_t kMaxIndex = 0xfffe;

    explicit PathTable(std::size_t expected) : m_slots(capacity_for(expected), 0) {}

    void prefetch(std::uint64_t hash) const {
        __builtin_prefetch(&m_slots[hash & (m_slots.size() - 1)]);
    }

    // Makes room for `more` files beyond those of `files`, which are all in the table.
    void reserve(std::span<const ManifestFile> files, std::size_t more) {
        if ((m_count + more) * 8 > m_slots.size() * 7)
            grow(files, m_count + more);
    }

    // The index of the file of `files` with `path` (whose hash is `hash`); or nothing, after
    // recording `path` as file number `index` (at most kMaxIndex). Room must have been
    // reserved for it.
    std::optional<std::size_t> find_or_insert(std::span<const ManifestFile> files,
                                              std::string_view path, std::uint64_t hash,
                                              std::size_t index) {
        const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 48) << 16;
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = m_slots[i];
            if (slot == 0) {
                m_slots[i] = tag | static_cast<std::uint32_t>(index + 1);
                ++m_count;
                return std::nullopt;
            }
            const std::size_t found = (slot & 0xffff) - 1;
            if ((slot & 0xffff0000u) == tag && files[found].path == path)
                return found;
        }
    }

  private:
    static std::size_t capacity_for(std::size_t count) {
        return std::bit_ceil(std::max<std::size_t>(64, count * 4 / 3 + 1));
    }

    void grow(std::span<const ManifestFile> files, std::size_t count) {
        m_slots.assign(capacity_for(count), 0);
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t index = 0; index < files.size(); ++index) {
            const std::uint64_t hash = hash_path(files[index].path);
            std::size_t i = hash & mask;
            while (m_slots[i] != 0)
                i = (i + 1) & mask;
            m_slots[i] = static_cast<std::uint32_t>(hash >> 48) << 16 |
                         static_cast<std::uint32_t>(index + 1);
        }
    }

    std::vector<std::uint32_t> m_slots;
    std::size_t m_count = 0;
};

}  // namespace

namespace detail {

class ManifestReader {
  public:
    // The reader also applies the validity rules to each entry while its bytes are at hand;
    // `valid()` tells the outcome afterwards.

    Result<Manifest> read(std::string_view document, std::size_t readable_after) {
        if (document.size() > kMaxManifestBytes)
            return fail("document too large");
        m_document_size = document.size();
        // simdjson reads a few bytes past the end of its input; without them, use a copy.
        simdjson::padded_string copy;
        simdjson::padded_string_view padded;
        if (readable_after >= simdjson::SIMDJSON_PADDING) {
            padded = simdjson::padded_string_view(document.data(), document.size(),
                                                  document.size() + readable_after);
        } else {
            copy = simdjson::padded_string(document);
            padded = copy;
        }
        ondemand::document root;
        if (error_code error = m_parser.iterate(padded).get(root))
            return fail_with("not JSON", error);

        ondemand::json_type type;
        if (error_code error = root.type().get(type))
            return fail_with("not JSON", error);
        Manifest manifest;
        if (type == ondemand::json_type::object) {
            ondemand::object object;
            if (error_code error = root.get_object().get(object))
                return fail_with("not an object", error);
            TRY(read_object(object, manifest));
        } else if (type == ondemand::json_type::array) {
            ondemand::array array;
            if (error_code error = root.get_array().get(array))
                return fail_with("not an array", error);
            TRY(read_array(array, manifest));
        } else {
            return fail("neither an object nor an array");
        }
        // Once the whole value has been consumed, any location still inside the document
        // means something follows it.
        const char* location = nullptr;
        if (root.current_location().get(location) == simdjson::SUCCESS)
            return fail("trailing characters");
        return manifest;
    }

    // Whether the manifest just read passes every validity rule.
    bool valid(const Manifest& manifest) const {
        return is_valid_version(manifest.v) && m_paths_valid && m_invalid_values == 0;
    }

  private:
    Result<void> read_object(ondemand::object& object, Manifest& manifest) {
        bool seen_v = false;
        bool seen_game = false;
        bool seen_files = false;
        for (auto member : object) {
            ondemand::field field;
            if (error_code error = std::move(member).get(field))
                return fail_with("bad member", error);
            std::string_view key;
            if (error_code error = field.unescaped_key().get(key))
                return fail_with("bad member name", error);
            ondemand::value value = field.value();
            if (key == "v") {
                if (std::exchange(seen_v, true))
                    return fail("second \"v\" member");
                TRY(read_string(value, manifest.v, "\"v\""));
            } else if (key == "game") {
                if (std::exchange(seen_game, true))
                    return fail("second \"game\" member");
                TRY(read_string(value, manifest.game, "\"game\""));
            } else if (key == "files") {
                if (std::exchange(seen_files, true))
                    return fail("second \"files\" member");
                TRY(read_files(value, manifest));
            } else {
                // Skipped, but it must still be valid JSON: On-Demand alone would only count
                // brackets on its way past.
                TRY(check_value(value, 2));
            }
        }
        if (!seen_v)
            return fail("no \"v\" member");
        if (!seen_game)
            return fail("no \"game\" member");
        if (!seen_files)
            return fail("no \"files\" member");
        return {};
    }

    Result<void> read_array(ondemand::array& array, Manifest& manifest) {
        std::size_t count = 0;
        for (auto element : array) {
            ondemand::value value;
            if (error_code error = std::move(element).get(value))
                return fail_with("bad element", error);
            switch (count) {
                case 0:
                    TRY(read_string(value, manifest.v, "\"v\""));
                    break;
                case 1:
                    TRY(read_string(value, manifest.game, "\"game\""));
                    break;
                case 2:
                    TRY(read_files(value, manifest));
                    break;
                default:
                    return fail("array form with more than three elements");
            }
            ++count;
        }
        if (count != 3)
            return fail("array form with fewer than three elements");
        return {};
    }

    Result<void> read_string(ondemand::value& value, std::string& out, std::string_view what) {
        std::string_view text;
        if (error_code error = value.get_string().get(text))
            return fail_with(std::string(what) + " is not a string", error);
        out.assign(text);
        return {};
    }

    // The text of a string of the document, decoded; valid until the next call.
    simdjson::simdjson_result<std::string_view> decode(ondemand::raw_json_string raw) {
        if (!m_decoded) {
            // No string decodes longer than the document; the parser wants padding after it.
            m_decoded = std::make_unique_for_overwrite<std::uint8_t[]>(m_document_size +
                                                                       simdjson::SIMDJSON_PADDING);
        }
        std::uint8_t* at = m_decoded.get();
        return m_parser.unescape(raw, at);
    }

    // Files are appended as they come and de-duplicated in batches: the table lookups of a
    // batch, which would each wait for memory, then run with their slots fetched ahead.
    static constexpr std::size_t kBatch = 1024;
    // Documents larger than this keep their texts in one block.
    static constexpr std::size_t kOneBlockFrom = 1 << 20;
    static constexpr std::size_t kFetchAhead = 16;
    static_assert(kMaxManifestFiles + kBatch <= PathTable::kMaxIndex);

    Result<void> read_files(ondemand::value& value, Manifest& manifest) {
        ondemand::object files;
        if (error_code error = value.get_object().get(files))
            return fail_with("\"files\" is not an object", error);
        // Every valid entry takes at least 75 bytes of text, so this guess is rarely short and
        // never far over for a real manifest.
        const std::size_t expected = std::min(kMaxManifestFiles, m_document_size / 75 + 1);
        // Exactly the guess: the list then fits one large page. A manifest that repeats paths
        // may outgrow it before its batch is merged, and the list grows as usual.
        manifest.m_files.reserve(expected);
        // A file's path and hash never take more room than its entry in the document, so one
        // block of the document's size holds them all (64 bytes of hash beyond a short one).
        if (m_document_size > kOneBlockFrom)
            manifest.m_text.reserve(m_document_size + 64);
        PathTable table(expected);
        std::vector<std::uint64_t> pending;  // path hashes of the files not yet de-duplicated
        pending.reserve(kBatch);
        for (auto member : files) {
            ondemand::field field;
            if (error_code error = std::move(member).get(field))
                return fail_with("bad file member", error);
            // The path straight from the document where it is written plainly, as usual:
            // "path":[...] with nothing between the closing quote, the colon and the entry.
            // It is decoded below unless it turns out to keep the path rules, which allow no
            // backslash and so no escape.
            const char* key = field.key().raw();
            const char* entry_start = field.value().raw_json_token().data();
            const bool path_from_document =
                entry_start - key >= 2 && entry_start[-1] == ':' && entry_start[-2] == '"';
            std::string_view path;
            if (path_from_document) {
                path = std::string_view(key, static_cast<std::size_t>(entry_start - 2 - key));
            } else if (error_code error = field.unescaped_key().get(path)) {
                return fail_with("bad path", error);
            }
            ondemand::array entry;
            if (error_code error = field.value().get_array().get(entry))
                return fail_with("file entry is not an array", error);
            std::uint64_t size = 0;
            ondemand::raw_json_string raw_hash;
            std::size_t count = 0;
            for (auto element : entry) {
                ondemand::value item;
                if (error_code error = std::move(element).get(item))
                    return fail_with("bad file entry", error);
                if (count == 0) {
                    if (error_code error = item.get_uint64().get(size))
                        return fail_with("size is not an unsigned integer", error);
                } else if (count == 1) {
                    // Decoded below only when it is not the usual plain digits.
                    if (error_code error = item.get_raw_json_string().get(raw_hash))
                        return fail_with("hash is not a string", error);
                } else {
                    return fail("file entry with more than two elements");
                }
                ++count;
            }
            if (count != 2)
                return fail("file entry with fewer than two elements");

            // Path and hash side by side in one piece of the manifest's text storage. The hash
            // is taken straight from the document when it is 64 digits and its closing quote;
            // anything else (an escape, another length, a bad digit) is decoded first. The
            // document is padded, so its 65 bytes may be read even when the string is shorter.
            char* text = manifest.m_text.allocate(path.size() + 64);
            PathScan scan = scan_path(path, text);
            if (!scan.valid && path_from_document) [[unlikely]] {
                if (error_code error = field.unescaped_key().get(path))
                    return fail_with("bad path", error);
                text = manifest.m_text.allocate(path.size() + 64);
                scan = scan_path(path, text);
            }
            std::string_view hash(text + path.size(), 64);
            unsigned hash_faults =
                copy_hash_text(std::string_view(raw_hash.raw(), 64), text + path.size());
            if (hash_faults != 0 || raw_hash.raw()[64] != '"') [[unlikely]] {
                std::string_view decoded;
                if (error_code error = decode(raw_hash).get(decoded))
                    return fail_with("bad hash", error);
                char* hash_text = manifest.m_text.allocate(decoded.size());
                hash_faults = copy_hash_text(decoded, hash_text);
                hash = std::string_view(hash_text, decoded.size());
            }
            manifest.m_files.push_back(
                ManifestFile{std::string_view(text, path.size()), size, hash});
            pending.push_back(scan.hash);
            m_paths_valid &= scan.valid;
            m_invalid_values += hash_faults != 0 || size >= kFileSizeLimit;
            if (pending.size() == kBatch)
                TRY(merge_pending(manifest, table, pending));
        }
        return merge_pending(manifest, table, pending);
    }

    // Looks up the files of `pending` (the last ones of the list) in order. A path seen before
    // gives its value to the earlier file and is dropped; the others move down to close the
    // gaps, so the list keeps each path once at the place of its first appearance.
    Result<void> merge_pending(Manifest& manifest, PathTable& table,
                               std::vector<std::uint64_t>& pending) {
        auto& files = manifest.m_files;
        const std::size_t first = files.size() - pending.size();
        table.reserve(std::span(files.data(), first), pending.size());
        // Until the first path seen before, which is rare, nothing moves.
        std::size_t j = 0;
        for (; j < pending.size(); ++j) {
            if (j + kFetchAhead < pending.size())
                table.prefetch(pending[j + kFetchAhead]);
            const std::size_t at = first + j;
            if (table.find_or_insert(std::span(files.data(), at), files[at].path, pending[j], at))
                break;
        }
        if (j == pending.size()) {
            pending.clear();
            if (files.size() > kMaxManifestFiles)
                return fail("more than 49999 files");
            return {};
        }
        // The path of file `first + j` is in the table already; it is looked up again below.
        std::size_t kept = first + j;
        for (; j < pending.size(); ++j) {
            if (j + kFetchAhead < pending.size())
                table.prefetch(pending[j + kFetchAhead]);
            const std::size_t at = first + j;
            const auto earlier = table.find_or_insert(std::span(files.data(), kept), files[at].path,
                                                      pending[j], kept);
            if (earlier) {
                ManifestFile& replaced = files[*earlier];
                // The earlier value goes; the later one, counted when it was read, stays.
                m_invalid_values -= !is_valid_value(replaced.size, replaced.hash);
                replaced.size = files[at].size;
                replaced.hash = files[at].hash;
                continue;
            }
            files[kept] = files[at];
            ++kept;
        }
        files.resize(kept);
        pending.clear();
        if (kept > kMaxManifestFiles)
            return fail("more than 49999 files");
        return {};
    }

    // Walks a value that is otherwise ignored, so that every byte of the document is proven
    // to be JSON. `depth` is the nesting level a container at this place would have.
    Result<void> check_value(ondemand::value& value, int depth) {
        ondemand::json_type type;
        if (error_code error = value.type().get(type))
            return fail_with("not JSON", error);
        switch (type) {
            case ondemand::json_type::array: {
                if (depth > kMaxDepth)
                    return fail("nested too deeply");
                ondemand::array array;
                if (error_code error = value.get_array().get(array))
                    return fail_with("bad array", error);
                for (auto element : array) {
                    ondemand::value item;
                    if (error_code error = std::move(element).get(item))
                        return fail_with("bad array", error);
                    TRY(check_value(item, depth + 1));
                }
                return {};
            }
            case ondemand::json_type::object: {
                if (depth > kMaxDepth)
                    return fail("nested too deeply");
                ondemand::object object;
                if (error_code error = value.get_object().get(object))
                    return fail_with("bad object", error);
                for (auto member : object) {
                    ondemand::field field;
                    if (error_code error = std::move(member).get(field))
                        return fail_with("bad object", error);
                    std::string_view key;
                    if (error_code error = field.unescaped_key().get(key))
                        return fail_with("bad member name", error);
                    ondemand::value item = field.value();
                    TRY(check_value(item, depth + 1));
                }
                return {};
            }
            case ondemand::json_type::number: {
                // Checked against the grammar only: a number of any magnitude is valid JSON,
                // and a skipped member is never converted.
                std::string_view token = value.raw_json_token();
                while (!token.empty() && is_json_space(token.back()))
                    token.remove_suffix(1);
                if (!is_json_number(token))
                    return fail("bad number");
                return {};
            }
            case ondemand::json_type::string: {
                std::string_view text;
                if (error_code error = value.get_string().get(text))
                    return fail_with("bad string", error);
                return {};
            }
            case ondemand::json_type::boolean: {
                bool flag = false;
                if (error_code error = value.get_bool().get(flag))
                    return fail_with("bad literal", error);
                return {};
            }
            case ondemand::json_type::null: {
                bool null = false;
                if (error_code error = value.is_null().get(null))
                    return fail_with("bad literal", error);
                if (!null)
                    return fail("bad literal");
                return {};
            }
        }
        return fail("not JSON");
    }

    ondemand::parser m_parser;
    std::size_t m_document_size = 0;
    // The validity of what has been read: a duplicate path has the same validity as the path
    // it repeats, while only the last value of a path counts, so values are counted.
    bool m_paths_valid = true;
    std::unique_ptr<std::uint8_t[]> m_decoded;  // where decode() writes
    std::size_t m_invalid_values = 0;
};

// The install record in the form write_manifest gives it, read straight from its bytes: no
// JSON tree or index of the document, no copy of any text, and the served map's path index
// built in the same pass. Anything unusual (white space, an escape, another member order, a
// broken rule, a path twice) makes it give up, and the full reader then judges the document.
class PlainManifestReader {
  public:
    PlainManifestReader(const char* document, std::size_t size)
        : m_at(document), m_end(document + size) {}

    // On success the manifest keeps `document`, the buffer read.
    std::optional<IndexedManifest> read(LargeBuffer& document, std::size_t document_size) {
        IndexedManifest indexed;
        Manifest& manifest = indexed.manifest;
        std::optional<std::string_view> v;
        std::optional<std::string_view> game;
        if (!literal(R"({"v":")") || !(v = plain_text()) || !is_valid_version(*v) ||
            !literal(R"(,"game":")") || !(game = plain_text()) || !literal(R"(,"files":{)"))
            return std::nullopt;
        manifest.v = *v;
        manifest.game = *game;
        // Every entry takes at least 75 bytes (see ManifestReader::read_files).
        const std::size_t expected = std::min(kMaxManifestFiles, document_size / 75 + 1);
        manifest.m_files.reserve(expected);
        indexed.index.reserve(expected);
        if (!literal("}")) {
            do {
                if (!read_entry(indexed))
                    return std::nullopt;
            } while (literal(","));
            if (!literal("}"))
                return std::nullopt;
        }
        if (!literal("}") || m_at != m_end || !index_pending(indexed, 0))
            return std::nullopt;
        manifest.m_text.keep(std::move(document));
        return indexed;
    }

  private:
    // Each file's slot is fetched this many files before it is filled.
    static constexpr std::size_t kFetchAhead = 16;

    bool literal(std::string_view text) {
        if (static_cast<std::size_t>(m_end - m_at) < text.size() ||
            std::memcmp(m_at, text.data(), text.size()) != 0)
            return false;
        m_at += text.size();
        return true;
    }

    // The rest of a string whose opening quote has been read, when it needs no decoding.
    std::optional<std::string_view> plain_text() {
        const char* start = m_at;
        for (; m_at != m_end && *m_at != '"'; ++m_at) {
            const auto c = static_cast<unsigned char>(*m_at);
            if (c == '\\' || c < 0x20)
                return std::nullopt;
        }
        if (m_at == m_end)
            return std::nullopt;
        const std::string_view text(start, static_cast<std::size_t>(m_at - start));
        ++m_at;
        if (!is_valid_utf8(text))
            return std::nullopt;
        return text;
    }

    // "path":[size,"hash"]
    bool read_entry(IndexedManifest& indexed) {
        if (!literal("\""))
            return false;
        // A path that keeps the rules holds no quote and no backslash, so the first quote ends
        // it; a longer one breaks the length rule.
        const auto room =
            std::min<std::size_t>(static_cast<std::size_t>(m_end - m_at), kMaxPathBytes + 1);
        const auto* quote = static_cast<const char*>(std::memchr(m_at, '"', room));
        if (!quote)
            return false;
        const std::string_view path(m_at, static_cast<std::size_t>(quote - m_at));
        m_at = quote + 1;
        const PathScan scan = scan_path(path);
        if (!scan.valid || !literal(":["))
            return false;
        // 1 to 9 digits without a leading zero: every size below the limit, and no other.
        const char* digits = m_at;
        std::uint64_t size = 0;
        for (; m_at != m_end && is_digit(*m_at) && m_at - digits < 10; ++m_at)
            size = size * 10 + static_cast<std::uint64_t>(*m_at - '0');
        const auto count = m_at - digits;
        if (count == 0 || count > 9 || (digits[0] == '0' && count > 1) || size >= kFileSizeLimit)
            return false;
        if (!literal(",\"") || m_end - m_at < 66 || hash_digit_faults(m_at) != 0 ||
            m_at[64] != '"' || m_at[65] != ']')
            return false;
        const std::string_view hash(m_at, 64);
        m_at += 66;
        auto& files = indexed.manifest.m_files;
        if (files.size() == kMaxManifestFiles)
            return false;
        const std::uint32_t tag = TextIndex::hash_from(scan.hash);
        indexed.index.prefetch(tag);
        files.push_back(ManifestFile{path, size, hash});
        m_pending[m_pending_count++ % kFetchAhead] = tag;
        return index_pending(indexed, kFetchAhead - 1);
    }

    // Indexes the files read but not yet indexed, all but the last `keep` of them. False when
    // a path is there already.
    bool index_pending(IndexedManifest& indexed, std::size_t keep) {
        const auto& files = indexed.manifest.m_files;
        const auto path_at = [&files](std::uint32_t i) { return files[i].path; };
        while (m_indexed + keep < m_pending_count) {
            const auto number = static_cast<std::uint32_t>(m_indexed);
            if (indexed.index.insert(number, m_pending[m_indexed % kFetchAhead], path_at))
                return false;
            ++m_indexed;
        }
        return true;
    }

    const char* m_at;
    const char* m_end;
    std::uint32_t m_pending[kFetchAhead] = {};  // hashes of the files not yet indexed
    std::size_t m_pending_count = 0;            // files read
    std::size_t m_indexed = 0;                  // files indexed
};

}  // namespace detail

namespace {

// Only allocation can throw inside the reader; a manifest that exhausts memory is refused
// like any other bad one.
template <typename Body>
Result<Manifest> catching(Body&& body) {
    try {
        return body();
    } catch (const std::exception& exception) {
        return fail(std::string("cannot read manifest: ") + exception.what());
    }
}

}  // namespace

Result<Manifest> read_manifest(std::string_view document, std::size_t readable_after) {
    return catching([&]() -> Result<Manifest> {
        return detail::ManifestReader().read(document, readable_after);
    });
}

bool is_valid(const Manifest& manifest) {
    if (!is_valid_version(manifest.v))
        return false;
    if (manifest.files().size() > kMaxManifestFiles)
        return false;
    for (const ManifestFile& file : manifest.files()) {
        if (!is_valid_path(file.path) || !is_valid_value(file.size, file.hash))
            return false;
    }
    return true;
}

std::optional<PathRule> broken_path_rule(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes)
        return PathRule::Length;
    if (path.find("..") != std::string_view::npos)
        return PathRule::DotDot;
    if (path.front() == '/')
        return PathRule::LeadingSlash;
    if (path.find_first_of("\\:") != std::string_view::npos)
        return PathRule::BackslashOrColon;
    for (char c : path) {
        if (!is_path_character(static_cast<unsigned char>(c)))
            return PathRule::Characters;
    }
    return std::nullopt;
}

std::size_t path_rule_offset(std::string_view path, PathRule rule) {
    std::size_t offset = std::string_view::npos;
    switch (rule) {
        case PathRule::Length:
        case PathRule::LeadingSlash:
            return 0;
        case PathRule::DotDot:
            offset = path.find("..");
            break;
        case PathRule::BackslashOrColon:
            offset = path.find_first_of("\\:");
            break;
        case PathRule::Characters:
            offset = static_cast<std::size_t>(
                std::ranges::find_if(
                    path,
                    [](char c) { return !is_path_character(static_cast<unsigned char>(c)); }) -
                path.begin());
            break;
    }
    return std::min(offset, path.size());
}

std::string_view describe(PathRule rule) {
    switch (rule) {
        case PathRule::Length:
            return "must be 1 to 299 bytes long";
        case PathRule::DotDot:
            return "must not contain \"..\"";
        case PathRule::LeadingSlash:
            return "must not begin with \"/\"";
        case PathRule::BackslashOrColon:
            return "must contain neither \"\\\" nor \":\"";
        case PathRule::Characters:
            return "may hold only ASCII letters, digits and \"/._-\"";
    }
    return "breaks a path rule";
}

Result<Manifest> read_valid_manifest(std::string_view document, std::size_t readable_after) {
    return catching([&]() -> Result<Manifest> {
        detail::ManifestReader reader;
        TRY_ASSIGN(Manifest manifest, reader.read(document, readable_after));
        if (!reader.valid(manifest))
            return fail("invalid manifest");
        return manifest;
    });
}

std::optional<IndexedManifest> read_plain_manifest(LargeBuffer& document, std::size_t size) {
    if (size > kMaxManifestBytes)
        return std::nullopt;
    try {
        return detail::PlainManifestReader(document.get(), size).read(document, size);
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory: the full reader refuses it
    }
}

Result<IndexedManifest> read_valid_manifest(PaddedDocument& document) {
    // Both readers may look past the end; the one-pass reader is not shown the white space
    // that may end the document (a line feed after the compact form, say).
    std::fill_n(document.m_data.get() + document.m_size, kManifestPadding + 1, '\0');
    std::size_t plain_size = document.m_size;
    while (plain_size > 0 && is_json_space(document.m_data.get()[plain_size - 1]))
        --plain_size;
    if (auto indexed = read_plain_manifest(document.m_data, plain_size)) {
        document = PaddedDocument();
        return std::move(*indexed);
    }
    TRY_ASSIGN(Manifest manifest,
               read_valid_manifest(document.text(),
                                   document.m_capacity - document.m_size + kManifestPadding + 1));
    return IndexedManifest{std::move(manifest), {}};
}

void write_manifest_pieces(const Manifest& manifest,
                           const std::function<bool(std::string_view)>& sink) {
    constexpr std::size_t kPieceBytes = 64 * 1024;
    std::string out;
    // A piece ends after the entry that takes it past kPieceBytes, and an entry is short (a
    // path of at most 299 bytes, escaped at most six bytes for one); the head may be longer.
    out.reserve(kPieceBytes + 2048);
    const auto hand_over = [&] {
        const bool more = sink(out);
        out.clear();
        return more;
    };
    out += "{\"v\":";
    out += json::quote(manifest.v);
    out += ",\"game\":";
    out += json::quote(manifest.game);
    out += ",\"files\":{";
    bool first = true;
    for (const ManifestFile& file : manifest.files()) {
        if (!std::exchange(first, false))
            out += ',';
        out += json::quote(file.path);
        out += ":[";
        char digits[24];
        auto [end, error] = std::to_chars(digits, digits + sizeof digits, file.size);
        out.append(digits, end);
        out += ',';
        out += json::quote(file.hash);
        out += ']';
        if (out.size() >= kPieceBytes && !hand_over())
            return;
    }
    out += "}}";
    (void)hand_over();
}

std::string write_manifest(const Manifest& manifest) {
    std::string out;
    out.reserve(64 + manifest.v.size() + manifest.game.size() + manifest.files().size() * 120);
    write_manifest_pieces(manifest, [&](std::string_view piece) {
        out += piece;
        return true;
    });
    return out;
}

}  // namespace ombrelune
