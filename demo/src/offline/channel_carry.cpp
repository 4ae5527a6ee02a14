#include "offline/channel_carry.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "base/profile.hpp"
#include "offline/offline_client.hpp"
#include "offline/offline_store.hpp"
#include "offline_channel.hpp"

namespace velmora {

asio::awaitable<size_t> carry_channel_over_own_rotation(const ProfileLock& held, const RelayEndpoint& relay,
                                                        std::string_view contact_name, Key32 pairwise_root, const PublicKey& contact,
                                                        const PublicKey& old_own_key, const PublicKey& new_own_key) {
    const std::string old_fp = compact_fingerprint(old_own_key);
    auto state = load_stored_offline_channel(pairwise_root, old_own_key, contact, old_fp);
    if (!state) co_return 0;
    // The receiving direction stays as it is, and with it what the files
    // beside the channel hold for it.
    settle_sent_journal(held, *state, contact_name, old_fp, contact);
    SkippedSince since;
    load_skipped_keys(state->receive_chain, since, old_fp, contact);
    const std::vector<SpoolEntry> spool = load_offline_spool(old_fp, contact);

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

    OfflineChannelState carried = offline_channel_after_own_rotation(*state, pairwise_root, new_own_key);
    const std::string new_fp = compact_fingerprint(new_own_key);
    save_offline_spool(held, spool, new_fp, contact);
    save_skipped_keys(held, carried.receive_chain, since, new_fp, contact);
    save_offline_channel(held, carried, new_fp, contact);
    co_return unsent;
}

void remove_channel_of_old_own_key(const ProfileLock& held, const PublicKey& contact, const PublicKey& old_own_key,
                                   const PublicKey& new_own_key) {
    const std::string old_fp = compact_fingerprint(old_own_key);
    // Two keys whose fingerprints agree share one file name: it was
    // rewritten in place and is the channel now.
    if (old_fp == compact_fingerprint(new_own_key)) return;
    try {
        remove_offline_channel_files(held, old_fp, contact);
    } catch (const std::exception&) {
        // What is left sits under a name nothing loads any more.
    }
}

void carry_channel_over_peer_rotation(const ProfileLock& held, std::string_view contact_name, Key32 pairwise_root, const PublicKey& own_key, const PublicKey& old_peer_key,
                                      const PublicKey& new_peer_key) {
    const std::string own_fp = compact_fingerprint(own_key);
    auto state = load_stored_offline_channel(pairwise_root, own_key, old_peer_key, own_fp);
    if (!state) return;
    // The receiving chain restarts for the new key: what the spool holds is
    // opened with the old one now, while it still can be, and goes over as
    // plaintext for the next poll to record. What the old chain cannot open
    // (kept for a message that never came) never will.
    settle_sent_journal(held, *state, contact_name, own_fp, old_peer_key);
    SkippedSince since;
    load_skipped_keys(state->receive_chain, since, own_fp, old_peer_key);
    std::vector<SpoolEntry> spool = load_offline_spool(own_fp, old_peer_key);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    (void)open_spool(*state, spool, unix_now(), ms > 0 ? static_cast<uint64_t>(ms) : 0);
    std::erase_if(spool, [](const SpoolEntry& e) { return e.kind != SpoolKind::Opened; });
    save_offline_spool(held, spool, own_fp, new_peer_key);
    save_offline_channel(held, offline_channel_after_peer_rotation(*state, pairwise_root, new_peer_key), own_fp,
                         new_peer_key);
}

void remove_channel_of_old_peer_key(const ProfileLock& held, const PublicKey& own_key, const PublicKey& old_peer_key,
                                    const PublicKey& new_peer_key) {
    if (compact_fingerprint(old_peer_key) == compact_fingerprint(new_peer_key)) return;
    try {
        remove_offline_channel_files(held, compact_fingerprint(own_key), old_peer_key);
    } catch (const std::exception&) {
        // What is left sits under a name nothing loads any more.
    }
}

}  // namespace velmora
