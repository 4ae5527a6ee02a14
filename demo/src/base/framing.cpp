#include "base/framing.hpp"

namespace velmora {

Bytes encode_frame(uint8_t kind, ByteView body) {
    if (static_cast<uint64_t>(body.size()) > kMaxFrameBody) throw Error("frame too large", ErrorKind::InvalidInput);
    ByteWriter w(kFrameHeaderSize + body.size());
    w.u8(kWireVersion).u8(kind).u32(static_cast<uint32_t>(body.size())).bytes(body);
    return w.take();
}

uint32_t check_frame_header(const std::array<uint8_t, kFrameHeaderSize>& header) {
    if (header[0] != kWireVersion) throw Error("unsupported wire version", ErrorKind::InvalidData);
    const uint32_t len = load_be32(header.data() + 2);
    if (len > kMaxFrameBody) throw Error("frame exceeds size cap", ErrorKind::InvalidData);
    return len;
}

}  // namespace velmora
