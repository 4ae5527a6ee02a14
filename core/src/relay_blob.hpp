// A blob left at a relay location for someone who shares its key: 12 random
// bytes of nonce, then the ChaCha20-Poly1305 sealing of the plaintext under
// that key. Each kind of blob (invites, rotation notices, the passphrase
// mailbox) seals with associated data of its own, so one kind never opens
// as another.
#pragma once

#include <optional>

#include "bytes.hpp"
#include "crypto.hpp"

namespace velmora {

inline constexpr size_t kRelayBlobNonceSize = kAeadNonceSize;
inline constexpr size_t kRelayBlobOverhead = kRelayBlobNonceSize + kAeadTagSize;

// nonce ‖ AEAD(key, nonce, ad, plaintext), with a fresh random nonce.
Bytes seal_relay_blob(Key32 key, ByteView ad, ByteView plaintext);
// The plaintext; absent for a blob shorter than its nonce and tag, or one
// that does not open under `key` and `ad`.
[[nodiscard]] std::optional<Bytes> open_relay_blob(Key32 key, ByteView ad, ByteView blob);

}  // namespace velmora
