// Signed one-time prekeys: the owner's secret half, the published bundle and
// the header a prekey message carries.
#pragma once

#include <array>
#include <cstdint>

#include "bytes.hpp"
#include "identity.hpp"
#include "mlkem768.hpp"

namespace velmora {

inline constexpr size_t kPrekeyIdSize = 16;
inline constexpr size_t kPrekeyX25519Size = 32;

using PrekeyId = std::array<uint8_t, kPrekeyIdSize>;

// The owner's half; never leaves the profile. The X25519 secret is kept as
// drawn (clamped only on use).
struct PrekeySecret {
    Secret<kPrekeyX25519Size> x25519_secret;
    Secret<mlkem768::kDecapsKeySize> mlkem_secret;
    PrekeyId id{};
    uint64_t expires = 0;
};

// The published half. The ML-KEM key is a byte string because a bundle read
// from elsewhere may carry a key of the wrong length; users check it.
struct PrekeyBundle {
    Bytes mlkem_public;
    PrekeyId id{};
    std::array<uint8_t, kPrekeyX25519Size> x25519_public{};
    uint64_t expires = 0;
    Signature signature{};
};

// What a prekey message carries in front: id, sender's ephemeral X25519
// public key, ML-KEM ciphertext (1136 bytes on the wire, in that order).
struct PrekeyHeader {
    PrekeyId id{};
    std::array<uint8_t, kPrekeyX25519Size> ephemeral_public{};
    Bytes ciphertext;
};

}  // namespace velmora
