// The offline channel: what one profile keeps about store-and-forward
// messaging with one contact. Both symmetric chains, the keys that seal
// envelopes in each direction, the profile's unused one-time prekey secrets
// for that contact, and the outbox of envelopes the relay has not accepted
// yet. Also the envelope that wraps one chain message for the relay (length
// prefix, padding to 256-byte blocks, outer authenticated encryption) and the
// byte layout of the channel file's content.
//
// Ownership: the caller owns an OfflineChannelState, holds the contact's lock
// for as long as it is loaded, and saves it after every change; nothing here
// touches files. Every function that refuses an input leaves the state
// exactly as it was. Save after offline_encrypt and before the envelope
// leaves the process: a state lost after sending would hand the same chain
// key and envelope nonce to the next message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "crypto.hpp"
#include "offline_chain.hpp"
#include "prekey.hpp"
#include "relay_store.hpp"

namespace velmora {

inline constexpr uint8_t kOfflineChannelVersion = 1;
inline constexpr std::string_view kEnvelopeKeyLabel = "velmora/v1/mbx/env";
inline constexpr std::string_view kEnvelopeNonceLabel = "velmora/v1/env-nonce";
// Initial chain keys of a fresh channel: HMAC(root, label || sender's identity key).
inline constexpr std::string_view kChainInitLabel = "velmora/v1/async/chain-init";

// Envelope: seq (u64), then the sealed padded frame. Frame: body length
// (u32), body, zero padding up to a multiple of kFramePadBlock.
inline constexpr size_t kEnvelopeSeqSize = 8;
inline constexpr size_t kFrameLengthSize = 4;
inline constexpr size_t kFramePadBlock = 256;
inline constexpr uint8_t kBodyPlain = 0;   // type byte, then a chain message
inline constexpr uint8_t kBodyPrekey = 1;  // type byte, prekey header, then a chain message

// Largest envelope a receiver opens and the channel file keeps.
inline constexpr uint64_t kMaxOfflineEnvelopeSize = 65536;
// Limits of the channel file.
inline constexpr uint32_t kMaxStoredPrekeys = 512;
inline constexpr uint32_t kMaxOutboxEntries = 256;
// Version, two chain keys with their counters, prekey count.
inline constexpr size_t kOfflineChannelHeadSize = 1 + 32 + 8 + 32 + 8 + 4;  // 85
// seq u64, delivered u8, envelope length u32.
inline constexpr size_t kOutboxEntryHeadSize = 8 + 1 + 4;

// Largest envelope the sender makes: it must travel as one relay deposit,
// whose frame body (at most kRelayFrameBodyLimit bytes, the bound of every
// frame the relay reads) holds the request header and the blob. A larger
// envelope could never be delivered, and one the file could not hold would
// make the channel unreadable.
inline constexpr uint64_t kMaxDepositedEnvelopeSize = kRelayFrameBodyLimit - kRelayRequestHeaderSize;  // 65448
inline constexpr uint64_t kMaxPaddedFrameSize =
    (kMaxDepositedEnvelopeSize - kEnvelopeSeqSize - kAeadTagSize) / kFramePadBlock * kFramePadBlock;  // 65280
inline constexpr uint64_t kMaxOfflineBodySize = kMaxPaddedFrameSize - kFrameLengthSize;               // 65276
// The longest plaintext offline_encrypt takes without and with a prekey.
inline constexpr uint64_t kMaxPlainMessagePlaintext = kMaxOfflineBodySize - 1 - kChainMessageOverhead;  // 65250
inline constexpr uint64_t kMaxPrekeyMessagePlaintext =
    kMaxOfflineBodySize - 1 - kPrekeyHeaderSize - kChainMessageOverhead;  // 64114

static_assert(kMaxPaddedFrameSize == 65280);
static_assert(kMaxPlainMessagePlaintext == 65250 && kMaxPrekeyMessagePlaintext == 64114);
static_assert(kMaxDepositedEnvelopeSize <= kMaxOfflineEnvelopeSize);

struct OutboxEntry {
    Bytes envelope;          // one envelope as offline_encrypt made it
    uint64_t seq = 0;        // its sequence number: the chain message's number
    bool delivered = false;  // set once the relay accepted it

    bool operator==(const OutboxEntry&) const = default;
};

struct OfflineChannelState {
    // Envelopes not yet accepted by the relay, in the order made. The caller
    // appends after offline_encrypt and removes entries once delivered.
    std::vector<OutboxEntry> outbox;
    Secret<32> send_envelope_key;  // derived at load, never stored
    SendChain send_chain;
    ReceiveChain receive_chain;
    Secret<32> receive_envelope_key;  // derived at load, never stored
    // This profile's one-time prekey secrets published to this contact.
    PrekeyStore prekeys;

