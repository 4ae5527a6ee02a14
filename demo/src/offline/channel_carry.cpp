#include "offline/channel_carry.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/profile.hpp"
#include "base/test_seam.hpp"
#include "contacts.hpp"
#include "offline/offline_client.hpp"
#include "offline/offline_store.hpp"
#include "offline_channel.hpp"
#include "offline_spool.hpp"
#include "stores/stores.hpp"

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

    // The bundles of the old key still on the relay are taken back, from
    // every location a poll has not swept yet, and their secrets dropped: a
    // contact that re-pins looks for new ones. Secrets not taken back were
    // handed out, and the message sealed to one may be waiting: they stay
    // (a failed pull leaves its bundles and their secrets as they are).
    const uint64_t floor = hour > kPollLookbackHours ? hour - kPollLookbackHours : 0;
    const std::optional<uint64_t> last_poll = read_poll_epoch();
    uint64_t from = hour > 0 ? hour - 1 : 0;
    if (last_poll && *last_poll > 0) from = std::min(from, *last_poll - 1);
    (void)co_await withdraw_prekeys(*state, relay, pairwise_root, old_own_key, std::max(from, floor), hour);

    OfflineChannelState carried = offline_channel_after_own_rotation(*state, pairwise_root, new_own_key);
    const std::string new_fp = compact_fingerprint(new_own_key);
    save_offline_spool(held, spool, new_fp, contact);
    // The contact's bundles kept for sending do not depend on our key.
    save_prekey_spares(held, load_prekey_spares(old_fp, contact), new_fp, contact);
    save_skipped_keys(held, carried.receive_chain, since, new_fp, contact);
    save_offline_channel(held, carried, new_fp, contact);
    co_return unsent;
}

std::string prekeys_owed_path() { return profile_file("offline-prekeys-owed"); }

void write_prekeys_owed(const ProfileLock&, const PublicKey& new_key) {
    write_store_file("prekeys-owed file", prekeys_owed_path(), new_key);
}

bool prekeys_owed_by(const PublicKey& own) {
    std::optional<Bytes> named;
    try {
        named = read_store_file("prekeys-owed file", prekeys_owed_path());
    } catch (const std::exception&) {
        return true;
    }
    if (!named) return false;
    return named->size() != own.size() || std::equal(own.begin(), own.end(), named->begin());
}

void clear_prekeys_owed(const ProfileLock&) { (void)remove_file_synced(prekeys_owed_path()); }

