// The only file of the program that includes simdjson: the manifest reader runs over its
// On-Demand interface, which reads the "files" map without building a tree first.
#include "game/manifest.h"

#include <simdjson.h>

#include <bit>
#include <charconv>
#include <functional>
#include <utility>

#include "base/json.h"
#include "base/sha256.h"

namespace ombrelune {
namespace {

namespace ondemand = simdjson::ondemand;
using simdjson::error_code;

// Containers nested deeper than this are refused, as by the program's other JSON reader.
constexpr int kMaxDepth = 128;

tl::unexpected<Error> fail_with(std::string_view what, error_code error) {
    return fail(std::string(what) + ": " + simdjson::error_message(error));
}

// Keeps each path once while the "files" map is read, so that a later member with the same
// path replaces the value of the earlier one in place. An open-addressing table of indices
// into the file list: no allocation per entry, and it survives the list growing.
class PathTable {
  public:
    // Adds a file or replaces the value of the file with the same path. Returns false when
    // the list would hold more than kMaxManifestFiles distinct paths.
    bool add(std::vector<ManifestFile>& files, std::string_view path, std::uint64_t size,
             std::string_view hash) {
        if ((files.size() + 1) * 2 > m_slots.size())
            grow(files);
        std::uint32_t& slot = slot_for(files, path);
        if (slot != 0) {
            ManifestFile& earlier = files[slot - 1];
            earlier.size = size;
            earlier.hash.assign(hash);
            return true;
        }
        if (files.size() >= kMaxManifestFiles)
            return false;
        files.push_back(ManifestFile{std::string(path), size, std::string(hash)});
        slot = static_cast<std::uint32_t>(files.size());
        return true;
    }

  private:
    // The slot holding the index + 1 of the file with `path`, or the empty slot where it goes.
    std::uint32_t& slot_for(const std::vector<ManifestFile>& files, std::string_view path) {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = std::hash<std::string_view>{}(path) & mask;; i = (i + 1) & mask) {
            std::uint32_t& slot = m_slots[i];
            if (slot == 0 || files[slot - 1].path == path)
                return slot;
        }
    }

    void grow(const std::vector<ManifestFile>& files) {
        m_slots.assign(std::max<std::size_t>(64, m_slots.size() * 2), 0);
        for (std::size_t i = 0; i < files.size(); ++i)
            slot_for(files, files[i].path) = static_cast<std::uint32_t>(i + 1);
    }

    std::vector<std::uint32_t> m_slots;  // index + 1 into the file list; 0 is empty
};

class Reader {
  public:
    Result<Manifest> read(std::string_view document) {
        if (document.size() > kMaxManifestBytes)
            return fail("document too large");
        // simdjson reads a few bytes past the end of its input, so it needs a padded copy.
        const simdjson::padded_string padded(document);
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

    Result<void> read_files(ondemand::value& value, Manifest& manifest) {
        ondemand::object files;
        if (error_code error = value.get_object().get(files))
            return fail_with("\"files\" is not an object", error);
        PathTable table;
        for (auto member : files) {
            ondemand::field field;
            if (error_code error = std::move(member).get(field))
                return fail_with("bad file member", error);
            std::string_view path;
            if (error_code error = field.unescaped_key().get(path))
                return fail_with("bad path", error);
            ondemand::array entry;
            if (error_code error = field.value().get_array().get(entry))
                return fail_with("file entry is not an array", error);
            std::uint64_t size = 0;
            std::string_view hash;
            std::size_t count = 0;
            for (auto element : entry) {
                ondemand::value item;
                if (error_code error = std::move(element).get(item))
                    return fail_with("bad file entry", error);
                if (count == 0) {
                    if (error_code error = item.get_uint64().get(size))
                        return fail_with("size is not an unsigned integer", error);
                } else if (count == 1) {
                    if (error_code error = item.get_string().get(hash))
                        return fail_with("hash is not a string", error);
                } else {
                    return fail("file entry with more than two elements");
                }
                ++count;
            }
            if (count != 2)
                return fail("file entry with fewer than two elements");
            if (!table.add(manifest.files, path, size, hash))
                return fail("more than 49999 files");
        }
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
                // As a double, so that integers beyond 64 bits are accepted like any number.
                double number = 0.0;
                if (error_code error = value.get_double().get(number))
                    return fail_with("bad number", error);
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
};

bool is_path_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '.' || c == '_' || c == '-';
}

bool is_valid_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes)
        return false;
    if (path.find("..") != std::string_view::npos)
        return false;
    if (path.front() == '/')
        return false;
    if (path.find_first_of("\\:") != std::string_view::npos)
        return false;
    for (char c : path) {
        if (!is_path_character(c))
            return false;
    }
    return true;
}

}  // namespace

Result<Manifest> read_manifest(std::string_view document) {
    try {
        Reader reader;
        return reader.read(document);
    } catch (const std::exception& exception) {
        // Only allocation can throw here; a manifest that exhausts memory is refused like
        // any other bad one.
        return fail(std::string("cannot read manifest: ") + exception.what());
    }
}

bool is_valid(const Manifest& manifest) {
    if (manifest.v.empty() || manifest.v.size() > kMaxVersionBytes)
        return false;
    if (manifest.files.size() > kMaxManifestFiles)
        return false;
    for (const ManifestFile& file : manifest.files) {
        if (!is_valid_path(file.path) || !is_hash_text(file.hash) || file.size >= kFileSizeLimit)
            return false;
    }
    return true;
}

Result<Manifest> read_valid_manifest(std::string_view document) {
    TRY_ASSIGN(Manifest manifest, read_manifest(document));
    if (!is_valid(manifest))
        return fail("invalid manifest");
    return manifest;
}

std::string write_manifest(const Manifest& manifest) {
    std::string out;
    out.reserve(64 + manifest.v.size() + manifest.game.size() + manifest.files.size() * 120);
    out += "{\"v\":";
    out += json::quote(manifest.v);
    out += ",\"game\":";
    out += json::quote(manifest.game);
    out += ",\"files\":{";
    bool first = true;
    for (const ManifestFile& file : manifest.files) {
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
    }
    out += "}}";
    return out;
}

}  // namespace ombrelune
