// Small labelled derivations shared by the protocol objects, and the safety
// emoji two people compare to check their pairwise root.
#pragma once

#include <array>
#include <initializer_list>
#include <string>

#include "bytes.hpp"
#include "crypto.hpp"

namespace velmora {

// HMAC-SHA256 under the key over the parts in order, as a key that wipes
// itself: every derived key is made here.
Secret<32> hmac_multi(Key32 key, std::initializer_list<ByteView> parts);
// HMAC-SHA256(key, label || id || data).
Hash32 hmac_label_id(Key32 key, ByteView label, std::span<const uint8_t, 32> id, ByteView data);
// First 12 bytes of HMAC-SHA256(key, label || data).
std::array<uint8_t, 12> derive_nonce(Key32 key, ByteView label, ByteView data);
// HMAC-SHA256(shared secret, "velmora/v1/pairwise-root").
Secret<32> pairwise_root(Key32 shared_secret);
// Relay locations move on every hour: the hour epoch of a Unix time.
inline constexpr uint64_t kSecondsPerHour = 3600;
constexpr uint64_t hour_epoch(uint64_t unix_seconds) { return unix_seconds / kSecondsPerHour; }
// An hour epoch as the 8 big-endian bytes that locations are derived over.
inline std::array<uint8_t, 8> hour_epoch_bytes(uint64_t hour) {
    std::array<uint8_t, 8> out;
    store_be64(out.data(), hour);
    return out;
}

// Sixteen emoji separated by single spaces.
std::string safety_emoji(Key32 pairwise_root);

}  // namespace velmora
