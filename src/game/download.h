#pragma once

// Downloading single game files into the content store. Six `download_worker`s of a patch run
// take items from one shared queue; each item is fetched by `download_file`, streamed into
// "f/{hash}.part" while it is hashed, checked for its exact length and SHA-256, and only then
// renamed to "f/{hash}". A file is tried three times, waiting 800, 1600 and 3200 ms after the
// failures; the last failure of a file that never arrived stops every worker from taking more.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "game/patch_store.h"
#include "http/http_client.h"

namespace ombrelune {

inline constexpr std::string_view kPausedMessage = "pausado";
// A patch run refused because another one (of this or another copy of the program) holds the
// store, or because the program has no folder of its own for the game.
inline constexpr std::string_view kStoreInUseMessage =
    "outra cópia do Ombrelune já está atualizando estes arquivos";
inline constexpr std::string_view kNoGameFolderMessage =
    "sem pasta própria para os arquivos do jogo";
inline constexpr std::string_view kNoConnectionMessage = "sem conexão com o servidor do jogo";

// Waits of the patcher. Production uses these values; tests shorten them.
struct PatchTimings {
    // Between two progress events of the download phase.
    std::chrono::milliseconds report_interval{400};
    // The wait after failed attempt n (0, 1, 2) is retry_wait × 2^n.
    std::chrono::milliseconds retry_wait{800};
    // Longest single sleep of the rate limiter.
    std::chrono::milliseconds longest_limiter_sleep{2000};
    // Connecting (name, TCP, TLS) may take this long.
    std::chrono::milliseconds connect_timeout{15000};
    // A transfer that receives no byte for this long fails as a time-out. Without it a
    // connection that stops sending mid-body would hang its worker, and the run, for ever.
    std::chrono::milliseconds idle_timeout{30000};
};

// The texts are views into the manifest of the run, which outlives its download phase: a
// list of every file of a large install then costs no text of its own.
struct DownloadItem {
    std::string_view path;  // as in the manifest, never beginning with "/"
    std::uint64_t size = 0;
    std::string_view hash;  // 64 lowercase hexadecimal digits

    friend bool operator==(const DownloadItem&, const DownloadItem&) = default;
};

// Items still to download; workers take them from the end, one per lock.
class DownloadQueue {
  public:
    explicit DownloadQueue(std::vector<DownloadItem> items) : m_items(std::move(items)) {}
    std::optional<DownloadItem> pop();

  private:
    std::mutex m_mutex;
    std::vector<DownloadItem> m_items;
};

// The message of the last file a worker gave up on.
class ErrorSlot {
  public:
    bool has_message() const;
    std::optional<std::string> message() const;
    void put(std::string message);

  private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_message;
};

// Everything the six workers of one download phase share.
struct DownloadShared {
    PatchStore& store;
    HttpClient& client;
    std::string origin;  // "https://host[:port]", no trailing slash
    PatchTimings timings;
    DownloadQueue queue;
    ErrorSlot error_slot;
    std::atomic<std::uint64_t> bytes_done{0};
    std::atomic<std::uint64_t> files_done{0};
    std::chrono::steady_clock::time_point start;  // reference of the rate limiter
    std::stop_token stop;                         // the program is shutting down
};

// The address of an item: origin + "/" + path + "?h=" + the first 16 digits of its hash.
std::string download_url(std::string_view origin, const DownloadItem& item);

// The text shown for a failed request: "sem conexão com o servidor do jogo" for a time-out or a
// connection that could not be made, "falha de rede (404)" for a rejected status, and
// "falha de rede (sem resposta)" for everything else.
std::string network_message(const HttpError& error);

// One attempt at one item. Succeeds once "f/{hash}" holds the verified content; otherwise
// fails with the message for the user, having taken back from `bytes_done` whatever this
// attempt added. Called by a worker's thread.
Result<void> download_file(DownloadShared& shared, const DownloadItem& item);

// A worker's loop: take items until the queue is empty, a pause is asked for, or some worker
// has given up on a file; retry each item up to three times; on giving up put the last message
// into the error slot. Never throws. Called on a thread of its own.
void download_worker(DownloadShared& shared);

// Sleeps for `duration`, or less if `stop` is requested. Returns false when stopped.
bool sleep_unless_stopped(std::chrono::nanoseconds duration, std::stop_token stop);

}  // namespace ombrelune
