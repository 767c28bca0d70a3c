#include "game/download.h"

#include <algorithm>
#include <condition_variable>
#include <exception>

#include "base/fs.h"
#include "crypto/sha256.h"

namespace ombrelune {

std::optional<DownloadItem> DownloadQueue::pop() {
    std::lock_guard lock(m_mutex);
    if (m_items.empty())
        return std::nullopt;
    DownloadItem item = std::move(m_items.back());
    m_items.pop_back();
    return item;
}

bool ErrorSlot::has_message() const {
    std::lock_guard lock(m_mutex);
    return m_message.has_value();
}

std::optional<std::string> ErrorSlot::message() const {
    std::lock_guard lock(m_mutex);
    return m_message;
}

void ErrorSlot::put(std::string message) {
    std::lock_guard lock(m_mutex);
    m_message = std::move(message);
}

bool sleep_unless_stopped(std::chrono::nanoseconds duration, std::stop_token stop) {
    if (duration <= std::chrono::nanoseconds::zero())
        return !stop.stop_requested();
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing but a stop request ends the wait early; the predicate only says "not yet".
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

std::string download_url(std::string_view origin, const DownloadItem& item) {
    std::string url;
    url.reserve(origin.size() + item.path.size() + 20);
    url += origin;
    url += '/';
    url += item.path;
    url += "?h=";
    url += item.hash.substr(0, 16);
    return url;
}

std::string network_message(const HttpError& error) {
    if (error.kind == HttpErrorKind::Timeout || error.kind == HttpErrorKind::Connection)
        return std::string(kNoConnectionMessage);
    if (error.kind == HttpErrorKind::Status && error.status >= 400 && error.status <= 599)
        return "falha de rede (" + std::to_string(error.status) + ")";
    return "falha de rede (sem resposta)";
}

namespace {

// Sleeps as long as the rate limit asks after a chunk brought the run's total to `bytes_done`:
// the limit is an average over the whole download phase, shared by all workers, so a worker
// waits until the time since the start has caught up with the bytes received.
void apply_rate_limit(DownloadShared& shared, std::uint64_t bytes_done) {
    const std::uint64_t limit = shared.store.rate_limit.load();
    if (limit == 0)
        return;
    const double target = static_cast<double>(bytes_done) / static_cast<double>(limit);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - shared.start).count();
    const double longest =
        std::chrono::duration<double>(shared.timings.longest_limiter_sleep).count();
    const double wait = std::min(target - elapsed, longest);
    if (wait > 0)
        sleep_unless_stopped(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::duration<double>(wait)),
                             shared.stop);
}

std::string file_mismatch_message(const DownloadItem& item) {
    return std::string(item.path) + ": arquivo diferente do esperado";
}

constexpr std::size_t kWriteBytes = 256 * 1024;

std::string& pending_bytes() {
    thread_local std::string buffer = [] {
        std::string empty;
        empty.reserve(kWriteBytes);
        return empty;
    }();
    return buffer;
}

// One attempt, as a small state machine fed by the HTTP client's callbacks.
class Attempt {
  public:
    Attempt(DownloadShared& shared, const DownloadItem& item)
        : m_shared(shared),
          m_item(item),
          m_part_path(shared.store.files_dir() / (std::string(item.hash) + ".part")),
          m_final_path(shared.store.files_dir() / item.hash) {}

    Result<void> run() {
        HttpRequest request;
        request.url = download_url(m_shared.origin, m_item);
        request.on_head = [this](const HttpResponseHead&) { return on_head(); };
        request.on_body = [this](std::string_view chunk) { return on_body(chunk); };
        request.stop = m_shared.stop;
        // The client looks at the flag at least every 100 ms, also while a connection is
        // stalled, so a pause is honoured even when no chunk arrives.
        request.abort_flag = &m_shared.store.pause_requested;

        auto response = m_shared.client.get(request);
        if (!response) {
            if (response.error().kind == HttpErrorKind::Aborted)
                return give_up_paused();
            return give_up(network_message(response.error()), false);
        }
        if (m_failure)
            return give_up(std::move(*m_failure), false);
        if (m_paused)
            return give_up_paused();
        return finish();
    }

  private:
    bool on_head() {
        // A ".part" left by an earlier attempt goes, and the new one is created exclusively:
        // should another process still have the old one open, its writes land in that file,
        // never in this one.
        auto file = OutputFile::create_new_over_leftover(m_part_path);
        if (!file) {
            m_failure = file.error().message();
            return false;
        }
        m_file.emplace(std::move(*file));
        m_hasher.emplace();
        m_pending.clear();
        return true;
    }

