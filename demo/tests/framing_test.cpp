// Frames over a real socket pair: the cap on both sides, exact error texts,
// and that a reader consumes nothing of a body it refuses.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

#include "base/framing.hpp"

namespace velmora {
namespace {

using Socket = asio::local::stream_protocol::socket;

// Connects two local stream sockets on one io_context, so tests write on a and read on b.
struct Pair {
    asio::io_context ioc;
    Socket a{ioc}, b{ioc};
    Pair() { asio::local::connect_pair(a, b); }

    template <class T>
    T run(asio::awaitable<T> aw) {
        auto fut = asio::co_spawn(ioc, std::move(aw), asio::use_future);
        // run returns once the context is out of work and leaves it stopped; without restart a
        // second run on the same Pair would return at once and the future would never be ready.
        ioc.restart();
        ioc.run();
        // The future rethrows an exception from the coroutine, which is how read_error sees a
        // reader's Error.
        return fut.get();
    }
    // Writes bytes straight to the socket, outside the framing, so tests can send headers that
    // write_frame would never produce.
    void raw(const Bytes& bytes) { asio::write(a, asio::buffer(bytes)); }
};

std::string read_error(Pair& p) {
    try {
        p.run(read_frame(p.b));
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

TEST(Framing, RoundTripAtTheCapAndEmpty) {
    Pair p;
    Bytes big(kMaxFrameBody, 0x5c);
    p.run(write_frame(p.a, 4, big));
    Frame f = p.run(read_frame(p.b));
    EXPECT_EQ(f.kind, 4);
    EXPECT_EQ(f.body, big);

    // The header is six bytes: version 0x01, the kind, then a four-byte body length.
    EXPECT_EQ(encode_frame(6, {}), (Bytes{0x01, 0x06, 0, 0, 0, 0}));
    // The length is big-endian.
    const Bytes frame = encode_frame(12, Bytes(0x0102, 0xee));
    // 0x0102 is 258 body bytes, so the length field reads 00 00 01 02 and the seventh byte is the
    // first byte of the body.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 7), (Bytes{0x01, 0x0c, 0x00, 0x00, 0x01, 0x02, 0xee}));
    EXPECT_EQ(frame.size(), 6u + 0x0102);
    p.run(write_frame(p.a, 9, {}));  // a kind no protocol assigns is still a frame
    Frame e = p.run(read_frame(p.b));
    EXPECT_EQ(e.kind, 9);
    EXPECT_TRUE(e.body.empty());
}

TEST(Framing, WriterRefusesOversizedBodyWritingNothing) {
    Pair p;
    Bytes too_big(kMaxFrameBody + 1, 0);
    try {
        p.run(write_frame(p.a, 4, too_big));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "frame too large");
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    }
    p.a.non_blocking(true);
    p.b.non_blocking(true);
    uint8_t byte;
    boost::system::error_code ec;
    // With the sockets non-blocking, would_block shows that the refused write put no byte on the
    // wire.
    p.b.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block);
}

TEST(Framing, ReaderErrors) {
    struct Case {
        Bytes wire;
        bool close_after;
        const char* error;
    } cases[] = {
        {{0x01, 0x04, 0x00, 0x01, 0x00, 0x01}, false, "frame exceeds size cap"},
        {{0x02, 0x04, 0x00, 0x00, 0x00, 0x01, 0xaa}, false, "unsupported wire version"},
        {{0x02, 0x04, 0x00, 0x01, 0x11, 0x70}, false, "unsupported wire version"},  // version before length
        {{0x01, 0x04, 0x00}, true, "unexpected end of file"},
        {{0x01, 0x04, 0x00, 0x00, 0x00, 0x04, 0xaa, 0xbb}, true, "unexpected end of file"},
    };
    for (const auto& c : cases) {
        Pair p;
        p.raw(c.wire);
        // Closing the writer makes the reader hit end of file inside a header or body that is cut
        // short.
        if (c.close_after) p.a.close();
        EXPECT_EQ(read_error(p), c.error);
    }
}

TEST(Framing, OversizedAnnouncementConsumesNoBodyByte) {
    Pair p;
    // The length 0x00010001 is 65537 bytes, one more than the 64 KiB cap; 0x7e is the first byte
    // after the header.
    p.raw({0x01, 0x04, 0x00, 0x01, 0x00, 0x01, 0x7e});
    EXPECT_EQ(read_error(p), "frame exceeds size cap");
    uint8_t next = 0;
    asio::read(p.b, asio::buffer(&next, 1));
    EXPECT_EQ(next, 0x7e);
}

}  // namespace
}  // namespace velmora
