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

Identity generate_identity();
Bytes seal_identity(const Identity& identity, Key32 device_key);
// Absent when the seal does not open or its plaintext is not exactly 32 bytes.
[[nodiscard]] std::optional<Identity> open_identity(Key32 device_key, ByteView blob);

}  // namespace velmora