asio::awaitable<void> publish_prekeys_of_new_key(const ProfileLock& held, const RelayEndpoint& relay,
                                                 const Identity& new_identity, Key32 pairwise_root,
                                                 const PublicKey& contact) {
    const std::string fp = compact_fingerprint(new_identity.public_key());
    auto state = load_stored_offline_channel(pairwise_root, new_identity.public_key(), contact, fp);
    if (!state) co_return;
    (void)co_await publish_prekeys(held, *state, relay, new_identity, pairwise_root, fp, contact,
                                   hour_epoch(unix_now()));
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

namespace {

// Collects the contact's mailbox at `sender` for hours `from` to `to` into
// the spool kept under `spool_key`, as a poll does: each location looked at
// and its blobs written before they are taken. Throws the relay's error at
// the first failed pull, and says so when the spool has no room left (what
// it holds must be read first).
asio::awaitable<void> pull_into_spool(const ProfileLock& held, const RelayEndpoint& relay, Key32 pairwise_root,
                                      const std::string& own_fp, const PublicKey& sender, const PublicKey& spool_key,
                                      uint64_t from, uint64_t to) {
    std::vector<SpoolEntry> spool = load_offline_spool(own_fp, spool_key);
    size_t entries = spool.size();
    const SpoolAdd add = [&](std::vector<Bytes>& blobs) -> asio::awaitable<size_t> {
        if (spool_pulled(spool, blobs, unix_now()) > 0) save_offline_spool(held, spool, own_fp, spool_key);
        co_return spool.size();
    };
    for (uint64_t h = from; h <= to; ++h) {
        bool full = false;
        const std::exception_ptr failure =
            co_await spool_location(add, entries, relay, offline_mailbox_location(pairwise_root, sender, h), full);
        if (failure) throw Error(relay_failure_text(relay.address, failure));
        if (full) throw Error("too many messages are waiting to be read: poll first, then try again");
    }
}

// Every hour of the contact's mailbox at `peer_key` the next poll would
// have pulled (all the relay keeps for a contact never polled), into the
// spool under `peer_key`: once the pin moves, nothing looks there again.
asio::awaitable<void> collect_old_mailbox(const ProfileLock& held, const RelayEndpoint& relay, Key32 pairwise_root,
                                          const PublicKey& own_key, const PublicKey& peer_key) {
    const std::string own_fp = compact_fingerprint(own_key);
    const uint64_t hour = hour_epoch(unix_now());
    const uint64_t floor = hour > kPollLookbackHours ? hour - kPollLookbackHours : 0;
    const bool polled = load_stored_offline_channel(pairwise_root, own_key, peer_key, own_fp).has_value();
    const uint64_t from = polled ? poll_start_hour(read_poll_epoch(), hour) : floor;
    co_await pull_into_spool(held, relay, pairwise_root, own_fp, peer_key, peer_key, from, hour);
}

}  // namespace

asio::awaitable<bool> leave_old_root(const ProfileLock& held, const RelayEndpoint& relay, const std::string& name,
                                     const PublicKey& key, Key32 new_root) {
    const auto holds_old_root = [&](const ContactMap& map) -> const Contact* {
        const auto it = map.find(name);
        if (it == map.end() || it->second.identity_key != key || !it->second.has_root ||
            ct_equal(it->second.pairwise_root.span(), new_root))
            return nullptr;
        return &it->second;
    };
    const ContactMap contacts = load_contacts();
    const Contact* contact = holds_old_root(contacts);
    if (!contact) co_return false;
    const Secret<kPairwiseRootSize> old_root = contact->pairwise_root;
    const PublicKey own = load_or_create_identity().public_key();
    const std::string own_fp = compact_fingerprint(own);

    // What they sent on the old root and we never pulled: once the root
    // moves, nothing looks there again.
    co_await collect_old_mailbox(held, relay, old_root.span(), own, key);
    std::vector<SpoolEntry> spool = load_offline_spool(own_fp, key);
    auto state = load_stored_offline_channel(old_root.span(), own, key, own_fp);
    if (state || !spool.empty()) {
        if (!state) state = fresh_offline_channel(old_root.span(), own, key);
        settle_sent_journal(held, *state, name, own_fp, key);
        SkippedSince since;
        load_skipped_keys(state->receive_chain, since, own_fp, key);
        // As a poll opens them: the plaintexts are on disk before the chain
        // that opened them.
        (void)open_spool(*state, spool, unix_now(), unix_now_ms());
        save_opened_state(held, *state, since, spool, own_fp, key);
        std::vector<HistoryEntry> record;
        for (const SpoolEntry& e : spool) {
            if (e.kind != SpoolKind::Opened) continue;
            const OfflineMessageParts message = split_offline_message(e.plaintext.get());
            // Awaited on a line of its own: g++ 12 mishandles a co_await
            // inside a braced initialiser.
            std::string text = co_await received_history_text(relay, message);
            record.push_back(HistoryEntry{std::move(text), e.time, true});
        }
        // Recorded once, even when a stop comes before the spool is saved.
        history_append_once(name, record);
        std::erase_if(spool, [](const SpoolEntry& e) { return e.kind == SpoolKind::Opened; });
        save_offline_spool(held, spool, own_fp, key);
    }
    test_kill_point("readd-collected");

    // No root first, then no files: at no moment is the old root in place
    // without its channel (a fresh one would seal with keys used already),
    // nor the new root with the old channel.
    (void)update_contacts(held, [&](ContactMap& map) {
        if (!holds_old_root(map)) return false;
        Contact& c = map.at(name);
        c.has_root = false;
        c.pairwise_root = Secret<kPairwiseRootSize>();
        c.verified = false;
        return true;
    });
    test_kill_point("readd-unrooted");
    remove_offline_channel_files(held, own_fp, key);
    co_return true;
}

asio::awaitable<void> collect_before_repin(const ProfileLock& held, const RelayEndpoint& relay,
                                           Key32 pairwise_root, const PublicKey& own_key,
                                           const PublicKey& old_peer_key, const PublicKey& new_peer_key) {
    const std::string own_fp = compact_fingerprint(own_key);
    const uint64_t hour = hour_epoch(unix_now());
    const uint64_t floor = hour > kPollLookbackHours ? hour - kPollLookbackHours : 0;
    co_await collect_old_mailbox(held, relay, pairwise_root, own_key, old_peer_key);
    // What the contact sent under its new key before we re-pinned lies at
    // hours our polls never pulled under that key.
    co_await pull_into_spool(held, relay, pairwise_root, own_fp, new_peer_key, new_peer_key, floor, hour);
}

void carry_channel_over_peer_rotation(const ProfileLock& held, std::string_view contact_name, Key32 pairwise_root, const PublicKey& own_key, const PublicKey& old_peer_key,
                                      const PublicKey& new_peer_key) {
    const std::string own_fp = compact_fingerprint(own_key);
    auto state = load_stored_offline_channel(pairwise_root, own_key, old_peer_key, own_fp);
    std::vector<SpoolEntry> spool = load_offline_spool(own_fp, old_peer_key);
    // Messages pulled under the old key for a contact never polled open on
    // the channel a first poll would have started.
    if (!state && spool.empty()) return;
    if (!state) state = fresh_offline_channel(pairwise_root, own_key, old_peer_key);
    // The receiving chain restarts for the new key: what the spool holds is
    // opened with the old one now, while it still can be, and goes over as
    // plaintext for the next poll to record. What the old chain cannot open
    // (kept for a message that never came) never will.
    settle_sent_journal(held, *state, contact_name, own_fp, old_peer_key);
    SkippedSince since;
    load_skipped_keys(state->receive_chain, since, own_fp, old_peer_key);
    (void)open_spool(*state, spool, unix_now(), unix_now_ms());
    std::erase_if(spool, [](const SpoolEntry& e) { return e.kind != SpoolKind::Opened; });
    // Numbered before every message of the new chain, so the next poll
    // records them first; their envelopes never open on it. Opened entries
    // already under the new key come from an earlier run stopped before the
    // pin moved: the old spool opened again above holds them too.
    for (SpoolEntry& e : spool) e.seq = 0;
    for (SpoolEntry& e : load_offline_spool(own_fp, new_peer_key))
        if (e.kind != SpoolKind::Opened) spool.push_back(std::move(e));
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
