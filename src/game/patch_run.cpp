#include "game/patch_run.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/os_error.h"
#include "base/text_index.h"
#include "crypto/sha256.h"
#include "game/install_record.h"
#include "game/manifest.h"

namespace ombrelune {
namespace {

constexpr std::size_t kWorkers = 6;
constexpr std::size_t kRepairEventEvery = 40;
constexpr std::size_t kRepairReadBytes = 65536;

// The body length an answer announces, when it announces one that reads as a number: only a
// hint for sizing a buffer, the body itself decides.
std::optional<std::uint64_t> content_length(const HttpResponseHead& head) {
    const std::optional<std::string_view> value = head.header("content-length");
    if (!value)
        return std::nullopt;
    std::uint64_t length = 0;
    const char* end = value->data() + value->size();
    const auto [stop, error] = std::from_chars(value->data(), end, length);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return length;
}

// The manifest's distinct hashes, found through an index of one slot per hash over the
// manifest's own texts: no copy of a hash and no allocation per file, which for a large
// install is megabytes fewer than a set of texts.
class HashSet {
  public:
    explicit HashSet(std::span<const ManifestFile> files) : m_hash_at{files} {
        m_index.reserve(files.size());
    }

    // Records the hash of file `number`; false when another file's equal hash is there.
    bool insert(std::size_t number) {
        return !m_index.insert(static_cast<std::uint32_t>(number), m_hash_at);
    }
    bool contains(std::string_view hash) const { return m_index.find(hash, m_hash_at).has_value(); }

  private:
    struct HashAt {
        std::span<const ManifestFile> files;
        std::string_view operator()(std::uint32_t number) const { return files[number].hash; }
    };

    HashAt m_hash_at;
    TextIndex m_index;
};

// Changes the progress record under its lock and sends the copy afterwards.
class StatusSender {
  public:
    StatusSender(PatchStore& store, const PatchEventSink& emit) : m_store(store), m_emit(emit) {}

    template <typename Change>
    void send(Change&& change) {
        const PatchStatus copy = m_store.update_status(std::forward<Change>(change));
        if (!m_emit)
            return;
        try {
            m_emit(copy);
        } catch (...) {
            // An event that cannot be sent is not a reason to stop the run.
        }
    }

  private:
    PatchStore& m_store;
    const PatchEventSink& m_emit;
};

// True when the stored file's content hashes to `hash`; false when it cannot be opened or read.
// The caller's buffer and digest context serve every file of the pass, and the file is read with
// plain reads: the pass should cost little more than hashing the bytes, and an allocation, a
// fresh context and a stream object per file add up over thousands of small files.
// `length` receives the number of bytes read.
bool stored_file_matches(InputFile& file, const std::string& hash, Sha256& hasher,
                         std::span<std::byte> buffer, std::uint64_t& length) {
    length = 0;
    for (;;) {
        auto count = file.read(buffer);
        if (!count) {
            (void)hasher.finish();  // start the next file afresh
            return false;
        }
        if (*count == 0)
            break;
        hasher.update(buffer.first(*count));
        length += *count;
    }
    return to_hex(hasher.finish()) == hash;
}

// The repair pass's hashing, on every core: a few threads take the files in manifest order,
// each with its own buffer and digest context, so that one thread's reads overlap another's
// hashing and the memory in use stays a buffer per thread whatever the number of files. The
// run's thread waits for the results in order. A file whose content does not match is deleted
// by the thread that checked it. Once a pause or stop is asked for, no thread takes another file.
class RepairPool {
  public:
    enum class Checked : std::uint8_t { Pending, Kept, Deleted };

    RepairPool(PatchStore& store, const std::stop_token& stop,
               std::span<const std::string_view> hashes)
        : m_store(store),
          m_stop(stop),
          m_files_dir(store.files_dir()),
          m_hashes(hashes),
          m_results(hashes.size()) {
        // Never more threads than files; one when the system cannot say how many cores it has.
        const std::size_t cores = std::clamp<std::size_t>(usable_cores(), 1, kMaxRepairThreads);
        const std::size_t wanted = std::min(cores, hashes.size());
        m_threads.reserve(wanted);
        for (std::size_t i = 0; i < wanted; ++i) {
            try {
                m_threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads, or none: see wait_for
            }
        }
    }

