// Keys of a passphrase mailbox: everything two people need to leave each other
// sealed messages on a relay comes from the passphrase alone.
#pragma once

#include <array>
#include <cstdint>

#include "bytes.hpp"
#include "crypto.hpp"

namespace velmora {

inline constexpr size_t kQueueSecretSize = 32;
inline constexpr size_t kMailboxLocationSize = 32;
inline constexpr size_t kBoxKeySize = 32;

// HMAC-SHA256 keyed with "velmora/v1/queue-secret" over the passphrase bytes as
// given (no trimming or normalisation; empty allowed). One HMAC, no salt: the
// same passphrase gives the same secret everywhere.
Secret<kQueueSecretSize> queue_secret(ByteView passphrase);

// The relay queue id of one hour: HMAC-SHA256(queue secret, "velmora/v1/loc" ||
// epoch as u64 big-endian), epoch being Unix seconds / 3600.
std::array<uint8_t, kMailboxLocationSize> mailbox_location(Key32 queue_secret, uint64_t epoch);

// The ChaCha20-Poly1305 key of the mailbox's messages, the same for every hour:
// HMAC-SHA256(queue secret, "velmora/v1/boxkey").
Secret<kBoxKeySize> mailbox_box_key(Key32 queue_secret);

}  // namespace velmora
