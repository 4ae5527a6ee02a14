// What offline sending and polling share: the channel file of each contact
// with its seal, the poll-epoch file, the relay locations and keys derived
// from a pairwise root, and the plaintext layout of one offline message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/profile_lock.hpp"
#include "bytes.hpp"
#include "crypto.hpp"
#include "derive.hpp"
#include "identity.hpp"
#include "offline_channel.hpp"
#include "offline_spool.hpp"
#include "relay_store.hpp"

namespace velmora {

inline constexpr std::string_view kOfflineChannelAtRestLabel = "velmora/offline-channel-at-rest/v1";
inline constexpr std::string_view kOfflineSpoolAtRestLabel = "velmora/offline-spool-at-rest/v1";
inline constexpr std::string_view kSkippedKeysAtRestLabel = "velmora/offline-skipped-at-rest/v1";
inline constexpr std::string_view kSentJournalAtRestLabel = "velmora/offline-sent-at-rest/v1";
inline constexpr std::string_view kPrekeySparesAtRestLabel = "velmora/offline-spare-prekeys-at-rest/v1";
// A prekey secret is kept this long past its expiry: a message sealed to it
// just before then may wait at the relay as long as the relay keeps it.
inline constexpr uint64_t kPrekeyGraceSeconds = 1'209'600;
// A skipped key is kept this long for the message it opens.
inline constexpr uint64_t kSkippedKeyLifetime = 1'209'600;

// The poll-epoch file: one hour epoch as u64.
inline constexpr size_t kPollEpochSize = 8;
// A poll looks back at most this many hours before the current one (14 days).
inline constexpr uint64_t kPollLookbackHours = 336;

// The first 8 bytes of a key as 16 lowercase hex digits: the fingerprint
// without its spaces, as channel file names carry it.
std::string compact_fingerprint(const PublicKey& key);

// ---- channel file ----

// "velmora-<profile>-offline-<own fingerprint>-<contact's fingerprint>.bin".
std::string offline_channel_path(std::string_view own_fingerprint, const PublicKey& contact_key);

// The channel with a contact as stored; a fresh channel when the file does
// not exist. Prekeys expired kPrekeyGraceSeconds ago are dropped. Throws, leaving the file as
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

// ---- the receiving side's files beside the channel ----

// "velmora-<profile>-offline-spool-<own fingerprint>-<contact's fingerprint>.bin":
// what a poll pulled from the contact's mailbox and has not recorded yet,
// and what it keeps until it can be read.
std::string offline_spool_path(std::string_view own_fingerprint, const PublicKey& contact_key);
// "velmora-<profile>-offline-skipped-<own fingerprint>-<contact's fingerprint>.bin":
// the receiving chain's skipped keys, so a late message still opens.
std::string skipped_keys_path(std::string_view own_fingerprint, const PublicKey& contact_key);

// The spool's entries; none when the file is absent. Throws, leaving the file
// as it is, when it exists but cannot be read, opened or parsed.
std::vector<SpoolEntry> load_offline_spool(std::string_view own_fingerprint, const PublicKey& contact_key);
// The most entries one relay reply can add to a spool: a reply's body is one
// frame, and every blob spooled holds at least an envelope's number.
inline constexpr size_t kMaxSpooledPerReply =
    (kRelayFrameBodyLimit - kBlobListCountSize) / (kBlobListEntryOverhead + kEnvelopeSeqSize);
// Whether a spool of `entries` can take a look and a take of one more
// location without breaking the file's limit: a pull whose blobs could not
// be written would lose what the relay removed.
bool spool_has_room_for_pull(size_t entries);
// Adds the blobs a peek or pull of the contact's mailbox brought to the
// spool: each that can be an envelope under the number it carries in the
// clear, pulled at `now`, unless the spool holds those bytes already;
// anything else is nobody's message. Returns how many were added.
size_t spool_pulled(std::vector<SpoolEntry>& spool, std::vector<Bytes>& blobs, uint64_t now);
// Seals and writes the spool (synced), or removes the file when nothing is
// left. Throws when that fails: the spool may hold the only copy.
void save_offline_spool(const ProfileLock& held, const std::vector<SpoolEntry>& entries,
                        std::string_view own_fingerprint, const PublicKey& contact_key);

// Adds the stored skipped keys to the receiving chain, and their times to
// `since`. Throws, leaving the file as it is, when it exists but cannot be
// read, opened or parsed.
void load_skipped_keys(ReceiveChain& chain, SkippedSince& since, std::string_view own_fingerprint,
                       const PublicKey& contact_key);
// Drops the keys past kSkippedKeyLifetime and beyond the cap, then seals and
// writes the rest (synced), or removes the file when none are left. Written
// before the channel file (see the write order below).
void save_skipped_keys(const ProfileLock& held, ReceiveChain& chain, SkippedSince& since,
                       std::string_view own_fingerprint, const PublicKey& contact_key);

// ---- the order of one contact's writes ----
//
// One contact's state (channel, spool, skipped keys, sent journal, spare
// prekeys, and the contacts file's root) is kept in files each replaced
// whole with one rename, written in this order, so that a stop or a failed
// write between any two leaves files every reader accepts, nothing lost,
// nothing opened or sent twice and no chain key or nonce used twice:
//
//   send:  spare prekeys (the chosen bundle out) -> sent journal (the text
//          to record) -> channel (the envelope in the outbox: the commit)
//          -> history -> sent journal emptied -> channel (delivered).
//          Before the commit the journal's entry has a number the channel
//          has not reached and is dropped unsent; a chosen bundle is lost to
//          this side only. A channel replaced whose directory's sync failed
//          is committed all the same (its envelope may go out).
//   poll:  spool (what a look showed, before the take) -> spool (what the
//          take brought) -> save_opened_state: spool (plaintexts opened)
//          -> skipped keys -> channel; then history -> spool (recorded
//          entries out). A skipped key of a number the stored chain has not
//          passed is left out on reading (the chain derives it again); an
//          opened entry moves a chain that was never saved on without being
//          opened twice; nothing the chain passed is lost before it is.
//   giving a root up (a removal, a lost invite, a re-add): the contacts
//          file without the root first, then the channel and the files
//          beside it (remove_offline_channel_files). A root is never in
//          place without its channel: a fresh channel from it would seal
//          with keys and nonces already used. Files left without a root are
//          removed by the next pin of a root for the key.

// The middle of a poll's writes, in the order above: the spool holding
// what `state` opened, the receiving chain's skipped keys, the channel.
void save_opened_state(const ProfileLock& held, OfflineChannelState& state, SkippedSince& since,
                       const std::vector<SpoolEntry>& spool, std::string_view own_fingerprint,
                       const PublicKey& contact_key);

// ---- the sending side's journal ----
//
// What a send is about to record in the history, written before its
// envelope is committed to the outbox and removed once the history has it:
// a send stopped between the two writes is recorded by the next send or
// poll for the contact (settle_sent_journal), exactly once. Entries are
// spool entries of the opened kind: the envelope's seq, the history time in
// milliseconds and the text as plaintext.

// "velmora-<profile>-offline-sent-<own fingerprint>-<contact's fingerprint>.bin".
std::string sent_journal_path(std::string_view own_fingerprint, const PublicKey& contact_key);
std::vector<SpoolEntry> load_sent_journal(std::string_view own_fingerprint, const PublicKey& contact_key);
void save_sent_journal(const ProfileLock& held, const std::vector<SpoolEntry>& entries,
                       std::string_view own_fingerprint, const PublicKey& contact_key);
// Records in the contact's history every journal entry whose envelope was
// committed (its seq is below the sending chain's next) and drops the rest
// (never committed, never sent); the journal is then empty.
void settle_sent_journal(const ProfileLock& held, const OfflineChannelState& state, std::string_view contact_name,
                         std::string_view own_fingerprint, const PublicKey& contact_key);

// ---- the sending side's spare prekeys ----
//
// The contact's prekey bundles a send pulled and did not use, sealed as
// they came from the relay (each a spool entry of the pulled kind: the time
// it was pulled and the blob). Later sends use them first, so that one pull
// serves a whole conversation and no bundle has to be deposited back.
//
// An entry's seq says where the bundle came from and what is left to do with
// it: the hour of the contact's prekey location it was found at in the low 56
// bits, its SpareState in the top byte. Files written before seq said
// anything hold 0 there: taken, hour not known (spare_hour gives 0).
enum class SpareState : uint8_t {
    Taken = 0,      // taken from the relay: this side's alone, to use
    Peeked = 1,     // kept from a look at its location before taking it: used
                    // only once a take of that location confirms it
    GoingBack = 2,  // to be deposited again at its location, never used
};
inline constexpr uint64_t kSpareHourMask = (uint64_t{1} << 56) - 1;
// A top byte this program does not know reads as Peeked: not used before a
// take confirms it.
SpareState spare_state(const SpoolEntry& spare);
uint64_t spare_hour(const SpoolEntry& spare);
void set_spare(SpoolEntry& spare, SpareState state, uint64_t hour);

// "velmora-<profile>-offline-spare-<own fingerprint>-<contact's fingerprint>.bin".
std::string prekey_spares_path(std::string_view own_fingerprint, const PublicKey& contact_key);
// The spare bundles in the order they were kept; none when the file is
// absent. Throws, leaving the file as it is, when it exists but cannot be
// read, opened or parsed: the bundles in it were taken from the relay, and
// a send that passed over them would tell the user the contact has none.
std::vector<SpoolEntry> load_prekey_spares(std::string_view own_fingerprint, const PublicKey& contact_key);
// Seals and writes the spares (synced), or removes the file when none are
// left. Throws when that fails: a bundle used by a send must not be found
// again by the next one.
void save_prekey_spares(const ProfileLock& held, const std::vector<SpoolEntry>& spares,
                        std::string_view own_fingerprint, const PublicKey& contact_key);

// Removes a contact's channel file and the files beside it (spool, skipped
// keys, sent journal, spare prekeys), each removal synced. For a removed contact: a re-added one must
// start afresh, never from the old chains under new envelope keys.
void remove_offline_channel_files(const ProfileLock& held, std::string_view own_fingerprint,
                                  const PublicKey& contact_key);

// ---- poll-epoch file ----

std::string poll_epoch_path();
// The stored hour; absent when there is no file. Throws, leaving the file as
// it is, when it cannot be read or is not exactly 8 bytes.
std::optional<uint64_t> read_poll_epoch();
// Failures are ignored: the next poll then searches the same hours again.
void write_poll_epoch(const ProfileLock& held, uint64_t hour);
// The first hour a poll at `current` pulls: the hour before the stored one
// (a sender whose clock is a few minutes behind, within the relay's 300 s of
// skew, deposits at the previous hour after we stored the current one), but
// never more than kPollLookbackHours back; the current hour on a first poll.
// Above `current` when the clock went back: nothing is pulled then.
uint64_t poll_start_hour(std::optional<uint64_t> stored, uint64_t current);

// ---- message plaintext ----

// "<seconds>-<counter>": the clock now and the next value of one
// process-wide counter that starts at 0.
std::string next_offline_message_id();

}  // namespace velmora
