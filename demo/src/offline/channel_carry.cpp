#include "offline/channel_carry.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>

#include "base/profile.hpp"
#include "offline/offline_client.hpp"
#include "offline/offline_store.hpp"
#include "offline_channel.hpp"

namespace velmora {

namespace {

// A removal that fails leaves a file under a name nothing loads any more.
void remove_file(const std::string& path) { (void)remove_file_synced(path); }

}  // namespace

asio::awaitable<size_t> carry_channel_over_own_rotation(const ProfileLock& held, const RelayEndpoint& relay,
                                                        Key32 pairwise_root, const PublicKey& contact,
                                                        const PublicKey& old_own_key, const PublicKey& new_own_key) {
    const std::string old_fp = compact_fingerprint(old_own_key);
    auto state = load_stored_offline_channel(pairwise_root, old_own_key, contact, old_fp);
    if (!state) co_return 0;

    // Sealed for the old key, these can be opened only by a contact that
    // still pins it; once the new key is in place they could never go.
    const uint64_t hour = hour_epoch(unix_now());
    co_await deliver_outbox(*state, relay, offline_mailbox_location(pairwise_root, old_own_key, hour));
    save_offline_channel(held, *state, old_fp, contact);
    const size_t unsent = static_cast<size_t>(std::count_if(
        state->outbox.begin(), state->outbox.end(), [](const OutboxEntry& e) { return !e.delivered; }));

    // A message sealed to a bundle whose secret is gone could never be
    // opened, and every later message on that chain would fail with it. A
    // sender looks at this hour and the last.
    for (const uint64_t h : {hour, hour - 1}) {
        try {
            (void)co_await pull_blobs(relay.address, relay.key, prekey_location(pairwise_root, old_own_key, h),
                                      relay.pow_bits);
        } catch (const std::exception&) {
            // Best effort: the bundles then stay until their time runs out.
        }
    }

    save_offline_channel(held, offline_channel_after_own_rotation(*state, pairwise_root, new_own_key),
                         compact_fingerprint(new_own_key), contact);
    co_return unsent;
}

void remove_channel_of_old_own_key(const ProfileLock&, const PublicKey& contact, const PublicKey& old_own_key,
                                   const PublicKey& new_own_key) {
    const std::string old_fp = compact_fingerprint(old_own_key);
    // Two keys whose fingerprints agree share one file name: it was
    // rewritten in place and is the channel now.
    if (old_fp == compact_fingerprint(new_own_key)) return;
    remove_file(offline_channel_path(old_fp, contact));
}

void carry_channel_over_peer_rotation(const ProfileLock& held, Key32 pairwise_root, const PublicKey& own_key, const PublicKey& old_peer_key,
                                      const PublicKey& new_peer_key) {
    const std::string own_fp = compact_fingerprint(own_key);
    auto state = load_stored_offline_channel(pairwise_root, own_key, old_peer_key, own_fp);
    if (!state) return;
    save_offline_channel(held, offline_channel_after_peer_rotation(*state, pairwise_root, new_peer_key), own_fp,
                         new_peer_key);
}

void remove_channel_of_old_peer_key(const ProfileLock&, const PublicKey& own_key, const PublicKey& old_peer_key,
                                    const PublicKey& new_peer_key) {
    if (compact_fingerprint(old_peer_key) == compact_fingerprint(new_peer_key)) return;
    remove_file(offline_channel_path(compact_fingerprint(own_key), old_peer_key));
}

}  // namespace velmora
