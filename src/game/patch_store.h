#pragma once

// PatchStore: the patcher's one shared object, created at start-up and shared by reference
// counting between the patch commands, the patch run with its workers, and the local file
// server. Every lock is held only to copy or change its data, never across I/O, a wait or an
// event send, and never together with another lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/guarded.h"
#include "game/patch_status.h"
#include "game/served_map.h"

namespace ombrelune {

// What the local file server saw of a stored file when it last confirmed its hash.
struct VerifiedStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // last-write time, in the file system's own units

    friend bool operator==(const VerifiedStamp&, const VerifiedStamp&) = default;
};

class PatchStore {
  public:
    // An empty `game_dir`: the program has no folder of its own for the game, so nothing is
    // installed; patch runs end at once and nothing is read from the disk.
    explicit PatchStore(std::filesystem::path game_dir) : m_game_dir(std::move(game_dir)) {}

    PatchStore(const PatchStore&) = delete;
    PatchStore& operator=(const PatchStore&) = delete;

    bool has_game_dir() const { return !m_game_dir.empty(); }
    const std::filesystem::path& game_dir() const { return m_game_dir; }
    std::filesystem::path files_dir() const { return m_game_dir / "f"; }

    // Published install data. The map is replaced whole and handed out as an immutable
    // snapshot, so readers never hold the lock while they look up paths.
    std::shared_ptr<const ServedMap> served() const { return m_served.get(); }
    void set_served(std::shared_ptr<const ServedMap> served) { m_served.set(std::move(served)); }

    std::string game_value() const { return m_game_value.get(); }
    void set_game_value(std::string value) { m_game_value.set(std::move(value)); }

    // Replaces both.
    void publish(std::shared_ptr<const ServedMap> served, std::string game_value) {
        m_served.set(std::move(served));
        m_game_value.set(std::move(game_value));
    }

    // The local file server's cache of confirmed stored files, by hash.
    std::optional<VerifiedStamp> verified(std::string_view hash) const {
        return m_verified.read([&](const VerifiedMap& verified) -> std::optional<VerifiedStamp> {
            auto found = verified.find(hash);
            if (found == verified.end())
                return std::nullopt;
            return found->second;
        });
    }
    void set_verified(std::string_view hash, VerifiedStamp stamp) {
        m_verified.change([&](VerifiedMap& verified) { verified[std::string(hash)] = stamp; });
    }
    void forget_verified(std::string_view hash) {
        m_verified.change([&](VerifiedMap& verified) {
            if (const auto found = verified.find(hash); found != verified.end())
                verified.erase(found);
        });
    }
    void clear_verified() { m_verified.set({}); }

    PatchStatus status() const { return m_status.get(); }
    void set_status(PatchStatus status) { m_status.set(std::move(status)); }
    // Changes the record under its lock and returns a copy of the result, ready to be sent.
    template <typename Change>
    PatchStatus update_status(Change&& change) {
        return m_status.update(std::forward<Change>(change));
    }

    std::atomic<std::uint64_t> rate_limit{0};  // bytes per second; 0 means no limit
    std::atomic<bool> running{false};
    std::atomic<bool> pause_requested{false};

  private:
    // Looked up by the views of the served map, without making a string of each.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using VerifiedMap = std::unordered_map<std::string, VerifiedStamp, TextHash, std::equal_to<>>;

    const std::filesystem::path m_game_dir;

    Guarded<std::shared_ptr<const ServedMap>> m_served{std::make_shared<ServedMap>()};
    Guarded<std::string> m_game_value;
    Guarded<VerifiedMap> m_verified;
    Guarded<PatchStatus> m_status;
};

}  // namespace ombrelune
