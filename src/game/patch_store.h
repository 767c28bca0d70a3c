#pragma once

// PatchStore: the patcher's one shared object, created at start-up and shared by reference
// counting between the patch commands, the patch run with its workers, and the local file
// server. Every lock is held only to copy or change its data, never across I/O, a wait or an
// event send, and never together with another lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/guarded.h"
#include "game/patch_status.h"

namespace ombrelune {

// What the local file server saw of a stored file when it last confirmed its hash.
struct VerifiedStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // last-write time, in the file system's own units

    friend bool operator==(const VerifiedStamp&, const VerifiedStamp&) = default;
};

// "/" + manifest path -> hash text.
using ServedMap = std::unordered_map<std::string, std::string>;

class PatchStore {
  public:
    explicit PatchStore(std::filesystem::path game_dir) : m_game_dir(std::move(game_dir)) {}

    PatchStore(const PatchStore&) = delete;
    PatchStore& operator=(const PatchStore&) = delete;

    const std::filesystem::path& game_dir() const { return m_game_dir; }
    std::filesystem::path files_dir() const { return m_game_dir / "f"; }

    // Published install data. The map is replaced whole and handed out as an immutable
    // snapshot, so readers never hold the lock while they look up paths.
    std::shared_ptr<const ServedMap> served() const { return m_served.get(); }
    void set_served(std::shared_ptr<const ServedMap> served) {
        m_served.set(std::move(served));
        notify_published();
    }

    std::string game_value() const { return m_game_value.get(); }
    void set_game_value(std::string value) {
        m_game_value.set(std::move(value));
        notify_published();
    }

    // Called after every change of `served` or `game_value`, on the thread that made it and
    // with no lock of the store held (a publication changes both, so it calls twice). For
    // readers that keep a copy of the install data elsewhere. Replaces any earlier listener.
    void set_publish_listener(std::function<void()> listener) {
        m_publish_listener.set(std::make_shared<const std::function<void()>>(std::move(listener)));
    }

    // The local file server's cache of confirmed stored files, by hash.
    std::optional<VerifiedStamp> verified(const std::string& hash) const {
        return m_verified.read([&](const VerifiedMap& verified) -> std::optional<VerifiedStamp> {
            auto found = verified.find(hash);
            if (found == verified.end())
                return std::nullopt;
            return found->second;
        });
    }
    void set_verified(const std::string& hash, VerifiedStamp stamp) {
        m_verified.change([&](VerifiedMap& verified) { verified[hash] = stamp; });
    }
    void forget_verified(const std::string& hash) {
        m_verified.change([&](VerifiedMap& verified) { verified.erase(hash); });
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
    using VerifiedMap = std::unordered_map<std::string, VerifiedStamp>;

    void notify_published() {
        const std::shared_ptr<const std::function<void()>> listener = m_publish_listener.get();
        if (listener && *listener)
            (*listener)();
    }

    const std::filesystem::path m_game_dir;

    Guarded<std::shared_ptr<const std::function<void()>>> m_publish_listener;
    Guarded<std::shared_ptr<const ServedMap>> m_served{std::make_shared<ServedMap>()};
    Guarded<std::string> m_game_value;
    Guarded<VerifiedMap> m_verified;
    Guarded<PatchStatus> m_status;
};

}  // namespace ombrelune
