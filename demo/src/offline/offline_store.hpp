// What offline sending and polling share: the channel file of each contact
// with its seal, the poll-epoch file, the relay locations and keys derived
// from a pairwise root, and the plaintext layout of one offline message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/profile_lock.hpp"
#include "bytes.hpp"
#include "crypto.hpp"
#include "identity.hpp"
#include "offline_channel.hpp"
#include "relay_store.hpp"

namespace velmora {

inline constexpr std::string_view kOfflineChannelAtRestLabel = "velmora/offline-channel-at-rest/v1";
inline constexpr std::string_view kPrekeyLocationLabel = "velmora/v1/prekey/loc";
inline constexpr std::string_view kPrekeySealLabel = "velmora/v1/prekey/seal";
inline constexpr std::string_view kOfflineMailboxLabel = "velmora/v1/mbx/loc";

inline constexpr uint64_t kSecondsPerHour = 3600;
// The poll-epoch file: one hour epoch as u64.
inline constexpr size_t kPollEpochSize = 8;
// A poll looks back at most this many hours before the current one (14 days).
inline constexpr uint64_t kPollLookbackHours = 336;

// Offline message plaintext: id text, this byte, kind byte, body.
inline constexpr uint8_t kOfflineIdEnd = 0x01;
inline constexpr uint8_t kOfflineKindText = 't';
inline constexpr uint8_t kOfflineKindMedia = 'm';

// Hour epoch of a Unix time in seconds.
inline uint64_t hour_epoch(uint64_t unix_seconds) { return unix_seconds / kSecondsPerHour; }

// The first 8 bytes of a key as 16 lowercase hex digits: the fingerprint
// without its spaces, as channel file names carry it.
std::string compact_fingerprint(const PublicKey& key);

// ---- channel file ----

// "velmora-<profile>-offline-<own fingerprint>-<contact's fingerprint>.bin".
std::string offline_channel_path(std::string_view own_fingerprint, const PublicKey& contact_key);

// The channel with a contact as stored; a fresh channel when the file does
// not exist. Prekeys expired by now are dropped. Throws, leaving the file as
// it is, when the file exists but cannot be read, opened or parsed: a fresh
// channel in its place would derive again the chain keys and envelope nonces
// already used.
OfflineChannelState load_offline_channel(Key32 pairwise_root, const PublicKey& own_key, const PublicKey& contact_key,
                                         std::string_view own_fingerprint);
// The same, but absent when there is no file.
std::optional<OfflineChannelState> load_stored_offline_channel(Key32 pairwise_root, const PublicKey& own_key,
                                                               const PublicKey& contact_key,
                                                               std::string_view own_fingerprint);
// Seals the state and replaces the channel file (synced, directory too).
// Throws when the file cannot be written: a state lost after sending hands
// its keys to the next message.
void save_offline_channel(const ProfileLock& held, const OfflineChannelState& state,
                          std::string_view own_fingerprint, const PublicKey& contact_key);

// ---- poll-epoch file ----

std::string poll_epoch_path();
// The stored hour; absent when there is no file. Throws, leaving the file as
// it is, when it cannot be read or is not exactly 8 bytes.
std::optional<uint64_t> read_poll_epoch();
// Failures are ignored: the next poll then searches the same hours again.
void write_poll_epoch(const ProfileLock& held, uint64_t hour);
// The first hour a poll at `current` pulls: the stored hour, but never more
// than kPollLookbackHours back; the current hour on a first poll. Above
// `current` when the clock went back: nothing is pulled then.
uint64_t poll_start_hour(std::optional<uint64_t> stored, uint64_t current);

// ---- relay locations and keys ----

// Where person X deposits its prekey bundles for hour h.
QueueId prekey_location(Key32 pairwise_root, const PublicKey& owner_key, uint64_t hour);
// The key that seals and opens X's bundles.
Secret<32> prekey_seal_key(Key32 pairwise_root, const PublicKey& owner_key);
// Where sender X deposits its envelopes for hour h.
QueueId offline_mailbox_location(Key32 pairwise_root, const PublicKey& sender_key, uint64_t hour);

// ---- message plaintext ----

// "<seconds>-<counter>": the clock now and the next value of one
// process-wide counter that starts at 0.
std::string next_offline_message_id();
Bytes offline_message_plaintext(std::string_view id, uint8_t kind, ByteView body);

struct OfflineMessageParts {
    std::string id;  // UTF-8, ill-formed sequences replaced
    uint8_t kind = kOfflineKindText;
    ByteView body;   // a view into the plaintext given
};
// Splits at the first 0x01. Without one, or with 0x01 as the last byte, the
// whole plaintext is a text with an empty id.
OfflineMessageParts split_offline_message(ByteView plaintext);

}  // namespace velmora
