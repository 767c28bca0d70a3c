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
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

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
    std::shared_ptr<const ServedMap> served() const {
        std::shared_lock lock(m_served_mutex);
        return m_served;
    }
    void set_served(std::shared_ptr<const ServedMap> served) {
        {
            std::unique_lock lock(m_served_mutex);
            m_served = std::move(served);
        }
        notify_published();
    }

    std::string game_value() const {
        std::shared_lock lock(m_game_value_mutex);
        return m_game_value;
    }
    void set_game_value(std::string value) {
        {
            std::unique_lock lock(m_game_value_mutex);
            m_game_value = std::move(value);
        }
        notify_published();
    }

    // Called after every change of `served` or `game_value`, on the thread that made it and
    // with no lock of the store held (a publication changes both, so it calls twice). For
    // readers that keep a copy of the install data elsewhere. Replaces any earlier listener.
    void set_publish_listener(std::function<void()> listener) {
        std::lock_guard lock(m_listener_mutex);
        m_publish_listener = std::make_shared<const std::function<void()>>(std::move(listener));
    }

    // The local file server's cache of confirmed stored files, by hash.
    std::optional<VerifiedStamp> verified(const std::string& hash) const {
        std::lock_guard lock(m_verified_mutex);
        auto found = m_verified.find(hash);
        if (found == m_verified.end())
            return std::nullopt;
        return found->second;
    }
    void set_verified(const std::string& hash, VerifiedStamp stamp) {
        std::lock_guard lock(m_verified_mutex);
        m_verified[hash] = stamp;
    }
    void forget_verified(const std::string& hash) {
        std::lock_guard lock(m_verified_mutex);
        m_verified.erase(hash);
    }
    void clear_verified() {
        std::lock_guard lock(m_verified_mutex);
        m_verified.clear();
    }

    PatchStatus status() const {
        std::lock_guard lock(m_status_mutex);
        return m_status;
    }
    void set_status(PatchStatus status) {
        std::lock_guard lock(m_status_mutex);
        m_status = std::move(status);
    }
    // Changes the record under its lock and returns a copy of the result, ready to be sent.
    template <typename Change>
    PatchStatus update_status(Change&& change) {
        std::lock_guard lock(m_status_mutex);
        change(m_status);
        return m_status;
    }

    std::atomic<std::uint64_t> rate_limit{0};  // bytes per second; 0 means no limit
    std::atomic<bool> running{false};
    std::atomic<bool> pause_requested{false};

  private:
    void notify_published() {
        std::shared_ptr<const std::function<void()>> listener;
        {
            std::lock_guard lock(m_listener_mutex);
            listener = m_publish_listener;
        }
        if (listener && *listener)
            (*listener)();
    }

    const std::filesystem::path m_game_dir;

    mutable std::mutex m_listener_mutex;
    std::shared_ptr<const std::function<void()>> m_publish_listener;

    mutable std::shared_mutex m_served_mutex;
    std::shared_ptr<const ServedMap> m_served = std::make_shared<ServedMap>();

    mutable std::shared_mutex m_game_value_mutex;
    std::string m_game_value;

    mutable std::mutex m_verified_mutex;
    std::unordered_map<std::string, VerifiedStamp> m_verified;

    mutable std::mutex m_status_mutex;
    PatchStatus m_status;
};

}  // namespace ombrelune
