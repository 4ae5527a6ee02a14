// ML-KEM-768 (FIPS 203, final): deterministic key generation from d || z,
// encapsulation from a caller-supplied 32-byte m, and decapsulation with
// implicit rejection. Constant time in all secret data.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velmora::mlkem768 {

inline constexpr size_t kEncapsKeySize = 1184;
inline constexpr size_t kDecapsKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kKeygenSeedSize = 64;  // d || z
inline constexpr size_t kEncapsSeedSize = 32;  // m

using EncapsKey = std::array<uint8_t, kEncapsKeySize>;
using DecapsKey = std::array<uint8_t, kDecapsKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using SharedSecret = std::array<uint8_t, kSharedSecretSize>;

// ML-KEM.KeyGen_internal(d, z).
void keygen(std::span<const uint8_t, kKeygenSeedSize> seed, EncapsKey& ek, DecapsKey& dk);

// ML-KEM.Encaps_internal(ek, m). Never fails: encapsulation-key coefficients
// that are not reduced mod q are reduced while decoding, and H(ek) is taken of
// that reduced (canonical) encoding, so such a key gives exactly what its
// reduced form gives. For a valid key nothing changes.
void encaps(const EncapsKey& ek, std::span<const uint8_t, kEncapsSeedSize> m, Ciphertext& ct,
            SharedSecret& ss);

// ML-KEM.Decaps_internal(dk, c). Never fails: a ciphertext that does not
// re-encrypt gives the implicit-rejection key.
void decaps(const DecapsKey& dk, const Ciphertext& ct, SharedSecret& ss);

}  // namespace velmora::mlkem768
