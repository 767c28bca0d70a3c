// The stream the GTK port hands its custom-scheme answers to WebKit in: every byte arrives, in
// order, and no read gives more than a piece that fits inside one message to the web process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gtk/piece_stream.h"

namespace ombrelune::platform::gtk {
namespace {

std::string body_of_length(std::size_t length) {
    std::string body(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return body;
}

GInputStream* stream_over(const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = new_piece_stream(bytes);
    g_bytes_unref(bytes);
    return stream;
}

// Reads `stream` to its end the way WebKit does: asynchronous 8 KiB reads, each started from
// the last one's callback, on a main context of the test's own.
struct AsyncReader {
    explicit AsyncReader(GInputStream* over) : stream(over) {}

    GInputStream* stream;
    std::string got;
    std::vector<gssize> pieces;
    bool done = false;
    std::string error;
    char buffer[8192] = {};

    void start() {
        g_input_stream_read_async(stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr,
                                  &AsyncReader::on_read, this);
    }
    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
        auto* reader = static_cast<AsyncReader*>(data);
        GError* error = nullptr;
        const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        if (n < 0) {
            reader->error = error->message;
            g_error_free(error);
            reader->done = true;
        } else if (n == 0) {
            reader->done = true;
        } else {
            reader->pieces.push_back(n);
            reader->got.append(reader->buffer, static_cast<std::size_t>(n));
            reader->start();
        }
    }
};

TEST(PieceStream, HandsOutTheWholeBodyInInlinePieces) {
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{kInlinePieceSize},
                               std::size_t{kInlinePieceSize + 1}, std::size_t{512 * 1024 + 3}}) {
        SCOPED_TRACE(length);
        const std::string body = body_of_length(length);

        // Blocking reads of a larger buffer.
        GInputStream* stream = stream_over(body);
        std::string got;
        char buffer[8192];
        for (;;) {
            const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
            ASSERT_GE(n, 0);
            if (n == 0)
                break;
            EXPECT_LE(static_cast<gsize>(n), kInlinePieceSize);
            got.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(got, body);
        g_object_unref(stream);

        // Asynchronous reads, which go through the stream's non-blocking path.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        AsyncReader reader(stream_over(body));
        reader.start();
        while (!reader.done)
            g_main_context_iteration(context, TRUE);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        EXPECT_EQ(reader.error, "");
        EXPECT_EQ(reader.got, body);
        for (gssize piece : reader.pieces)
            EXPECT_LE(static_cast<gsize>(piece), kInlinePieceSize);
        if (length > kInlinePieceSize) {
            EXPECT_EQ(reader.pieces.size(), (length + kInlinePieceSize - 1) / kInlinePieceSize);
        }
        g_object_unref(reader.stream);
    }
}

}  // namespace
}  // namespace ombrelune::platform::gtk