    RepairPool(const RepairPool&) = delete;
    RepairPool& operator=(const RepairPool&) = delete;

    ~RepairPool() {
        m_abandoned.store(true);
        join();
    }

    // The result for file `index`, once it is known; nothing when the threads stopped before
    // checking it (a pause or stop was asked for). Called with indexes in order. `ahead`: the
    // run's thread has nothing to do until this many files more are checked, so it sleeps
    // until then (or until the threads stop) rather than being woken for every file, which on
    // a machine whose cores all hash would take a core from them each time.
    std::optional<Checked> wait_for(std::size_t index, std::size_t ahead = 0) {
        if (m_threads.empty() && !m_worked_inline) {
            // No thread could be started: check the files here, one after another.
            m_worked_inline = true;
            work();
        }
        std::unique_lock lock(m_mutex);
        const auto settled = [&](std::size_t i) {
            // Without threads, the run's thread did all the work above.
            return m_results[i].checked != Checked::Pending ||
                   m_finished == std::max<std::size_t>(m_threads.size(), 1);
        };
        const std::size_t last = std::min(index + ahead, m_results.size() - 1);
        for (const std::size_t awaited : {last, index}) {
            if (settled(awaited))
                continue;
            m_awaited = awaited;
            m_ready.wait(lock, [&] { return settled(awaited); });
            m_awaited = kNone;
        }
        if (m_results[index].checked == Checked::Pending)
            return std::nullopt;
        return m_results[index].checked;
    }

    // The length of the file `index` as read by its check; nothing when it was not read whole.
    // Only after wait_for(index) gave a result.
    std::optional<std::uint64_t> length_of(std::size_t index) {
        std::lock_guard lock(m_mutex);
        return m_results[index].length;
    }

    void join() {
        for (std::thread& thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }

  private:
    static constexpr std::size_t kMaxRepairThreads = 8;

    // The cores this process may run on: threads of a process confined to fewer cores than the
    // machine has (taskset, a container's share) would only take turns.
    static std::size_t usable_cores() {
#if defined(__linux__)
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
        return std::thread::hardware_concurrency();
    }

    void work() {
        std::vector<std::byte> buffer;
        std::optional<Sha256> hasher;
        try {
            buffer.resize(kRepairReadBytes);
            hasher.emplace();
        } catch (const std::exception&) {
            return finished();
        }
        for (;;) {
            if (m_abandoned.load() || m_store.pause_requested.load() || m_stop.stop_requested())
                break;
            const std::size_t index = m_next.fetch_add(1);
            if (index >= m_hashes.size())
                break;
            Outcome result{Checked::Kept, std::nullopt};
            try {
                const std::string hash(m_hashes[index]);
                const std::filesystem::path path = m_files_dir / hash;
                bool there = false;
                bool sound = false;
                std::uint64_t length = 0;
                {
                    auto file = InputFile::open(path, AtLink::Refuse);
                    there = file.has_value();
                    sound = there && stored_file_matches(*file, hash, *hasher, buffer, length);
                }
                if (sound) {
                    result.length = length;
                } else if (there || file_stamp(path)) {
                    // There but not sound. A file that cannot even be examined is left to the
                    // download list.
                    (void)remove_file(path);
                    result.checked = Checked::Deleted;
                }
            } catch (const std::exception&) {
                // Out of memory for a path: the file is left to the download list.
            }
            bool awaited;
            {
                std::lock_guard lock(m_mutex);
                m_results[index] = result;
                awaited = index == m_awaited;
            }
            if (awaited)
                m_ready.notify_all();
        }
        finished();
    }

    void finished() {
        {
            std::lock_guard lock(m_mutex);
            ++m_finished;
        }
        m_ready.notify_all();
    }

    PatchStore& m_store;
    const std::stop_token& m_stop;
    const std::filesystem::path m_files_dir;
    const std::span<const std::string_view> m_hashes;
    std::atomic<std::size_t> m_next{0};
    std::atomic<bool> m_abandoned{false};
    bool m_worked_inline = false;  // the run's thread only

    struct Outcome {
        Checked checked = Checked::Pending;
        std::optional<std::uint64_t> length;  // of a sound file, as read
    };
    static constexpr std::size_t kNone = SIZE_MAX;

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<Outcome> m_results;  // by file index, under m_mutex
    std::size_t m_awaited = kNone;   // the file the run's thread sleeps for, under m_mutex
    std::size_t m_finished = 0;      // threads that took their last file, under m_mutex
    std::vector<std::thread> m_threads;
};

class PatchRun {
  public:
    PatchRun(PatchStore& store, const PatchSite& site, const PatchEventSink& emit,
             std::stop_token stop)
        : m_store(store),
          m_site(site),
          m_status(store, emit),
          m_stop(std::move(stop)),
          m_client(HttpClientOptions{
              .user_agent = std::string(kPatchUserAgent),
              .connect_timeout = site.timings.connect_timeout,
              .idle_timeout = site.timings.idle_timeout,
              .extra_ca_file = site.extra_ca_file,
          }) {}

