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
#include "offline/own_rotation.hpp"

namespace velmora {

namespace asio = boost::asio;

// The contact's new key from a notice found at the location derived from
// `pairwise_root` and `pinned`; absent when the notice does not open, is not
// a 192-byte record, or does not verify against the pinned key.
[[nodiscard]] std::optional<PublicKey> open_migration_notice(Key32 pairwise_root, const PublicKey& pinned,
                                                             ByteView notice);

// Takes the profile lock for the whole rotation (rotate_identity_locked).
asio::awaitable<RotationResult> rotate_identity(std::string relay);

struct AppliedRotation {
    std::string contact;
    std::string fingerprint;  // of the contact's new key
};
// Takes the profile lock for the whole check.
asio::awaitable<std::vector<AppliedRotation>> rotate_check(std::string relay);

}  // namespace velmora
