#include "offline/own_rotation.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/profile.hpp"
#include "base/test_seam.hpp"
#include "contacts.hpp"
#include "migration.hpp"
#include "offline/channel_carry.hpp"
#include "offline/offline_client.hpp"
#include "offline/offline_store.hpp"
#include "relay_blob.hpp"
#include "stores/stores.hpp"

namespace velmora {

std::vector<RootedContact> rooted_contacts() {
    std::vector<RootedContact> out;
    for (const auto& [name, contact] : load_contacts())
        if (contact.has_root) out.push_back({name, contact.identity_key, contact.pairwise_root});
    return out;
}

namespace {

asio::awaitable<void> notify_contact(const RelayEndpoint& relay_at, const RootedContact& contact,
                                     const PublicKey& old_key, ByteView record) {
    const Secret<32> notice_key = migration_notice_key(contact.root.span(), old_key);
    co_await deposit_blob(relay_at, migration_notice_location(contact.root.span(), old_key),
                          seal_migration_notice(notice_key.span(), record));
}

void add_unsent(std::string& unsent, size_t count, const std::string& name) {
    if (count > 0) unsent += (unsent.empty() ? "" : ", ") + std::to_string(count) + " for '" + name + "'";
}

// Before anyone is told of a new key: deposits what waits in each outbox at
// the old key's mailbox, where the contact looks until it re-pins. What the
// relay does not take, by contact.
asio::awaitable<std::string> deliver_outboxes(const ProfileLock& held, const RelayEndpoint& relay,
                                              const std::vector<RootedContact>& contacts, const PublicKey& own) {
    const std::string own_fp = compact_fingerprint(own);
    const uint64_t hour = hour_epoch(unix_now());
    std::string unsent;
    for (const RootedContact& contact : contacts) {
        auto state = load_stored_offline_channel(contact.root.span(), own, contact.identity, own_fp);
        if (!state || state->outbox.empty()) continue;
        if (co_await deliver_outbox(*state, relay, offline_mailbox_location(contact.root.span(), own, hour)) > 0)
            save_offline_channel(held, *state, own_fp, contact.identity);
        add_unsent(unsent, state->outbox.size(), contact.name);
    }
    co_return unsent;
}

}  // namespace

Bytes seal_migration_notice(Key32 notice_key, ByteView record) {
    return seal_relay_blob(notice_key, as_bytes(kMigrationBlobAd), record);
}

// ---- the pending identity ----

std::string pending_identity_path() { return profile_file("identity-next"); }

std::optional<Identity> load_pending_identity() {
    return open_store_file("pending identity file", pending_identity_path(),
                           [](ByteView file) { return open_identity(device_key(), file); });
}

void store_pending_identity(const ProfileLock&, const Identity& identity) {
    const std::string path = pending_identity_path();
    // Synced: once a notice names this key, its seed must survive a crash.
    write_store_file("pending identity file", path, seal_identity(identity, device_key()),
                     "cannot write the new identity to " + path);
}

void commit_pending_identity(const ProfileLock&) {
    const std::string from = pending_identity_path();
    const std::string to = profile_file("identity");
    // Synced: after a power loss the old identity must not come back while
    // the channels have moved to the new one.
    if (std::rename(from.c_str(), to.c_str()) != 0 || !sync_parent_directory(to)) {
        const int err = errno;
        try {
            throw os_error(err);
        } catch (const Error&) {
            rethrow_with_context("cannot move the new identity " + from + " over " + to);
        }
    }
}

// ---- the rotation ----

asio::awaitable<RotationResult> rotate_identity_locked(const ProfileLock& held, const RelayEndpoint& relay_at) {
    const Identity old_identity = load_or_create_identity();
    const PublicKey& old_key = old_identity.public_key();
    const std::vector<RootedContact> contacts = rooted_contacts();
    // A rotation that stopped half way may have told some contacts already:
    // it is completed with the key they were told of.
    std::optional<Identity> next = load_pending_identity();
    if (!next) {
        // Nobody knows of a new key yet, so every contact still reads what
        // lands at the old key's mailbox: the outboxes go there now. Once a
        // notice is out, a contact may re-pin at any moment and never look
        // there again.
        const std::string unsent = co_await deliver_outboxes(held, relay_at, contacts, old_key);
        if (!unsent.empty())
            throw Error("the rotation did not start: offline messages the relay did not take yet (" + unsent +
                        ") would be lost with the old key; run rotate again when the relay takes them");
        next = generate_identity();
        store_pending_identity(held, *next);
        test_kill_point("rotate-pending");
    }
    const Bytes record = migration_record_to_bytes(sign_migration(old_identity, *next));

    for (const RootedContact& contact : contacts) {
        co_await notify_contact(relay_at, contact, old_key, record);
        test_kill_point("rotate-notified");
    }

    // Every contact holds its notice. What this profile keeps under its own
    // key moves to the new key here, while the old identity still stands: a
    // failure before the switch leaves a rotation that a rerun completes.
    RotationResult result{fingerprint_groups(next->public_key()), contacts.size()};
    std::string unsent;
    for (const RootedContact& contact : contacts) {
        add_unsent(unsent,
                   co_await carry_channel_over_own_rotation(held, relay_at, contact.name, contact.root.span(),
                                                            contact.identity, old_key, next->public_key()),
                   contact.name);
        test_kill_point("rotate-carried");
    }
    // Sealed for the old key, they could never go once the new key is in
    // place, and the history holds them as sent: the old identity stays
    // until a rerun delivers them. (Outboxes left by a program that sent
    // during a rotation; this one seals nothing while a rotation is pending.)
    if (!unsent.empty())
        throw Error("the rotation is not finished: offline messages the relay did not take yet (" + unsent +
                    ") would be lost with the old key; run rotate again when the relay takes them (it completes "
                    "this rotation)");
    // A stop between the switch and the prekeys below leaves them to the
    // next poll.
    if (!contacts.empty()) write_prekeys_owed(held, next->public_key());
    commit_pending_identity(held);
    test_kill_point("rotate-committed");
    // Until the switch the old files were the channels of the identity in
    // place; only now may they go.
    bool published = true;
    for (const RootedContact& contact : contacts) {
        remove_channel_of_old_own_key(held, contact.identity, old_key, next->public_key());
        try {
            co_await publish_prekeys_of_new_key(held, relay_at, *next, contact.root.span(), contact.identity);
        } catch (const std::exception&) {
            // The rotation stands; the next poll publishes.
            published = false;
        }
    }
    if (published && !contacts.empty()) clear_prekeys_owed(held);
    co_return result;
}

asio::awaitable<bool> finish_pending_rotation(const ProfileLock& held, const RelayEndpoint& relay) {
    bool finished = false;
    try {
        if (load_pending_identity()) {
            (void)co_await rotate_identity_locked(held, relay);
            finished = true;
        }
    } catch (const std::exception&) {
        rethrow_with_context(std::string(kRotationNotFinishedText));
    }
    co_return finished;
}

}  // namespace velmora
