// The stream a streamed answer reaches the web view as: its bytes in order, the end and a failed
// read as the stream interface says them, and seeking only to where it stands.

#include "platform/windows/webview2/body_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fakes.h"

namespace ombrelune::platform::windows::webview2 {
namespace {

// Gives `bytes` at most `piece` at a time, then fails when `fails_at_end`.
struct Body final : BodyStream {
    Body(std::string bytes, std::size_t piece, bool fails_at_end)
        : left(std::move(bytes)), piece(piece), fails_at_end(fails_at_end) {}
    std::optional<std::uint64_t> size() const override { return known_size; }
    Result<std::size_t> read(std::span<std::byte> buffer) override {
        if (left.empty() && fails_at_end)
            return fail("disk error");
        const std::size_t count = std::min({buffer.size(), left.size(), piece});
        std::memcpy(buffer.data(), left.data(), count);
        left.erase(0, count);
        return count;
    }
    std::string left;
    std::size_t piece;
    bool fails_at_end;
    std::optional<std::uint64_t> known_size = 12;
};

struct Read {
    HRESULT result;
    std::string bytes;
    friend bool operator==(const Read&, const Read&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Read& read) {
        return out << std::hex << read.result << " \"" << read.bytes << '"';
    }
};

Read read_from(IStream& stream, ULONG wanted) {
    std::string buffer(wanted, '\0');
    ULONG count = 0;
    const HRESULT result = stream.Read(buffer.data(), wanted, &count);
    buffer.resize(count);
    return {result, buffer};
}

TEST(BodyStreamTest, ReadsFillWhatIsAskedUntilTheEndThenSayItOrTheFailure) {
    // Pieces of 5 from a body that gives 3 at a time: every read is filled while bytes last.
    auto whole = new_body_stream(std::make_shared<Body>("twelve bytes", 3, false));
    EXPECT_EQ(read_from(*whole.Get(), 5), (Read{S_OK, "twelv"}));
    EXPECT_EQ(read_from(*whole.Get(), 5), (Read{S_OK, "e byt"}));
    EXPECT_EQ(read_from(*whole.Get(), 5), (Read{S_FALSE, "es"}));
    EXPECT_EQ(read_from(*whole.Get(), 5), (Read{S_FALSE, ""}));

    // A failure after some bytes: they come first, the failure with the next read.
    auto failing = new_body_stream(std::make_shared<Body>("abc", 2, true));
    EXPECT_EQ(read_from(*failing.Get(), 10), (Read{S_OK, "abc"}));
    EXPECT_EQ(read_from(*failing.Get(), 10), (Read{STG_E_READFAULT, ""}));
    EXPECT_EQ(read_from(*failing.Get(), 10), (Read{STG_E_READFAULT, ""}));
}

TEST(BodyStreamTest, SeeksWhereItStandsAndBackToItsStartAndTellsItsSize) {
    auto body = std::make_shared<Body>("twelve bytes", 100, false);
    auto stream = new_body_stream(body);
    auto seek = [&](LONGLONG move, DWORD origin) {
        LARGE_INTEGER distance{};
        distance.QuadPart = move;
        ULARGE_INTEGER reached{};
        const HRESULT result = stream->Seek(distance, origin, &reached);
        return SUCCEEDED(result) ? static_cast<LONGLONG>(reached.QuadPart) : -1;
    };
    EXPECT_EQ(seek(0, STREAM_SEEK_SET), 0);
    EXPECT_EQ(seek(0, STREAM_SEEK_CUR), 0);
    EXPECT_EQ(seek(-12, STREAM_SEEK_END), 0);
    EXPECT_EQ(seek(4, STREAM_SEEK_SET), -1);

    EXPECT_EQ(read_from(*stream.Get(), 4), (Read{S_OK, "twel"}));
    EXPECT_EQ(seek(0, STREAM_SEEK_CUR), 4);
    EXPECT_EQ(seek(4, STREAM_SEEK_SET), 4);
    EXPECT_EQ(seek(2, STREAM_SEEK_SET), -1);  // only back to the start
    EXPECT_EQ(seek(0, STREAM_SEEK_END), -1);

    STATSTG stat{};
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 12u);
    body->known_size.reset();
    EXPECT_EQ(seek(0, STREAM_SEEK_END), -1);
}

// The runtime rewinds an answer before reading it whole: a body that can start again gives all
// its bytes again, even after the end or a failure; one that cannot refuses the seek.
TEST(BodyStreamTest, RewindsWhenTheBodyCanStartAgain) {
    struct Again final : BodyStream {
        std::optional<std::uint64_t> size() const override { return 6; }
        Result<std::size_t> read(std::span<std::byte> buffer) override {
            if (broken)
                return fail("disk error");
            const std::size_t count = std::min(buffer.size(), bytes.size() - given);
            std::memcpy(buffer.data(), bytes.data() + given, count);
            given += count;
            return count;
        }
        Result<void> rewind() override {
            given = 0;
            broken = false;
            return {};
        }
        std::string bytes = "abcdef";
        std::size_t given = 0;
        bool broken = false;
    };
    auto body = std::make_shared<Again>();
    auto stream = new_body_stream(body);
    const LARGE_INTEGER start{};
    EXPECT_EQ(read_from(*stream.Get(), 10), (Read{S_FALSE, "abcdef"}));
    ASSERT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(read_from(*stream.Get(), 4), (Read{S_OK, "abcd"}));
    body->broken = true;
    EXPECT_EQ(read_from(*stream.Get(), 4), (Read{STG_E_READFAULT, ""}));
    ASSERT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(read_from(*stream.Get(), 10), (Read{S_FALSE, "abcdef"}));

    auto once = new_body_stream(std::make_shared<Body>("twelve bytes", 100, false));
    EXPECT_EQ(read_from(*once.Get(), 4), (Read{S_OK, "twel"}));
    EXPECT_EQ(once->Seek(start, STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
}

// The runtime reads answers on a thread of its own: the stream marshals by the free-threaded
// marshaler, so that thread calls it directly instead of through the window's thread.
TEST(BodyStreamTest, MarshalsFreely) {
    auto stream = new_body_stream(std::make_shared<Body>("twelve bytes", 100, false));
    EXPECT_TRUE(testing::marshals_freely(stream.Get()));
    ComPtr<IAgileObject> agile;
    EXPECT_EQ(
        stream->QueryInterface(IID_IAgileObject, reinterpret_cast<void**>(agile.GetAddressOf())),
        S_OK);
    // The marshaler's interface leads back to the stream itself.
    ComPtr<IMarshal> marshal;
    ASSERT_EQ(
        stream->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(marshal.GetAddressOf())),
        S_OK);
    ComPtr<IStream> back;
    EXPECT_EQ(marshal->QueryInterface(IID_IStream, reinterpret_cast<void**>(back.GetAddressOf())),
              S_OK);
    EXPECT_EQ(back.Get(), stream.Get());
}

}  // namespace
}  // namespace ombrelune::platform::windows::webview2
