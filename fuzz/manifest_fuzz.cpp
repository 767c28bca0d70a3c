// Feeds arbitrary bytes to the manifest reader and checks it against a second reader built on the
// program's strict JSON parser: both must accept and refuse the same documents and read the same
// Manifest. A valid manifest must also survive writing and reading back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "game/manifest.h"

namespace {

using namespace ombrelune;

// Sets `undecided` for documents the second reader cannot judge: it refuses numbers too large
// for a double, which the manifest reader accepts in members it skips.
std::optional<Manifest> reference_read(std::string_view text, bool& undecided) {
    if (text.size() > kMaxManifestBytes)
        return std::nullopt;
    auto root = json::parse(text);
    if (!root) {
        undecided = root.error().message().starts_with("number out of range");
        return std::nullopt;
    }
    const json::Value* parts[3] = {nullptr, nullptr, nullptr};
    if (const json::Object* object = root->as_object()) {
        static constexpr std::string_view kNames[3] = {"v", "game", "files"};
        for (const json::Member& member : *object) {
            for (int i = 0; i < 3; ++i) {
                if (member.key == kNames[i]) {
                    if (parts[i] != nullptr)
                        return std::nullopt;
                    parts[i] = &member.value;
                }
            }
        }
    } else if (const json::Array* array = root->as_array()) {
        if (array->size() != 3)
            return std::nullopt;
        for (int i = 0; i < 3; ++i)
            parts[i] = &(*array)[i];
    } else {
        return std::nullopt;
    }
    if (!parts[0] || !parts[1] || !parts[2] || !parts[0]->as_string() || !parts[1]->as_string())
        return std::nullopt;
    const json::Object* files = parts[2]->as_object();
    if (files == nullptr)
        return std::nullopt;
    Manifest manifest{*parts[0]->as_string(), *parts[1]->as_string(), {}};
    std::unordered_map<std::string, std::size_t> index;
    for (const json::Member& member : *files) {
        const json::Array* entry = member.value.as_array();
        if (entry == nullptr || entry->size() != 2)
            return std::nullopt;
        const auto size = (*entry)[0].as_u64();
        const std::string* hash = (*entry)[1].as_string();
        if (!size || hash == nullptr)
            return std::nullopt;
        auto [found, added] = index.emplace(member.key, manifest.files().size());
        if (added) {
            if (manifest.files().size() == kMaxManifestFiles)
                return std::nullopt;
            manifest.add_file(member.key, *size, *hash);
        } else {
            manifest.set_file(found->second, *size, *hash);
        }
    }
    return manifest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = read_manifest(text);
    bool undecided = false;
    const auto expected = reference_read(text, undecided);
    if (undecided)
        return 0;
    if (manifest.has_value() != expected.has_value())
        std::abort();
    if (!manifest)
        return 0;
    if (!(*manifest == *expected))
        std::abort();
    const auto back = read_manifest(write_manifest(*manifest));
    if (!back || !(*back == *manifest))
        std::abort();
    if (is_valid(*manifest) != read_valid_manifest(text).has_value())
        std::abort();
    return 0;
}
