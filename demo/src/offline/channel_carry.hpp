// Carrying offline channels over an identity rotation. A channel file is
// named after both identity keys, and its chains and envelope keys start
// from them; when one key changes the file moves to the new name and its
// state is carried over (offline_channel_after_own_rotation and
// offline_channel_after_peer_rotation), so that neither side ever starts a
// chain it has already used.
//
// The file under the old name stays the channel for as long as the old key
// is in place (the identity file, or the contact's pin): sends and polls
// still use it, and a rerun writes the new file from it again. It is removed
// only once the new key is in place. At no moment, crash included, is a key
// in place without its channel file, which would make the next send start
// afresh and seal with keys and nonces already used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/profile_lock.hpp"
#include "crypto.hpp"
#include "identity.hpp"
#include "relay/relay_client.hpp"

namespace velmora {

namespace asio = boost::asio;

// The side that rotates, for one contact, before the new identity replaces
// the old one. Without a channel file under the
// old key, does nothing. Otherwise: deposits what waits in the outbox at the
// old key's mailbox location (the contact, still pinning the old key, polls
// there), takes back from the relay the prekey bundles of the old key not
// handed out yet (their secrets are dropped; those handed out stay, for the
// message sealed to them), and writes the channel for the new key. Returns how many envelopes the relay
// did not take: they will never be sent. Throws when a channel file cannot
// be read or written.
asio::awaitable<size_t> carry_channel_over_own_rotation(const ProfileLock& held, const RelayEndpoint& relay,
                                                        std::string_view contact_name, Key32 pairwise_root,
                                                        const PublicKey& contact, const PublicKey& old_own_key,
                                                        const PublicKey& new_own_key);
// Prekeys owed by a new identity: written (synced) before a rotation puts
// the new identity in place, removed once it has published a batch for
// every contact. A rotation stopped in between leaves contacts without a
// bundle they can check against the new key; the next poll publishes for
// the identity the file names whatever else it finds. The file,
// "velmora-<profile>-offline-prekeys-owed.bin", holds the new identity's
// 32-byte public key in plain.
std::string prekeys_owed_path();
void write_prekeys_owed(const ProfileLock& held, const PublicKey& new_key);
// True when the file names `own`, or exists and names no key: publishing
// once more costs a batch, publishing too little costs messages.
bool prekeys_owed_by(const PublicKey& own);
// Removes the file; a failure is ignored (the next poll publishes once more).
void clear_prekeys_owed(const ProfileLock& held);

// Once the new identity is in place: publishes a batch of prekeys signed by
// it for the contact (the old key's were withdrawn).
asio::awaitable<void> publish_prekeys_of_new_key(const ProfileLock& held, const RelayEndpoint& relay,
                                                 const Identity& new_identity, Key32 pairwise_root,
                                                 const PublicKey& contact);
// Once the new identity is in place: removes the channel file under the old
// key.
void remove_channel_of_old_own_key(const ProfileLock& held, const PublicKey& contact, const PublicKey& old_own_key,
                                   const PublicKey& new_own_key);

// The side that re-pins a rotated contact, before the carry: pulls into the
// spool under the old key every hour of the contact's old-key mailbox the
// next poll would have pulled, and into the spool under the new key its
// new-key mailbox 14 days back (what it sent after rotating, before the
// re-pin). Throws the relay's error at the first failed pull: the pin must
// not move while messages for the old one may still wait.
asio::awaitable<void> collect_before_repin(const ProfileLock& held, const RelayEndpoint& relay,
                                           Key32 pairwise_root, const PublicKey& own_key,
                                           const PublicKey& old_peer_key, const PublicKey& new_peer_key);

// An invite completed with someone who is a contact already: both go over
// to the invite's new root with a fresh channel. Before the caller pins
// `key` under `name` with `new_root`, when `name` holds `key` with another
// root: collects once what the old channel still has waiting (the
// contact's old-root mailbox, as collect_before_repin does), opens it with
// the old chain and records it in the history; then takes the root and the
// verified mark away from the contact (the safety emoji changes) and
// removes the old channel's files. A stop anywhere leaves either the old
// root with its channel, or no root (nothing is sealed), and the pin that
// follows stores the new root on a clean slate. False, doing nothing, when
// the contact does not hold `key` with another root. Throws the relay's
// error (nothing is given up then) or a file's.
asio::awaitable<bool> leave_old_root(const ProfileLock& held, const RelayEndpoint& relay, const std::string& name,
                                     const PublicKey& key, Key32 new_root);

// The side that re-pins a rotated contact, before the new pin is saved. Writes the channel for the contact's new
// key from the one under its old key, after opening with the old receiving
// chain what the spool under the old key holds (it goes over as plaintext
// for the next poll to record, before anything of the new chain); without a
// file or a spool under the old key, does nothing. Throws when a channel file cannot be read or written.
void carry_channel_over_peer_rotation(const ProfileLock& held, std::string_view contact_name, Key32 pairwise_root, const PublicKey& own_key, const PublicKey& old_peer_key,
                                      const PublicKey& new_peer_key);
// Once the new pin is saved: removes the channel file under the contact's
// old key.
void remove_channel_of_old_peer_key(const ProfileLock& held, const PublicKey& own_key, const PublicKey& old_peer_key,
                                    const PublicKey& new_peer_key);

}  // namespace velmora
