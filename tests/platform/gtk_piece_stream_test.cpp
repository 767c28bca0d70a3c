// The streams the GTK port hands its custom-scheme answers to WebKit in: every byte arrives, in
// order, and no read gives more than a piece that fits inside one message to the web process; a
// streamed body is read and checked off the thread that reads the stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/body_input_stream.h"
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

// Runs `reader` to its end on a main context of the test's own.
void read_to_end(AsyncReader& reader) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    reader.start();
    while (!reader.done)
        g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

// Every byte of `body` reached `reader`, without an error and in pieces that fit inside one
// message.
void expect_whole_in_inline_pieces(const AsyncReader& reader, const std::string& body) {
    EXPECT_EQ(reader.error, "");
    EXPECT_EQ(reader.got, body);
    for (gssize piece : reader.pieces)
        EXPECT_LE(static_cast<gsize>(piece), kInlinePieceSize);
}

// Reads `stream` to its end with blocking 8 KiB reads, none of which may give more than an
// inline piece; what came before a failed read.
std::string read_blocking(GInputStream* stream) {
    std::string got;
    char buffer[8192];
    gssize n;
    while ((n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
        EXPECT_LE(static_cast<gsize>(n), kInlinePieceSize);
        got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(n, 0);
    return got;
}

TEST(PieceStream, HandsOutTheWholeBodyInInlinePieces) {
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{kInlinePieceSize},
                               std::size_t{kInlinePieceSize + 1}, std::size_t{512 * 1024 + 3}}) {
        SCOPED_TRACE(length);
        const std::string body = body_of_length(length);

        // Blocking reads of a larger buffer.
        GInputStream* stream = stream_over(body);
        EXPECT_EQ(read_blocking(stream), body);
        g_object_unref(stream);

        // Asynchronous reads, which go through the stream's non-blocking path.
        AsyncReader reader(stream_over(body));
        read_to_end(reader);
        expect_whole_in_inline_pieces(reader, body);
        if (length > kInlinePieceSize) {
            EXPECT_EQ(reader.pieces.size(), (length + kInlinePieceSize - 1) / kInlinePieceSize);
        }
        g_object_unref(reader.stream);
    }
}

// A body in memory that gives at most `most` bytes a read, fails once `fail_at` bytes are out,
// and notes the threads its calls came on.
class FakeBody final : public BodyStream {
  public:
    FakeBody(std::string body, std::size_t most, std::size_t fail_at = std::string::npos,
             bool check_passes = true)
        : m_body(std::move(body)), m_most(most), m_fail_at(fail_at), m_check_passes(check_passes) {}

    std::optional<std::uint64_t> size() const override { return m_body.size(); }
    Result<void> check() override {
        note_thread();
        if (!m_check_passes)
            return fail("damaged");
        return {};
    }
    Result<std::size_t> read(std::span<std::byte> buffer) override {
        note_thread();
        if (m_given >= m_fail_at)
            return fail("the disk is gone");
        const std::size_t length =
            std::min({buffer.size(), m_most, m_body.size() - m_given, m_fail_at - m_given});
        std::memcpy(buffer.data(), m_body.data() + m_given, length);
        m_given += length;
        return length;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

  private:
    void note_thread() {
        std::lock_guard lock(m_mutex);
        m_threads.push_back(std::this_thread::get_id());
    }

    const std::string m_body;
    const std::size_t m_most;
    const std::size_t m_fail_at;
    const bool m_check_passes;
    std::size_t m_given = 0;
    std::mutex m_mutex;  // guards m_threads, which the test reads
    std::vector<std::thread::id> m_threads;
};

bool none_on_this_thread(const std::vector<std::thread::id>& threads) {
    return std::none_of(threads.begin(), threads.end(),
                        [](std::thread::id id) { return id == std::this_thread::get_id(); });
}

TEST(BodyInputStream, ReadsTheBodyOnWorkersAndHandsItOutInInlinePieces) {
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{kInlinePieceSize + 1},
                               std::size_t{kBodyFillSize + 3}, std::size_t{2 * kBodyFillSize}}) {
        SCOPED_TRACE(length);
        const std::string body = body_of_length(length);

        auto fake = std::make_shared<FakeBody>(body, 100 * 1000);
        AsyncReader reader(new_body_input_stream(fake));
        read_to_end(reader);
        expect_whole_in_inline_pieces(reader, body);
        EXPECT_TRUE(none_on_this_thread(fake->threads()));
        g_object_unref(reader.stream);

        // Blocking reads read the body where they are made.
        GInputStream* stream = new_body_input_stream(std::make_shared<FakeBody>(body, 777));
        EXPECT_EQ(read_blocking(stream), body);
        g_object_unref(stream);
    }
}

TEST(BodyInputStream, AFailedReadEndsTheStreamWithItsTextAfterTheBytesBeforeIt) {
    const std::string body = body_of_length(kBodyFillSize + 5000);
    for (std::size_t fail_at : {std::size_t{0}, std::size_t{10}, kBodyFillSize + 10}) {
        SCOPED_TRACE(fail_at);
        AsyncReader reader(new_body_input_stream(std::make_shared<FakeBody>(body, 4096, fail_at)));
        read_to_end(reader);
        EXPECT_EQ(reader.error, "the disk is gone");
        EXPECT_EQ(reader.got, body.substr(0, fail_at));
        g_object_unref(reader.stream);
    }
}

}  // namespace
}  // namespace ombrelune::platform::gtk
