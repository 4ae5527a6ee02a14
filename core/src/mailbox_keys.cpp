#include "mailbox_keys.hpp"

#include <string_view>

namespace velmora {

namespace {

constexpr std::string_view kQueueSecretLabel = "velmora/v1/queue-secret";
constexpr std::string_view kLocationLabel = "velmora/v1/loc";
constexpr std::string_view kBoxKeyLabel = "velmora/v1/boxkey";

// Moves an HMAC output into a self-wiping secret and clears the temporary.
Secret<32> into_secret(Hash32& h) {
    Secret<32> out{std::span<const uint8_t, 32>(h)};
    wipe(h);
    return out;
}

}  // namespace

Secret<kQueueSecretSize> queue_secret(ByteView passphrase) {
    // Keyed by the label, with the passphrase as the message.
    Hash32 h = hmac_sha256(as_bytes(kQueueSecretLabel), {passphrase});
    return into_secret(h);
}

std::array<uint8_t, kMailboxLocationSize> mailbox_location(Key32 queue_secret, uint64_t epoch) {
    std::array<uint8_t, 8> e;
    FixedWriter w(e);
    if (!w.u64(epoch).full()) fatal("epoch layout");
    return hmac_sha256(queue_secret, {as_bytes(kLocationLabel), e});
}

Secret<kBoxKeySize> mailbox_box_key(Key32 queue_secret) {
    Hash32 h = hmac_sha256(queue_secret, {as_bytes(kBoxKeyLabel)});
    return into_secret(h);
}

}  // namespace velmora