    // Steps 6 to 14: from fetching the manifest to the "ready" event.
    Result<void> run(bool repair) {
        TRY_ASSIGN(const FileLock lock, lock_store());
        TRY_ASSIGN(IndexedManifest fetched, fetch_manifest());
        const Manifest& manifest = fetched.manifest;
        std::uint64_t repaired = 0;
        std::vector<std::optional<std::uint64_t>> lengths;
        if (repair)
            TRY(repair_pass(manifest, repaired, lengths));

        std::vector<DownloadItem> list = download_list(manifest, lengths);
        std::uint64_t total = 0;
        for (const DownloadItem& item : list)
            total += item.size;
        m_status.send([&](PatchStatus& s) {
            s.state = list.empty() ? "verifying" : "downloading";
            s.total = total;
            s.files = list.size();
            s.done = 0;
            s.files_done = 0;
            s.version = manifest.v;
            s.repaired = repaired;
        });
        std::uint64_t stored = 0;
        if (!list.empty()) {
            TRY_ASSIGN(stored, download_phase(std::move(list)));
        }
        return finish(std::move(fetched), stored);
    }

  private:
    // One run per store, across processes too: the lock is held until the run ends. A store
    // reached through a link is not used at all.
    Result<FileLock> lock_store() {
        if (!m_store.has_game_dir())
            return fail(std::string(kNoGameFolderMessage));
        TRY(require_real_folder(m_store.game_dir()));
        TRY(require_real_folder(m_store.files_dir()));
        TRY_ASSIGN(std::optional<FileLock> lock,
                   FileLock::try_lock(m_store.game_dir() / kPatchLockName));
        if (!lock)
            return fail(std::string(kStoreInUseMessage));
        return std::move(*lock);
    }

    Result<IndexedManifest> fetch_manifest() {
        // The body goes straight into the buffer the reader reads, sized by the answer's
        // length when it gives one: a large manifest is held once, not grown step by step.
        PaddedDocument document;
        bool too_large = false;
        HttpRequest request;
        request.url = m_site.origin + std::string(kManifestPath);
        // No abort flag here: a pause asked for while the manifest is fetched does not stop
        // the run (no step before the downloads looks at it).
        request.stop = m_stop;
        request.on_head = [&](const HttpResponseHead& head) {
            if (auto length = content_length(head); length && *length <= kMaxManifestBytes)
                document = PaddedDocument(static_cast<std::size_t>(*length));
            return true;
        };
        request.on_body = [&](std::string_view chunk) {
            if (chunk.size() > kMaxManifestBytes - document.size()) {
                too_large = true;
                return false;
            }
            document.append(chunk);
            return true;
        };
        auto response = m_client.get(request);
        if (!response) {
            const HttpError& error = response.error();
            if (error.kind == HttpErrorKind::Aborted)
                return fail(std::string(kPausedMessage));
            // A body that broke off, stalled or was too long is not a manifest.
            if (error.after_head)
                return fail(std::string(kInvalidManifestMessage));
            return fail(network_message(error));
        }
        if (too_large)
            return fail(std::string(kInvalidManifestMessage));
        auto fetched = read_valid_manifest(document);
        if (!fetched)
            return fail(std::string(kInvalidManifestMessage));
        return std::move(*fetched);
    }

