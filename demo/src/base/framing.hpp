// The frame both TCP protocols carry: version byte 1, kind byte, 32-bit
// big-endian body length, body of at most 64 KiB.
#pragma once

#include <array>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/error.hpp"
#include "bytes.hpp"

namespace velmora {

namespace asio = boost::asio;

inline constexpr uint8_t kWireVersion = 1;
inline constexpr size_t kFrameHeaderSize = 6;
inline constexpr uint32_t kMaxFrameBody = 65536;

enum class FrameKind : uint8_t {
    Hello = 1,
    ChatMessage = 4,
    AuthReply = 5,
    Confirm = 6,
    Deposit = 10,
    Pull = 11,
    Blobs = 12,
    Rejected = 13,
    Deposited = 14,
    Peek = 15,
};

struct Frame {
    uint8_t kind = 0;
    Bytes body;
};

// Header and body in one buffer, so a frame normally leaves in one write.
// Throws "frame too large" (invalid input) for a body above the cap.
Bytes encode_frame(uint8_t kind, ByteView body);

// Checks a received header; returns the body length or throws
// "unsupported wire version" / "frame exceeds size cap" (in that order).
[[nodiscard]] uint32_t check_frame_header(const std::array<uint8_t, kFrameHeaderSize>& header);

// Writes one frame. Nothing is written when the body is too large.
template <class Stream>
asio::awaitable<void> write_frame(Stream& stream, uint8_t kind, ByteView body) {
    Bytes frame = encode_frame(kind, body);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (ec) throw io_error(ec);
    if (n != frame.size()) throw Error("write zero", ErrorKind::WriteZero);
}

// Reads one frame of any kind; the caller checks the kind it expects. The
// body is allocated only after the cap check.
template <class Stream>
asio::awaitable<Frame> read_frame(Stream& stream) {
    std::array<uint8_t, kFrameHeaderSize> header;
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (ec) throw io_error(ec);
    const uint32_t len = check_frame_header(header);
    Frame frame;
    frame.kind = header[1];
    frame.body.assign(len, 0);
    if (len > 0) {
        auto [ec2, n2] =
            co_await asio::async_read(stream, asio::buffer(frame.body), asio::as_tuple(asio::use_awaitable));
        if (ec2) throw io_error(ec2);
    }
    co_return frame;
}

}  // namespace velmora
