// The hybrid key encapsulation: X25519 and ML-KEM-768 combined through
// HKDF-SHA256 over a transcript of every public value exchanged, so that an
// attacker has to break both to learn the shared secret, and a change to any
// exchanged value makes the two sides disagree. Also the lower-level
// encapsulation to a signed one-time prekey used by offline messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "bytes.hpp"
#include "crypto.hpp"
#include "mlkem768.hpp"
#include "prekey.hpp"

namespace velmora {

inline constexpr size_t kX25519Size = 32;
inline constexpr size_t kHybridSharedSecretSize = 32;
inline constexpr size_t kHybridPublicKeySize = kX25519Size + mlkem768::kEncapsKeySize;  // 1216
// Owner's X25519 public, ephemeral public, owner's encapsulation key, ciphertext.
inline constexpr size_t kTranscriptSize =
    kX25519Size + kX25519Size + mlkem768::kEncapsKeySize + mlkem768::kCiphertextSize;  // 2336
inline constexpr std::string_view kHybridKemLabel = "velmora/v1/hybrid-kem";

using X25519Public = std::array<uint8_t, kX25519Size>;

// On the wire: X25519 public key, then the ML-KEM-768 encapsulation key.
struct HybridPublicKey {
    X25519Public x25519_public{};
    mlkem768::EncapsKey mlkem_public{};
};

Bytes hybrid_public_key_to_bytes(const HybridPublicKey& key);
// Absent unless exactly 1216 bytes.
[[nodiscard]] std::optional<HybridPublicKey> hybrid_public_key_from_bytes(ByteView bytes);

// The owner's secret half, single use. It cannot be copied, and moving it
// wipes the source, so a pair handed to a consuming function leaves no
// secret behind in the caller.
class HybridKeyPair {
public:
    HybridKeyPair() = default;
    HybridKeyPair(const HybridKeyPair&) = delete;
    HybridKeyPair& operator=(const HybridKeyPair&) = delete;
    HybridKeyPair(HybridKeyPair&& other) noexcept;
    HybridKeyPair& operator=(HybridKeyPair&& other) noexcept;
    ~HybridKeyPair() = default;  // the secrets wipe themselves

    void wipe() noexcept;

    // Copies of the owner's own public keys, needed to rebuild the transcript.
    X25519Public x25519_public{};
    mlkem768::EncapsKey mlkem_public{};
    // Kept as drawn; clamped on a copy at every use.
    Secret<kX25519Size> x25519_secret;
    Secret<mlkem768::kDecapsKeySize> mlkem_secret;
};

// What the encapsulating side sends back.
struct HybridCiphertext {
    mlkem768::Ciphertext ciphertext{};
    X25519Public ephemeral_public{};
};

// Draws the X25519 secret (32 bytes), then the ML-KEM key-generation seed d || z (64 bytes).
std::pair<HybridKeyPair, HybridPublicKey> hybrid_keypair();

// Draws the ephemeral X25519 secret, then the ML-KEM message seed m.
std::pair<HybridCiphertext, Secret<kHybridSharedSecretSize>> hybrid_encapsulate(const HybridPublicKey& peer);

// Consumes the pair. Never fails: a changed ciphertext gives an unrelated secret.
Secret<kHybridSharedSecretSize> hybrid_decapsulate(HybridKeyPair pair, const HybridCiphertext& ciphertext);

// a || b || c || d.
Bytes transcript_concat(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b, ByteView c, ByteView d);

// HKDF-SHA256 with a zero salt over x25519_shared || mlkem_shared, info =
// "velmora/v1/hybrid-kem" || transcript, 32 bytes out.
Secret<kHybridSharedSecretSize> hybrid_combine(std::span<const uint8_t, 32> x25519_shared,
                                               std::span<const uint8_t, 32> mlkem_shared, ByteView transcript);

// Result of encapsulating to a one-time prekey. The two shared secrets stay
// with the sender; id, ephemeral key and ciphertext form the prekey header.
struct PrekeyEncapsulation {
    mlkem768::Ciphertext ciphertext{};
    PrekeyId id{};
    X25519Public ephemeral_public{};
    Secret<32> x25519_shared;
    Secret<mlkem768::kSharedSecretSize> mlkem_shared;
};

// Absent when the bundle's encapsulation key is not exactly 1184 bytes. Does
// not check the bundle's signature or expiry: the caller does.
[[nodiscard]] std::optional<PrekeyEncapsulation> encapsulate_to_prekey(const PrekeyBundle& bundle);

// (X25519 shared secret, ML-KEM shared secret). Absent when the header names
// another prekey or its ciphertext is not exactly 1088 bytes.
[[nodiscard]] std::optional<std::pair<Secret<32>, Secret<mlkem768::kSharedSecretSize>>> decapsulate_with_prekey(
    const PrekeySecret& secret, const PrekeyHeader& header);

}  // namespace velmora
