// The 40-byte ratchet header at the front of every chat message: taken only
// at its exact size, and written back to the same bytes.
#include "fuzz_util.hpp"
#include "ratchet.hpp"

namespace velmora::fuzz {

std::vector<Seed> seeds() {
    FuzzRandom rng(1);
    Secret<32> shared, peer_secret;
    random_bytes(shared.span());
    random_bytes(peer_secret.span());
    RatchetState sender = ratchet_init_sender(shared, x25519_public(peer_secret));
    RatchetMessage first = ratchet_encrypt(sender, as_bytes("hi"), {});
    RatchetMessage second = ratchet_encrypt(sender, as_bytes("again"), {});
    auto bytes = [](const RatchetHeader& h) {
        const auto b = ratchet_header_bytes(h);
        return Bytes(b.begin(), b.end());
    };
    Bytes long_header = bytes(second.header);
    long_header.push_back(0);
    RatchetHeader max{second.header.ratchet_public, 0xFFFFFFFF, 0xFFFFFFFF};
    return {{"first", bytes(first.header)},
            {"second", bytes(second.header)},
            {"counters_at_max", bytes(max)},
            {"one_byte_long", long_header}};
}

}  // namespace velmora::fuzz

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView input(data, size);
    const auto header = parse_ratchet_header(input);
    FUZZ_CHECK(header.has_value() == (size == kRatchetHeaderSize));
    if (!header) return 0;
    const auto back = ratchet_header_bytes(*header);
    FUZZ_CHECK(std::equal(back.begin(), back.end(), input.begin(), input.end()));
    // The counters are big-endian after the key.
    FUZZ_CHECK(header->pn == load_be32(data + kRatchetKeySize));
    FUZZ_CHECK(header->n == load_be32(data + kRatchetKeySize + 4));
    return 0;
}
