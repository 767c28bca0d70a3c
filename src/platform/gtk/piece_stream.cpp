#include "platform/gtk/piece_stream.h"

#include <algorithm>

// A memory input stream whose reads are capped. Its non-blocking reads (the ones an
// asynchronous read of a pollable stream makes) go through the same read function.
struct OmbrelunePieceStream {
    GMemoryInputStream parent;
};

struct OmbrelunePieceStreamClass {
    GMemoryInputStreamClass parent;
};

G_DEFINE_TYPE(OmbrelunePieceStream, ombrelune_piece_stream, G_TYPE_MEMORY_INPUT_STREAM)

namespace {

gssize read_piece(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                  GError** error) {
    const auto* memory_class = G_INPUT_STREAM_CLASS(ombrelune_piece_stream_parent_class);
    return memory_class->read_fn(stream, buffer,
                                 std::min(count, ombrelune::platform::gtk::kInlinePieceSize),
                                 cancellable, error);
}

}  // namespace

static void ombrelune_piece_stream_class_init(OmbrelunePieceStreamClass* piece_class) {
    G_INPUT_STREAM_CLASS(piece_class)->read_fn = read_piece;
}

static void ombrelune_piece_stream_init(OmbrelunePieceStream*) {}

namespace ombrelune::platform::gtk {

GInputStream* new_piece_stream(GBytes* bytes) {
    auto* stream =
        static_cast<GInputStream*>(g_object_new(ombrelune_piece_stream_get_type(), nullptr));
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
    return stream;
}

}  // namespace ombrelune::platform::gtk