    bool operator==(const OfflineChannelState&) const = default;
};

// HMAC(root, "velmora/v1/mbx/env" || sender's identity key): the key the
// sender seals under and the receiver opens with.
Secret<32> offline_envelope_key(Key32 pairwise_root, Key32 sender_identity_key);

// A channel that has carried nothing yet: each sending chain starts at
// HMAC(root, "velmora/v1/async/chain-init" || sender's identity key), so
// this side's sending chain is the contact's receiving chain; no prekeys, no
// outbox.
OfflineChannelState fresh_offline_channel(Key32 pairwise_root, Key32 own_identity_key, Key32 peer_identity_key);

// ---- carrying a channel over an identity rotation ----
//
// Chains and envelope keys start from the identity keys, so a channel cannot
// simply be started afresh when one side's key changes: the side that kept
// its key would derive again the chain keys and envelope nonces it already
// used. Each side instead keeps the direction whose sender kept its key and
// restarts the other as a fresh channel does for the new key; both sides then
// agree again, and every restarted chain is one no message has used.

// The channel as the side that rotated keeps it: the receiving chain and its
// envelope key stay (the contact's key did not change); the sending chain
// and its envelope key start as a fresh channel's do for the new own key.
// The prekey secrets stay: a message may be sealed to one handed out under
// the old key (the caller drops those it took back from the relay). The
// outbox (sealed for the old key) is left behind: the caller delivers it
// first.
OfflineChannelState offline_channel_after_own_rotation(const OfflineChannelState& state, Key32 pairwise_root,
                                                       Key32 new_own_identity_key);

// The channel as the side that re-pins a rotated contact keeps it: the
// sending chain, its envelope key, the outbox and this side's prekeys stay;
// the receiving chain and its envelope key start as a fresh channel's do for
// the contact's new key.
OfflineChannelState offline_channel_after_peer_rotation(const OfflineChannelState& state, Key32 pairwise_root,
                                                        Key32 new_peer_identity_key);

// Encrypts one message on the sending chain and returns its envelope. The
// envelope's sequence number is send_chain.next as it was before the call;
// the caller appends {envelope, that number, not delivered} to the outbox.
// With a bundle (which the caller has checked with prekey_bundle_usable)
// the prekey secrets are mixed into the chain and the header travels in
// front of the chain message. Every later message of this direction depends
// on that mix, so the receiver opens them only once it has opened this one.
// Absent, with the state untouched, when the bundle's ML-KEM key is not 1184
// bytes or the plaintext is longer than kMaxPlainMessagePlaintext (without a
// bundle) or kMaxPrekeyMessagePlaintext (with one): its envelope would not
// fit one relay deposit.
[[nodiscard]] std::optional<Bytes> offline_encrypt(OfflineChannelState& state, ByteView plaintext,
                                                   const std::optional<PrekeyBundle>& bundle);

// Opens one envelope from the contact. On success the receiving chain has
// advanced and a prekey the message used is gone from the store; on any
// error code the state is exactly as it was. Codes: see OfflineError. A
// prekey message numbered above `next` (plain messages before it lost or
// late) opens too: the chain is stepped to its number first, keeping the
// keys of the numbers passed, within the bound of kMaxChainSkip. A prekey
// message whose prekey is gone and whose number the chain passed (no skipped
// key for it) is a copy of one opened before: OldOrDuplicate, not
// UnknownPrekey.
[[nodiscard]] OfflineResult offline_decrypt(OfflineChannelState& state, ByteView envelope);

// The channel file's content: version 1, sending chain (key, next),
// receiving chain (key, next), u32 prekey count and the prekey records in
// ascending id order, u32 outbox count and each entry as seq u64, delivered
// u8, u32 length and the envelope. Skipped keys and envelope keys are not
// stored. Absent when the state breaks a limit the parser enforces (more
// than 512 prekeys or 256 outbox entries, an envelope above 65536 bytes):
// such bytes would never load again.
[[nodiscard]] std::optional<SecretBytes> offline_channel_to_bytes(const OfflineChannelState& state);

// Parses the content written above and derives both envelope keys from the
// root and the two identity keys. Prekeys whose expiry is at or before the
// cutoff (the current Unix time) are dropped. Absent for anything but a
// well-formed content; what was read so far is wiped.
[[nodiscard]] std::optional<OfflineChannelState> offline_channel_from_bytes(Key32 pairwise_root,
                                                                            Key32 own_identity_key,
                                                                            Key32 peer_identity_key,
                                                                            uint64_t cutoff, ByteView bytes);

// Wipes every key and prekey secret and empties the state.
void drop_offline_state(OfflineChannelState& state);

// ---- relay locations and keys ----

inline constexpr std::string_view kPrekeyLocationLabel = "velmora/v1/prekey/loc";
inline constexpr std::string_view kPrekeySealLabel = "velmora/v1/prekey/seal";
inline constexpr std::string_view kOfflineMailboxLabel = "velmora/v1/mbx/loc";

// Where person X deposits its prekey bundles for hour h.
QueueId prekey_location(Key32 pairwise_root, const PublicKey& owner_key, uint64_t hour);
// The key that seals and opens X's bundles.
Secret<32> prekey_seal_key(Key32 pairwise_root, const PublicKey& owner_key);
// Where sender X deposits its envelopes for hour h.
QueueId offline_mailbox_location(Key32 pairwise_root, const PublicKey& sender_key, uint64_t hour);

// ---- message plaintext ----

// Offline message plaintext: id text, this byte, kind byte, body.
inline constexpr uint8_t kOfflineIdEnd = 0x01;
inline constexpr uint8_t kOfflineKindText = 't';
inline constexpr uint8_t kOfflineKindMedia = 'm';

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