    // `lengths`: for each distinct hash in manifest order, the length of its stored file as
    // the pass read it whole, so that the download list need not look at it again.
    Result<void> repair_pass(const Manifest& manifest, std::uint64_t& repaired,
                             std::vector<std::optional<std::uint64_t>>& lengths) {
        std::vector<std::string_view> hashes;
        {
            const auto files = manifest.files();
            HashSet seen(files);
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (seen.insert(i))
                    hashes.push_back(files[i].hash);
            }
        }
        m_status.send([&](PatchStatus& s) {
            s.state = "verifying";
            s.done = 0;
            s.total = hashes.size();
        });
        RepairPool pool(m_store, m_stop, hashes);
        // Results are taken in manifest order, so the events and the pause check come exactly
        // as if the files were checked one after another here.
        lengths.reserve(hashes.size());
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            // Nothing to send before the next event: the run's thread sleeps until its files
            // are all checked.
            const std::size_t ahead = i % kRepairEventEvery == 0 ? kRepairEventEvery - 1 : 0;
            const auto checked = pool.wait_for(i, ahead);
            if (!checked)
                return fail(std::string(kPausedMessage));
            if (*checked == RepairPool::Checked::Deleted)
                ++repaired;
            lengths.push_back(pool.length_of(i));
            if (i % kRepairEventEvery == 0)
                m_status.send([&](PatchStatus& s) { s.done = i; });
            if (m_store.pause_requested.load() || m_stop.stop_requested())
                return fail(std::string(kPausedMessage));
        }
        pool.join();
        m_store.clear_verified();
        return {};
    }

    // Each distinct hash once, when its stored file is missing or of another length. `lengths`:
    // the lengths known already, by distinct hash in manifest order (see repair_pass).
    std::vector<DownloadItem> download_list(const Manifest& manifest,
                                            std::span<const std::optional<std::uint64_t>> lengths) {
        const auto files = manifest.files();
        // Room for every file at once: a list grown step by step leaves its smaller copies
        // behind in the process's memory. Only what is filled is ever touched.
        std::vector<DownloadItem> list;
        list.reserve(files.size());
        HashSet seen(files);
        // Each hash is looked up by name in the open folder: no path is built per file.
        const auto folder = OpenFolder::open(m_store.files_dir());
        std::size_t distinct = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const ManifestFile& file = files[i];
            if (!seen.insert(i))
                continue;
            std::optional<std::uint64_t> length;
            if (distinct < lengths.size())
                length = lengths[distinct];
            ++distinct;
            if (!length && folder) {
                if (auto stamp = folder->stamp(file.hash))
                    length = stamp->size;
            }
            if (!length || *length != file.size)
                list.push_back({file.path, file.size, file.hash});
        }
        // Workers take from the end: the largest files go first, so that the last ones to
        // finish are small and no connection is left alone with a big file at the end.
        std::sort(list.begin(), list.end(),
                  [](const DownloadItem& a, const DownloadItem& b) { return a.size < b.size; });
        return list;
    }