    bool on_body(std::string_view chunk) {
        if (m_shared.store.pause_requested.load()) {
            m_paused = true;
            return false;
        }
        m_received += chunk.size();
        // A body longer than it may be is cut off here; the length check then refuses it.
        if (m_received > m_item.size + 1024)
            return false;
        m_hasher->update(chunk);
        if (!buffer_write(chunk))
            return false;
        const std::uint64_t total = m_shared.bytes_done.fetch_add(chunk.size()) + chunk.size();
        m_counted += chunk.size();
        apply_rate_limit(m_shared, total);
        return true;
    }

    // The connection hands over one TLS record (16 KiB) at a time; gathering them into larger
    // writes saves most of the write calls, each of which also dirties the file's inode.
    bool buffer_write(std::string_view chunk) {
        if (m_pending.size() + chunk.size() > kWriteBytes && !flush_pending())
            return false;
        if (chunk.size() >= kWriteBytes)
            return write_out(chunk);
        m_pending.append(chunk);
        return true;
    }

    bool flush_pending() {
        const bool ok = write_out(m_pending);
        m_pending.clear();
        return ok;
    }

    bool write_out(std::string_view data) {
        if (data.empty())
            return true;
        if (auto written = m_file->write(data); !written) {
            m_failure = written.error().message();
            return false;
        }
        return true;
    }

    Result<void> finish() {
        // A head without a body file means the transfer never got that far.
        if (!m_file)
            return give_up("falha de rede (sem resposta)", false);
        if (!flush_pending())
            return give_up(std::move(*m_failure), false);
        if (auto closed = m_file->close(); !closed)
            return give_up(closed.error().message(), false);
        if (m_received != m_item.size || to_hex(m_hasher->finish()) != m_item.hash)
            return give_up(file_mismatch_message(m_item), true);
        // A repair replaces a stored file that the local file server may be answering from.
        if (auto renamed = replace_file_in_use(m_part_path, m_final_path); !renamed)
            return give_up(renamed.error().message(), false);
        return {};
    }

    Result<void> give_up_paused() { return give_up(std::string(kPausedMessage), true); }

    // Every unsuccessful attempt takes back its bytes; only a pause and a mismatch delete the
    // temporary file, the next attempt replaces it otherwise.
    Result<void> give_up(std::string message, bool delete_part) {
        m_shared.bytes_done.fetch_sub(m_counted);
        m_counted = 0;
        if (m_file)
            (void)m_file->close();
        if (delete_part && m_file)
            (void)remove_file(m_part_path);
        return fail(std::move(message));
    }

    DownloadShared& m_shared;
    const DownloadItem& m_item;
    const std::filesystem::path m_part_path;
    const std::filesystem::path m_final_path;
    std::optional<OutputFile> m_file;
    std::optional<Sha256> m_hasher;
    // Received bytes not yet written, fewer than kWriteBytes: one buffer per worker thread,
    // kept for every file it downloads.
    std::string& m_pending = pending_bytes();
    std::uint64_t m_received = 0;
    std::uint64_t m_counted = 0;
    bool m_paused = false;
    std::optional<std::string> m_failure;
};

}  // namespace

Result<void> download_file(DownloadShared& shared, const DownloadItem& item) {
    try {
        return Attempt(shared, item).run();
    } catch (const std::exception& exception) {
        return fail(exception.what());
    }
}

void download_worker(DownloadShared& shared) {
    constexpr int kAttempts = 3;
    while (true) {
        if (shared.store.pause_requested.load() || shared.stop.stop_requested())
            return;
        if (shared.error_slot.has_message())
            return;
        std::optional<DownloadItem> item = shared.queue.pop();
        if (!item)
            return;
        std::optional<std::string> last_message;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            auto result = download_file(shared, *item);
            if (result) {
                shared.files_done.fetch_add(1);
                last_message.reset();
                break;
            }
            last_message = result.error().message();
            if (shared.store.pause_requested.load() || shared.stop.stop_requested())
                return;
            // The wait follows the third failure too, before the worker gives up.
            if (!sleep_unless_stopped(shared.timings.retry_wait * (1 << attempt), shared.stop))
                return;
        }
        if (last_message)
            shared.error_slot.put(std::move(*last_message));
    }
}

}  // namespace ombrelune
