#include "platform/gtk/body_input_stream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>

#include "platform/gtk/handover.h"
#include "platform/gtk/piece_stream.h"

namespace {

using ombrelune::platform::BodyStream;
using ombrelune::platform::gtk::mark_handed_over;
using ombrelune::platform::gtk::mark_taken_over;

// What one stream holds. GIO runs one operation of a stream at a time and orders them between
// threads with its own locks; the mutex (with the hand-over marks where a worker takes the
// stream up) makes that order visible to the thread sanitizer, which does not see GLib's locks.
// It is never waited for, so holding it across a read of the disk holds nobody up.
struct BodyState {
    std::mutex mutex;
    std::shared_ptr<BodyStream> body;
    // Read from the body, not given out yet: [taken, filled).
    std::unique_ptr<std::byte[]> ahead =
        std::make_unique_for_overwrite<std::byte[]>(ombrelune::platform::gtk::kBodyFillSize);
    std::size_t filled = 0;
    std::size_t taken = 0;
    bool at_end = false;
    std::optional<std::string> error;
};

// An asynchronous read's caller's buffer.
struct PendingRead {
    void* buffer;
    gsize count;
};

}  // namespace

struct OmbreluneBodyStream {
    GInputStream parent;
    BodyState* state;
};

struct OmbreluneBodyStreamClass {
    GInputStreamClass parent;
};

G_DEFINE_TYPE(OmbreluneBodyStream, ombrelune_body_stream, G_TYPE_INPUT_STREAM)

namespace {

BodyState& state_of(gpointer stream) {
    return *reinterpret_cast<OmbreluneBodyStream*>(stream)->state;
}

// Whether a read can be answered from memory: something read ahead, or the end or an error
// reached. Under the state's mutex.
bool settled(const BodyState& state) {
    return state.taken < state.filled || state.at_end || state.error;
}

// Reads the next piece of the body, up to kBodyFillSize bytes. Under the state's mutex.
void fill(BodyState& state) {
    state.filled = 0;
    state.taken = 0;
    const std::span<std::byte> room(state.ahead.get(), ombrelune::platform::gtk::kBodyFillSize);
    while (state.filled < room.size()) {
        const auto got = state.body->read(room.subspan(state.filled));
        if (!got) {
            state.error = got.error().message();
            return;
        }
        if (*got == 0) {
            state.at_end = true;
            return;
        }
        state.filled += *got;
    }
}

// Gives out what was read ahead, at most one inline piece; 0 at the end, -1 with `error` set
// after a failed read of the body. Under the state's mutex.
gssize take(BodyState& state, void* buffer, gsize count, GError** error) {
    if (state.taken < state.filled) {
        const std::size_t length =
            std::min({static_cast<std::size_t>(count), ombrelune::platform::gtk::kInlinePieceSize,
                      state.filled - state.taken});
        std::memcpy(buffer, state.ahead.get() + state.taken, length);
        state.taken += length;
        return static_cast<gssize>(length);
    }
    if (state.error) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, state.error->c_str());
        return -1;
    }
    return 0;
}

gssize read_blocking(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                     GError** error) {
    BodyState& state = state_of(stream);
    std::lock_guard lock(state.mutex);
    if (!settled(state))
        fill(state);
    return take(state, buffer, count, error);
}

// Finishes an asynchronous read from memory, on the thread that started it: the caller's buffer
// is written where the caller reads it.
void complete_from_memory(GTask* task) {
    if (g_task_return_error_if_cancelled(task))
        return;
    const auto* pending = static_cast<const PendingRead*>(g_task_get_task_data(task));
    BodyState& state = state_of(g_task_get_source_object(task));
    GError* error = nullptr;
    gssize length;
    {
        std::lock_guard lock(state.mutex);
        length = take(state, pending->buffer, pending->count, &error);
    }
    if (length < 0)
        g_task_return_error(task, error);
    else
        g_task_return_int(task, length);
}

void fill_in_thread(GTask* fill_task, gpointer stream, gpointer, GCancellable*) {
    mark_taken_over(stream);
    BodyState& state = state_of(stream);
    {
        std::lock_guard lock(state.mutex);
        if (!settled(state))
            fill(state);
    }
    g_task_return_boolean(fill_task, TRUE);
}

void read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(stream, cancellable, callback, data);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(&read_async));
    g_task_set_priority(task, priority);
    g_task_set_task_data(task, new PendingRead{buffer, count},
                         [](gpointer pending) { delete static_cast<PendingRead*>(pending); });
    BodyState& state = state_of(stream);
    bool ready;
    {
        std::lock_guard lock(state.mutex);
        ready = settled(state);
    }
    if (ready) {
        complete_from_memory(task);
        g_object_unref(task);
        return;
    }
    // The next piece is read on a worker; the read completes back here. The fill task carries
    // the read's reference.
    GTask* fill_task = g_task_new(
        stream, nullptr,
        [](GObject*, GAsyncResult*, gpointer read) {
            complete_from_memory(static_cast<GTask*>(read));
            g_object_unref(read);
        },
        task);
    g_task_set_priority(fill_task, priority);
    mark_handed_over(stream);
    g_task_run_in_thread(fill_task, fill_in_thread);
    g_object_unref(fill_task);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

}  // namespace

static void ombrelune_body_stream_init(OmbreluneBodyStream* stream) {
    stream->state = new BodyState;
}

static void ombrelune_body_stream_finalize(GObject* object) {
    BodyState* state = reinterpret_cast<OmbreluneBodyStream*>(object)->state;
    // The last reference may go on a worker thread: take the mutex once, so that everything the
    // last read did is seen before the state goes.
    { std::lock_guard lock(state->mutex); }
    delete state;
    G_OBJECT_CLASS(ombrelune_body_stream_parent_class)->finalize(object);
}

static void ombrelune_body_stream_class_init(OmbreluneBodyStreamClass* body_class) {
    G_OBJECT_CLASS(body_class)->finalize = ombrelune_body_stream_finalize;
    GInputStreamClass* stream_class = G_INPUT_STREAM_CLASS(body_class);
    stream_class->read_fn = read_blocking;
    stream_class->read_async = read_async;
    stream_class->read_finish = read_finish;
}

namespace ombrelune::platform::gtk {

GInputStream* new_body_input_stream(std::shared_ptr<BodyStream> body) {
    auto* stream =
        static_cast<GInputStream*>(g_object_new(ombrelune_body_stream_get_type(), nullptr));
    state_of(stream).body = std::move(body);
    return stream;
}

}  // namespace ombrelune::platform::gtk
