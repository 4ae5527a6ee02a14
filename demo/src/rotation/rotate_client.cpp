// rotate and rotate-check.
#include "rotation/rotate_client.hpp"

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
#include "offline/own_rotation.hpp"
#include "relay/relay_client.hpp"
#include "stores/stores.hpp"

namespace velmora {

namespace {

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

std::optional<PublicKey> open_migration_notice(Key32 pairwise_root, const PublicKey& pinned, ByteView notice) {
    const Secret<32> notice_key = migration_notice_key(pairwise_root, pinned);
    const auto plain = open_relay_blob(notice_key.span(), as_bytes(kMigrationBlobAd), notice);
    if (!plain) return std::nullopt;
    const auto record = migration_record_from_bytes(*plain);
    if (!record) return std::nullopt;
    return verify_migration(*record, pinned);
}

// ---- rotate ----

asio::awaitable<RotationResult> rotate_identity(std::string relay) {
    // Held from the first read to the switch: a send or poll of this profile
    // (in this process or another) waits, and then sees the new identity
    // with its carried channels, never a channel half moved.
    const ProfileLock held = co_await lock_profile();
    co_return co_await rotate_identity_locked(held, relay_endpoint_from_env(std::move(relay)));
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
