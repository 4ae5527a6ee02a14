// This profile's own identity rotation, as `rotate` runs it and as offline
// work finishes one that stopped half way. A rotation tells every contact
// that shares a pairwise root of the new key with a notice signed by the old
// and the new key; a contact that finds it re-pins, and from then on reads
// nothing sealed under the old key. So once a notice may have left, no
// message is sealed under the old key any more: an offline send or poll that
// finds a rotation unfinished completes it first, or fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/profile_lock.hpp"
#include "bytes.hpp"
#include "contacts.hpp"
#include "crypto.hpp"
#include "identity.hpp"
#include "relay/relay_client.hpp"

namespace velmora {

namespace asio = boost::asio;

inline constexpr std::string_view kMigrationBlobAd = "velmora/migration-blob";
inline constexpr size_t kMigrationNonceSize = kAeadNonceSize;

// What offline work says when a rotation stopped half way cannot be
// finished now (the relay is not reached, or refuses).
inline constexpr std::string_view kRotationNotFinishedText = "a rotation is not finished: run rotate again";

// nonce (12 random bytes) || ChaCha20-Poly1305(record) under the notice key.
Bytes seal_migration_notice(Key32 notice_key, ByteView record);

// ---- the pending identity ----
//
// A rotation's new identity is kept in a file of its own, sealed like the
// identity, from before the first notice leaves until it replaces the
// identity file: a contact is never told of a key whose seed could be lost,
// and a rotation that stopped half way is completed with the same key.
// While the file is there a contact may have left the old key.

std::string pending_identity_path();
// Absent when there is none. Throws when the file exists but cannot be read
// or opened.
std::optional<Identity> load_pending_identity();
// Throws when the file cannot be written.
void store_pending_identity(const ProfileLock& held, const Identity& identity);
// Renames the pending identity over the identity file (directory synced);
// throws on failure.
void commit_pending_identity(const ProfileLock& held);

// A contact that shares a pairwise root with this profile, and so can be
// told of a rotation and can tell us of theirs.
struct RootedContact {
    std::string name;
    PublicKey identity{};
    Secret<kPairwiseRootSize> root;
};

// In name order; contacts without a root cannot be reached this way.
std::vector<RootedContact> rooted_contacts();

struct RotationResult {
    std::string fingerprint;  // of the new key
    size_t notified = 0;
};

// The rotation under a profile lock the caller holds: a new one, or the one
// the pending identity stands for. A new one first deposits what waits in
// the outboxes under the old key (a contact that re-pins never looks there
// again) and does not start while any is left. Fails, keeping the old
// identity and the pending one, on a relay error or an envelope the relay
// did not take.
asio::awaitable<RotationResult> rotate_identity_locked(const ProfileLock& held, const RelayEndpoint& relay);

// For offline work, under the profile lock it holds, before it loads the
// identity: completes a rotation that stopped half way. True when it did
// (the identity changed); false when none was pending. Throws
// kRotationNotFinishedText, with the cause, when it cannot be completed now;
// the old identity then stays in place and nothing is to be sealed.
asio::awaitable<bool> finish_pending_rotation(const ProfileLock& held, const RelayEndpoint& relay);

}  // namespace velmora
