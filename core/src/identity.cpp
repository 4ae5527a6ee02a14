/*
 * Wraps an Ed25519 signing key around a 32-byte seed that the Identity keeps. The seed alone is
 * what gets sealed at rest and reopened into the same key pair.
 */
#include "identity.hpp"

namespace velmora {

// Initialization depends on member order: seed_ first, then signer_ built from the seed, then
// public_key_ read from signer_.
Identity::Identity(std::span<const uint8_t, kIdentitySeedSize> seed)
    : seed_(seed), signer_(seed), public_key_(signer_.public_key()) {}

Identity Identity::from_seed(std::span<const uint8_t, kIdentitySeedSize> seed) { return Identity(seed); }

Signature Identity::sign(ByteView message) const { return signer_.sign(message); }

Identity generate_identity() {
    Secret<kIdentitySeedSize> seed;
    random_bytes(seed.span());
    return Identity::from_seed(seed.span());
}

Bytes seal_identity(const Identity& identity, Key32 device_key) {
    return seal_at_rest(device_key, as_bytes(kIdentityLabel), identity.seed());
}

std::optional<Identity> open_identity(Key32 device_key, ByteView blob) {
    auto plain = open_at_rest(device_key, as_bytes(kIdentityLabel), blob);
    if (!plain) return std::nullopt;
    SecretBytes seed(std::move(*plain));
    if (seed.get().size() != kIdentitySeedSize) return std::nullopt;
    return Identity::from_seed(std::span<const uint8_t, kIdentitySeedSize>(seed.get().data(), kIdentitySeedSize));
}

}  // namespace velmora