    // Returns the number of files stored.
    Result<std::uint64_t> download_phase(std::vector<DownloadItem> list) {
        // The workers stop when the program shuts down, and also when not all of them could be
        // started: the phase then ends at once instead of going on with fewer.
        std::stop_source stop_workers;
        std::stop_callback forward_shutdown(m_stop,
                                            [&stop_workers] { stop_workers.request_stop(); });
        DownloadShared shared{
            .store = m_store,
            .client = m_client,
            .origin = m_site.origin,
            .timings = m_site.timings,
            .queue = DownloadQueue(std::move(list)),
            .error_slot = {},
            .bytes_done = 0,
            .files_done = 0,
            .start = std::chrono::steady_clock::now(),
            .stop = stop_workers.get_token(),
        };
        std::jthread reporter;
        try {
            reporter = std::jthread([&](std::stop_token stop) { report_progress(shared, stop); });
        } catch (const std::system_error& error) {
            return fail(os_error_text(error.code().value()));
        }
        std::vector<std::thread> workers;
        workers.reserve(kWorkers);
        std::optional<std::string> start_failure;
        for (std::size_t i = 0; i < kWorkers; ++i) {
            auto body = [&shared] {
                try {
                    download_worker(shared);
                } catch (...) {
                    // A worker that ended abnormally is passed over.
                }
            };
            // A thread that cannot be had must not unwind past the running ones: their
            // std::thread objects would end the process. Stop them and join them instead.
            try {
                workers.push_back(m_site.start_worker ? m_site.start_worker(body)
                                                      : std::thread(body));
            } catch (const std::system_error& error) {
                start_failure = os_error_text(error.code().value());
            } catch (const std::exception& error) {
                start_failure = error.what();
            }
            if (start_failure) {
                stop_workers.request_stop();
                break;
            }
        }
        for (std::thread& worker : workers)
            worker.join();
        reporter.request_stop();
        reporter.join();

        if (start_failure)
            return fail(std::move(*start_failure));
        if (m_store.pause_requested.load() || m_stop.stop_requested())
            return fail(std::string(kPausedMessage));
        if (auto message = shared.error_slot.message())
            return fail(std::move(*message));
        return shared.files_done.load();
    }

    // Every report interval: the bytes and files done so far and the speed, smoothed as
    // 0.75 × the old speed + 0.25 × the rate since the last tick. Sends nothing once stopped.
    void report_progress(DownloadShared& shared, std::stop_token stop) {
        auto last_tick = std::chrono::steady_clock::now();
        std::uint64_t last_done = 0;
        double speed = 0.0;
        while (sleep_unless_stopped(m_site.timings.report_interval, stop)) {
            const std::uint64_t done = shared.bytes_done.load();
            const auto now = std::chrono::steady_clock::now();
            const double elapsed = std::chrono::duration<double>(now - last_tick).count();
            const double gained = done >= last_done ? static_cast<double>(done - last_done) : 0.0;
            const double rate = gained / std::max(elapsed, 0.001);
            speed = speed == 0.0 ? rate : 0.75 * speed + 0.25 * rate;
            last_tick = now;
            last_done = done;
            const std::uint64_t files_done = shared.files_done.load();
            m_status.send([&](PatchStatus& s) {
                s.done = done;
                s.files_done = files_done;
                s.speed = speed;
            });
        }
    }

    // `stored`: the number of files this run downloaded and stored.
    // The manifest is handed on to be published, not copied: a copy would cost as much memory
    // again as the install data.
    Result<void> finish(IndexedManifest fetched, std::uint64_t stored) {
        const Manifest& manifest = fetched.manifest;
        TRY(write_install_record(m_store.game_dir(), manifest));
        // Strays are found while the manifest is at hand, and deleted once the new install is
        // published: until then the old one may still name them.
        const std::vector<std::filesystem::path> strays = stray_files(manifest);
        publish(m_store, std::move(fetched));
        // Looked at again: "f" may have been swapped for a link since the strays were found.
        if (require_real_folder(m_store.files_dir())) {
            for (const std::filesystem::path& stray : strays)
                (void)remove_file(stray);
        }
        m_status.send([stored](PatchStatus& s) {
            s.state = "ready";
            s.done = s.total;
            // Not the reporter's last sample, which may predate the last files.
            s.files_done = stored;
            s.speed = 0.0;
            s.error.clear();
        });
        return {};
    }

