// Signed one-time prekeys: the owner's secret half, the published bundle and
// its sealed form for the relay, the header a prekey message carries, the
// store of unused secrets with its records, and pruning by expiry.
//
// A person publishes bundles so that contacts can write to them while they
// are offline; a sender encapsulates to one bundle and the owner, who keeps
// the secret half, decapsulates once and forgets that prekey.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "crypto.hpp"
#include "identity.hpp"
#include "mlkem768.hpp"

namespace velmora {

inline constexpr size_t kPrekeyIdSize = 16;
inline constexpr size_t kPrekeyX25519Size = 32;

inline constexpr std::string_view kPrekeyBundleLabel = "velmora/v1/prekey-bundle";
inline constexpr std::string_view kPrekeyNonceLabel = "velmora/v1/prekey-nonce";

// What the signature covers: label, id, X25519 key, ML-KEM key, expires.
inline constexpr size_t kPrekeyBundleMessageSize =
    kPrekeyBundleLabel.size() + kPrekeyIdSize + kPrekeyX25519Size + mlkem768::kEncapsKeySize + 8;  // 1264
// What is sealed, in another order: id, X25519 key, expires, signature, ML-KEM key.
inline constexpr size_t kPlainPrekeyBundleSize =
    kPrekeyIdSize + kPrekeyX25519Size + 8 + kSignatureSize + mlkem768::kEncapsKeySize;  // 1304
// Nonce, then the ciphertext of the plain bundle with its tag.
inline constexpr size_t kSealedPrekeyBundleSize = kAeadNonceSize + kPlainPrekeyBundleSize + kAeadTagSize;  // 1332
// id, ephemeral X25519 public key, ML-KEM ciphertext.
inline constexpr size_t kPrekeyHeaderSize = kPrekeyIdSize + kPrekeyX25519Size + mlkem768::kCiphertextSize;  // 1136
// One stored secret: id, expires, X25519 secret, ML-KEM decapsulation key.
inline constexpr size_t kPrekeyRecordSize =
    kPrekeyIdSize + 8 + kPrekeyX25519Size + mlkem768::kDecapsKeySize;  // 2456

static_assert(kPrekeyBundleMessageSize == 1264);
static_assert(kPlainPrekeyBundleSize == 1304);
static_assert(kSealedPrekeyBundleSize == 1332);
static_assert(kPrekeyHeaderSize == 1136);
static_assert(kPrekeyRecordSize == 2456);

using PrekeyId = std::array<uint8_t, kPrekeyIdSize>;

// The owner's half; never leaves the profile. The X25519 secret is kept as
// drawn (clamped only on use). Both secrets wipe themselves whenever the
// value is destroyed or overwritten.
struct PrekeySecret {
    Secret<kPrekeyX25519Size> x25519_secret;
    Secret<mlkem768::kDecapsKeySize> mlkem_secret;
    PrekeyId id{};
    uint64_t expires = 0;  // Unix seconds; valid while the clock is below it

    bool operator==(const PrekeySecret&) const = default;
};

// The published half. The ML-KEM key is a byte string because a bundle read
// from elsewhere may carry a key of the wrong length; users check it.
struct PrekeyBundle {
    Bytes mlkem_public;
    PrekeyId id{};
    std::array<uint8_t, kPrekeyX25519Size> x25519_public{};
    uint64_t expires = 0;
    Signature signature{};

    bool operator==(const PrekeyBundle&) const = default;
};

// What a prekey message carries in front: id, sender's ephemeral X25519
// public key, ML-KEM ciphertext (1136 bytes on the wire, in that order).
struct PrekeyHeader {
    PrekeyId id{};
    std::array<uint8_t, kPrekeyX25519Size> ephemeral_public{};
    Bytes ciphertext;

    bool operator==(const PrekeyHeader&) const = default;
};

// The owner's unused secrets by id (ordered as unsigned byte strings). Erasing
// or replacing an entry wipes its secrets.
using PrekeyStore = std::map<PrekeyId, PrekeySecret>;

// Draws the id (16 bytes), the X25519 secret (32) and the ML-KEM key
// generation seed (64), in that order, and signs the bundle message.
std::pair<PrekeySecret, PrekeyBundle> prekey_generate(const Identity& identity, uint64_t expires);

// Generates `count` prekeys in a row, adds their secrets to the store (a
// secret already stored under the same id is replaced) and returns the
// bundles in the order generated.
std::vector<PrekeyBundle> prekeys_replenish(PrekeyStore& store, const Identity& identity, size_t count,
                                            uint64_t expires);

// The 1264 bytes the bundle's signature covers. Absent when the bundle's
// ML-KEM key is not 1184 bytes (no signature of ours can cover it).
[[nodiscard]] std::optional<Bytes> prekey_bundle_message(const PrekeyBundle& bundle);

// The checks a sender makes before it uses an opened bundle: a 1184-byte
// ML-KEM key, `now` below the expiry, and the owner's signature over the
// bundle message. Opening alone checks none of them.
[[nodiscard]] bool prekey_bundle_usable(const PrekeyBundle& bundle, Key32 owner_identity_key, uint64_t now);

// 1332 bytes: the nonce derived from the seal key and the id, then the sealed
// plain bundle. The bundle must carry a 1184-byte ML-KEM key, as every bundle
// prekey_generate or open_prekey_bundle makes does; anything else is a
// programming error and ends the process.
Bytes seal_prekey_bundle(Key32 seal_key, const PrekeyBundle& bundle);
// Absent unless the blob authenticates under the seal key, holds exactly a
// plain bundle, and its nonce is the one derived from the id inside.
// Neither the signature nor the expiry is checked here.
[[nodiscard]] std::optional<PrekeyBundle> open_prekey_bundle(Key32 seal_key, ByteView blob);

// Absent unless exactly 1136 bytes.
[[nodiscard]] std::optional<PrekeyHeader> prekey_header_from_bytes(ByteView bytes);

// Removes (and wipes) every secret whose expiry is at or before the cutoff.
void prekeys_prune(PrekeyStore& store, uint64_t cutoff);

using PrekeyRecord = Secret<kPrekeyRecordSize>;
// One record per secret in ascending id order. Records hold secrets and wipe
// themselves when released.
std::vector<PrekeyRecord> prekey_secrets_to_records(const PrekeyStore& store);
// Adds the secrets of the records. A record that is not exactly 2456 bytes is
// skipped; a later record with an id already present replaces the earlier.
void prekey_secrets_from_records(PrekeyStore& store, std::span<const ByteView> records);

}  // namespace velmora
