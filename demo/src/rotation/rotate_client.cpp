// rotate and rotate-check.
#include "rotation/rotate_client.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/commands.hpp"
#include "base/error.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "base/test_seam.hpp"
#include "contacts.hpp"
#include "relay_blob.hpp"
#include "migration.hpp"
#include "offline/channel_carry.hpp"
#include "relay/relay_client.hpp"
#include "stores/stores.hpp"

namespace velmora {

namespace {

// A contact that shares a pairwise root with this profile, and so can be
// told of a rotation and can tell us of theirs.
struct RootedContact {
    std::string name;
    PublicKey identity{};
    Secret<kPairwiseRootSize> root;
};

// In name order; contacts without a root cannot be reached this way.
std::vector<RootedContact> rooted_contacts() {
    std::vector<RootedContact> out;
    for (const auto& [name, contact] : load_contacts())
        if (contact.has_root) out.push_back({name, contact.identity_key, contact.pairwise_root});
    return out;
}

asio::awaitable<void> notify_contact(const RelayEndpoint& relay_at, const RootedContact& contact,
                                     const PublicKey& old_key, ByteView record) {
    const Secret<32> notice_key = migration_notice_key(contact.root.span(), old_key);
    co_await deposit_blob(relay_at, migration_notice_location(contact.root.span(), old_key),
                          seal_migration_notice(notice_key.span(), record));
}

// The first notice at the contact's location that holds for its pinned key.
asio::awaitable<std::optional<PublicKey>> find_rotation(const RelayEndpoint& relay_at, const RootedContact& contact) {
    const std::vector<Bytes> notices =
        co_await peek_blobs(relay_at, migration_notice_location(contact.root.span(), contact.identity));
    for (const Bytes& notice : notices)
        if (auto new_key = open_migration_notice(contact.root.span(), contact.identity, notice)) co_return new_key;
    co_return std::nullopt;
}

// Re-pins `name` from the key its notice was verified against to the new
// key, keeping the verified mark and the root. False when the contact is
// gone or was pinned to another key meanwhile: the notice is not about it.
bool repin_rotated_contact(const ProfileLock& held, const std::string& name, const PublicKey& own_key,
                           const PublicKey& old_key, const PublicKey& new_key) {
    bool applied = false;
    const bool saved = update_contacts(held, [&](ContactMap& map) {
        const auto it = map.find(name);
        if (it == map.end() || it->second.identity_key != old_key) return false;
        // The channel for the new key is written before the pin that names
        // it; a failure leaves the contact pinned as it was.
        if (it->second.has_root)
            carry_channel_over_peer_rotation(held, name, it->second.pairwise_root.span(), own_key, old_key, new_key);
        it->second.identity_key = new_key;
        applied = true;
        return true;
    });
    // While the old pin stands, the file under the old key is the channel.
    if (saved) remove_channel_of_old_peer_key(held, own_key, old_key, new_key);
    return applied;
}

asio::awaitable<void> rotate_body(std::string relay) {
    const RotationResult result = co_await rotate_identity(relay);
    out_line("✓ identity rotated to " + result.fingerprint + "; " + std::to_string(result.notified) +
             " contact(s) notified.");
    out_line("  next: run 'dir-publish " + relay + " <onion> [ip]' so contacts resolve your new key.");
}

asio::awaitable<void> rotate_check_body(std::string relay) {
    const std::vector<AppliedRotation> applied = co_await rotate_check(std::move(relay));
    if (applied.empty()) {
        out_line("no contact identity rotations pending.");
        co_return;
    }
    for (const AppliedRotation& rotation : applied)
        out_line("🔄 '" + rotation.contact + "' rotated their identity → re-pinned to " + rotation.fingerprint);
    out_line("--- applied " + std::to_string(applied.size()) +
             " identity rotation(s); re-verify out-of-band if unsure ---");
}

}  // namespace

// ---- notices ----

Bytes seal_migration_notice(Key32 notice_key, ByteView record) {
    return seal_relay_blob(notice_key, as_bytes(kMigrationBlobAd), record);
}

std::optional<PublicKey> open_migration_notice(Key32 pairwise_root, const PublicKey& pinned, ByteView notice) {
    const Secret<32> notice_key = migration_notice_key(pairwise_root, pinned);
    const auto plain = open_relay_blob(notice_key.span(), as_bytes(kMigrationBlobAd), notice);
    if (!plain) return std::nullopt;
    const auto record = migration_record_from_bytes(*plain);
    if (!record) return std::nullopt;
    return verify_migration(*record, pinned);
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

// ---- rotate ----

asio::awaitable<RotationResult> rotate_identity(std::string relay) {
    // Held from the first read to the switch: a send or poll of this profile
    // (in this process or another) waits, and then sees the new identity
    // with its carried channels, never a channel half moved.
    const ProfileLock held = co_await lock_profile();
    const Identity old_identity = load_or_create_identity();
    // A rotation that stopped half way may have told some contacts already:
    // it is completed with the key they were told of.
    std::optional<Identity> next = load_pending_identity();
    if (!next) {
        next = generate_identity();
        store_pending_identity(held, *next);
    }
    const Bytes record = migration_record_to_bytes(sign_migration(old_identity, *next));

    const std::vector<RootedContact> contacts = rooted_contacts();
    const RelayEndpoint relay_at = relay_endpoint_from_env(std::move(relay));
    for (const RootedContact& contact : contacts)
        co_await notify_contact(relay_at, contact, old_identity.public_key(), record);

    // Every contact holds its notice. What this profile keeps under its own
    // key moves to the new key here, while the old identity still stands: a
    // failure before the switch leaves a rotation that a rerun completes.
    RotationResult result{fingerprint_groups(next->public_key()), contacts.size()};
    std::string unsent;
    for (const RootedContact& contact : contacts) {
        const size_t count = co_await carry_channel_over_own_rotation(
            held, relay_at, contact.name, contact.root.span(), contact.identity, old_identity.public_key(),
            next->public_key());
        if (count > 0)
            unsent += (unsent.empty() ? "" : ", ") + std::to_string(count) + " for '" + contact.name + "'";
    }
    // Sealed for the old key, they could never go once the new key is in
    // place, and the history holds them as sent: the old identity stays
    // until a rerun delivers them.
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
        remove_channel_of_old_own_key(held, contact.identity, old_identity.public_key(), next->public_key());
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

// ---- rotate-check ----

asio::awaitable<std::vector<AppliedRotation>> rotate_check(std::string relay) {
    // Offline work waits until every channel has moved; the pins read below
    // are the ones the re-pinning changes.
    const ProfileLock held = co_await lock_profile();
    const std::vector<RootedContact> contacts = rooted_contacts();
    const RelayEndpoint relay_at = relay_endpoint_from_env(std::move(relay));

    // Every location is read before anything is applied: a relay error
    // leaves every pin as it was.
    std::vector<std::pair<const RootedContact*, PublicKey>> found;
    for (const RootedContact& contact : contacts)
        if (auto new_key = co_await find_rotation(relay_at, contact)) found.emplace_back(&contact, *new_key);

    std::vector<AppliedRotation> applied;
    if (found.empty()) co_return applied;
    const PublicKey own_key = load_or_create_identity().public_key();
    // What waits under the old key is pulled while the old chain can still
    // open it, and what came under the new key before the re-pin is pulled
    // once; a relay error leaves every pin as it was.
    for (const auto& [contact, new_key] : found)
        co_await collect_before_repin(held, relay_at, contact->root.span(), own_key, contact->identity, new_key);
    for (const auto& [contact, new_key] : found)
        if (repin_rotated_contact(held, contact->name, own_key, contact->identity, new_key))
            applied.push_back({contact->name, fingerprint_groups(new_key)});
    co_return applied;
}

// ---- the commands ----

void cmd_rotate(const std::string& relay) {
    run_command_runtime([&]() { return rotate_body(relay); });
}

void cmd_rotate_check(const std::string& relay) {
    run_command_runtime([&]() { return rotate_check_body(relay); });
}

}  // namespace velmora
