// The 88-byte request header at the front of every relay request: queue id,
// ts, nonce and counter (big-endian), capability. Every 88 bytes decode, and
// encode back to themselves; the fields sit where the layout puts them.
#include "fuzz_util.hpp"
#include "relay_store.hpp"

namespace velmora::fuzz {

std::vector<Seed> seeds() {
    FuzzRandom rng(1);
    QueueId q;
    q.fill(0x42);
    const std::array<uint8_t, 32> key = {0x01};
    auto header = [](const RelayRequest& r) {
        const RelayRequestHeader h = encode_relay_request_header(r);
        return Bytes(h.begin(), h.end());
    };
    const auto open = relay_build_request(RelayOp::Deposit, std::nullopt, q, 1'700'000'000, as_bytes("blob"), 4);
    const auto gated = relay_build_request(RelayOp::Take, Key32(key), q, 1'700'000'000, {}, 4);
    return {{"open_deposit", header(*open)}, {"gated_take", header(*gated)}};
}

}  // namespace velmora::fuzz

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kRelayRequestHeaderSize) return 0;
    const std::span<const uint8_t, kRelayRequestHeaderSize> bytes(data, kRelayRequestHeaderSize);
    const RelayRequest r = decode_relay_request_header(bytes);
    const RelayRequestHeader back = encode_relay_request_header(r);
    FUZZ_CHECK(std::equal(back.begin(), back.end(), bytes.begin()));
    FUZZ_CHECK(std::equal(r.queue_id.begin(), r.queue_id.end(), data));
    FUZZ_CHECK(r.ts == load_be64(data + 32));
    FUZZ_CHECK(r.nonce == load_be64(data + 40));
    FUZZ_CHECK(r.pow == load_be64(data + 48));
    FUZZ_CHECK(std::equal(r.capability.begin(), r.capability.end(), data + 56));
    return 0;
}
