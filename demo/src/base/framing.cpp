#include "base/framing.hpp"

namespace velmora {

Bytes encode_frame(uint8_t kind, ByteView body) {
    if (static_cast<uint64_t>(body.size()) > kMaxFrameBody) throw Error("frame too large", ErrorKind::InvalidInput);
    ByteWriter w(kFrameHeaderSize + body.size());
    w.u8(kWireVersion).u8(kind).u32(static_cast<uint32_t>(body.size())).bytes(body);
    return w.take();
}

uint32_t check_frame_header(const std::array<uint8_t, kFrameHeaderSize>& header) {
    // A fixed-size header cannot run short, so every read succeeds.
    ByteReader r(header);
    const uint8_t version = *r.u8();
    (void)r.u8();  // the kind: any value, the caller checks it
    const uint32_t len = *r.u32();
    if (version != kWireVersion) throw Error("unsupported wire version", ErrorKind::InvalidData);
    if (len > kMaxFrameBody) throw Error("frame exceeds size cap", ErrorKind::InvalidData);
    return len;
}

}  // namespace velmora