    // Every entry of "f" that is not named by a hash of the manifest: contents it no longer
    // names and ".part" files left by failed attempts. Failures to read the folder are ignored.
    std::vector<std::filesystem::path> stray_files(const Manifest& manifest) {
        const auto files = manifest.files();
        HashSet keep(files);
        for (std::size_t i = 0; i < files.size(); ++i)
            (void)keep.insert(i);
        // Deleting by name in a link to a folder would delete that folder's files.
        if (!require_real_folder(m_store.files_dir()))
            return {};
        // The folder is read one entry at a time and only the strays are kept: a listing of
        // every entry would cost as much memory again as the manifest. Names are all this
        // needs; examining each entry would cost a call each.
        std::vector<std::filesystem::path> strays;
        (void)for_each_directory_name(m_store.files_dir(), [&](DirectoryEntry&& entry) {
            if (!entry.error && !keep.contains(entry.name))
                strays.push_back(std::move(entry.path));
        });
        return strays;
    }

    PatchStore& m_store;
    const PatchSite& m_site;
    StatusSender m_status;
    std::stop_token m_stop;
    HttpClient m_client;
};

}  // namespace

Result<PatchOutcome> run_patch(PatchStore& store, const PatchSite& site, bool repair,
                               const PatchEventSink& emit, std::stop_token stop) {
    if (store.running.exchange(true))
        return PatchOutcome::AlreadyRunning;
    store.pause_requested.store(false);
    StatusSender status(store, emit);
    status.send([](PatchStatus& s) {
        s = PatchStatus{};
        s.state = "checking";
    });

    Result<void> result;
    try {
        PatchRun run(store, site, emit, stop);
        result = run.run(repair);
    } catch (const std::exception& exception) {
        result = fail(exception.what());
    } catch (...) {
        result = fail("falha inesperada");
    }
    if (result) {
        store.running.store(false);
        return PatchOutcome::Finished;
    }

    const std::string message = result.error().message();
    const bool paused = store.pause_requested.load();
    status.send([&](PatchStatus& s) {
        if (paused) {
            s.state = "paused";
        } else {
            s.state = "error";
            s.error = message;
        }
    });
    // Only now may the next run start: earlier, its "checking" could come before this event,
    // which would then stand over the new run's status.
    store.running.store(false);
    return fail(message);
}

PatchStatus patch_status(const PatchStore& store) {
    return store.status();
}

void patch_pause(PatchStore& store) {
    store.pause_requested.store(true);
}

void patch_limit(PatchStore& store, std::uint64_t mebibytes_per_second) {
    store.rate_limit.store(std::min<std::uint64_t>(mebibytes_per_second, 1000) * 1048576);
}

std::uint64_t patch_disk(const PatchStore& store) {
    if (!store.has_game_dir() || !require_real_folder(store.files_dir()))
        return 0;
    const auto total = sum_of_file_lengths(store.files_dir());
    return total ? *total : 0;
}

namespace {

// Deletes everything in the game directory but its lock, which the run being stopped may still
// hold, and makes "f" again. Nothing is deleted through a link.
void empty_game_directory(const PatchStore& store) {
    std::error_code error;
    const bool missing =
        !std::filesystem::exists(std::filesystem::symlink_status(store.game_dir(), error));
    if (require_real_folder(store.game_dir())) {
        if (auto entries = list_directory_names(store.game_dir())) {
            for (const DirectoryEntry& entry : *entries)
                if (!entry.error && entry.name != kPatchLockName)
                    remove_all_quietly(entry.path);
        }
        create_files_dir(store.game_dir());
    } else if (missing) {
        create_files_dir(store.game_dir());
    }
}

}  // namespace

Result<void> patch_clear(PatchStore& store) {
    store.pause_requested.store(true);
    if (store.has_game_dir()) {
        // This copy's own run holds the lock while it stops; another copy's run keeps its files,
        // and none starts while they are deleted.
        std::optional<FileLock> held;
        if (!store.running.load() && require_real_folder(store.game_dir())) {
            auto lock = FileLock::try_lock(store.game_dir() / kPatchLockName);
            if (lock && !*lock)
                return fail(std::string(kStoreInUseMessage));
            if (lock)
                held = std::move(*lock);
        }
        empty_game_directory(store);
    }
    store.set_served(std::make_shared<ServedMap>());
    store.clear_verified();
    return {};
}

}  // namespace ombrelune
