// The chunked body reader, fed as the network hands bytes over: any split of the same bytes
// must read the same body and leave the same rest.

#include "platform/site_proxy/http_head.h"

#include <gtest/gtest.h>

namespace ombrelune::platform::posix {
namespace {

using Progress = ChunkedBodyReader::Progress;

TEST(ChunkedBodyReader, ReadsTheSameBodyWhereverTheBytesAreSplit) {
    const std::string body_bytes =
        "5;a=b\r\nhello\r\n1A\r\n" + std::string(26, 'x') + "\r\n0\r\nX-Sum: 1\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    const std::string wire = body_bytes + next;
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, wire.size()}) {
        ChunkedBodyReader reader(1024);
        std::string pending;
        Progress progress = Progress::NeedMore;
        std::size_t offset = 0;
        while (progress == Progress::NeedMore && offset < wire.size()) {
            pending += wire.substr(offset, piece);
            offset += piece;
            progress = reader.take(pending);
        }
        ASSERT_EQ(progress, Progress::Done) << "pieces of " << piece;
        EXPECT_EQ(reader.body(), "hello" + std::string(26, 'x')) << "pieces of " << piece;
        EXPECT_EQ(pending + (offset < wire.size() ? wire.substr(offset) : ""), next)
            << "pieces of " << piece;
    }
}

TEST(ChunkedBodyReader, TheLargestBodyIsCountedAcrossChunks) {
    struct Case {
        std::string wire;
        Progress progress;
    } cases[] = {
        {"4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n", Progress::Done},  // exactly the largest
        {"4\r\nabcd\r\n5\r\n", Progress::TooLarge},
        {"9\r\n", Progress::TooLarge},
    };
    for (Case& c : cases) {
        ChunkedBodyReader reader(8);
        EXPECT_EQ(reader.take(c.wire), c.progress) << c.wire;
    }
}

}  // namespace
}  // namespace ombrelune::platform::posix
