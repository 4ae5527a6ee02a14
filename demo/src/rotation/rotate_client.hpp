// Identity rotation: `rotate` replaces the profile's identity and leaves a
// notice, signed by the old and the new key, for every contact that shares a
// pairwise root; `rotate-check` applies the notices of the profile's own
// contacts by re-pinning them to their new keys. Both carry every offline
// channel over to the new key (offline/channel_carry.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/profile_lock.hpp"
#include "bytes.hpp"
#include "crypto.hpp"
#include "identity.hpp"

namespace velmora {

namespace asio = boost::asio;

inline constexpr std::string_view kMigrationBlobAd = "velmora/migration-blob";
inline constexpr size_t kMigrationNonceSize = kAeadNonceSize;

// nonce (12 random bytes) || ChaCha20-Poly1305(record) under the notice key.
Bytes seal_migration_notice(Key32 notice_key, ByteView record);
// The contact's new key from a notice found at the location derived from
// `pairwise_root` and `pinned`; absent when the notice does not open, is not
// a 192-byte record, or does not verify against the pinned key.
[[nodiscard]] std::optional<PublicKey> open_migration_notice(Key32 pairwise_root, const PublicKey& pinned,
                                                             ByteView notice);

// ---- the pending identity ----
//
// A rotation's new identity is kept in a file of its own, sealed like the
// identity, from before the first notice leaves until it replaces the
// identity file: a contact is never told of a key whose seed could be lost,
// and a rotation that stopped half way is completed with the same key.

std::string pending_identity_path();
// Absent when there is none. Throws when the file exists but cannot be read
// or opened.
std::optional<Identity> load_pending_identity();
// Throws when the file cannot be written.
void store_pending_identity(const ProfileLock& held, const Identity& identity);
// Renames the pending identity over the identity file (directory synced);
// throws on failure.
void commit_pending_identity(const ProfileLock& held);

struct RotationResult {
    std::string fingerprint;  // of the new key
    size_t notified = 0;
};
// Takes the profile lock for the whole rotation. Fails, keeping the old
// identity and the pending one, while an outbox holds envelopes the relay
// did not take: sealed for the old key, they would never go.
asio::awaitable<RotationResult> rotate_identity(std::string relay);

struct AppliedRotation {
    std::string contact;
    std::string fingerprint;  // of the contact's new key
};
// Takes the profile lock for the whole check.
asio::awaitable<std::vector<AppliedRotation>> rotate_check(std::string relay);

}  // namespace velmora
