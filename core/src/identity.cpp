#include "identity.hpp"

namespace velmora {

Identity Identity::from_seed(std::span<const uint8_t, kIdentitySeedSize> seed) {
    Identity id;
    std::copy(seed.begin(), seed.end(), id.seed_.data());
    id.public_key_ = ed25519_public_from_seed(id.seed_.span());
    return id;
}

Signature Identity::sign(ByteView message) const { return ed25519_sign(seed_.span(), message); }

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
