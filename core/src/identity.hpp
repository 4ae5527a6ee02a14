// The long-term Ed25519 identity: made from 32 random bytes, sealed at rest
// under the device key, and opened again.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "bytes.hpp"
#include "crypto.hpp"

namespace velmora {

inline constexpr size_t kIdentitySeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kIdentityBlobSize = kSealOverhead + kIdentitySeedSize;  // 64
inline constexpr std::string_view kIdentityLabel = "velmora/identity-at-rest/v1";

using PublicKey = std::array<uint8_t, kPublicKeySize>;
using Signature = std::array<uint8_t, kSignatureSize>;

class Identity {
public:
    // Rebuilds the key pair from a seed (RFC 8032 key expansion).
    static Identity from_seed(std::span<const uint8_t, kIdentitySeedSize> seed);

    const PublicKey& public_key() const noexcept { return public_key_; }
    std::span<const uint8_t, kIdentitySeedSize> seed() const noexcept { return seed_.span(); }
    Signature sign(ByteView message) const;

private:
    Identity(std::span<const uint8_t, kIdentitySeedSize> seed);
    Secret<kIdentitySeedSize> seed_;
    Ed25519SigningKey signer_;
    PublicKey public_key_{};
};

// True for every encoding of the eight points of small order (the sign bit
// and non-canonical y included). A signature that verifies under such a key
// can be made without any secret, so no protocol object takes one of them as
// an identity; a key made from a seed is never one of them.
[[nodiscard]] bool is_small_order_identity(const PublicKey& key) noexcept;

// The check for every signature by an identity key that comes from outside
// (a peer, an invite, a request, a directory record, a migration notice):
// false for a key of small order, otherwise verify_signature.
[[nodiscard]] bool verify_identity_signature(const PublicKey& key, ByteView message, ByteView signature);

Identity generate_identity();
Bytes seal_identity(const Identity& identity, Key32 device_key);
// Absent when the seal does not open or its plaintext is not exactly 32 bytes.
[[nodiscard]] std::optional<Identity> open_identity(Key32 device_key, ByteView blob);

}  // namespace velmora
