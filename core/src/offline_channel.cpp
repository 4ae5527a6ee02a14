/*
 * Implements the per-contact offline channel on top of the hash chains. Chain and envelope keys
 * come from the pairwise root and a sender's identity key, both for a fresh channel and after
 * either side rotates its identity. offline_encrypt wraps one chain message in a length-prefixed,
 * zero-padded frame sealed under the envelope key, and offline_decrypt unwraps it. Encryption
 * works on a copy of the sending chain, optionally reseeded by a prekey encapsulation, and writes
 * it back only once the envelope exists. Decryption hands plain bodies to chain_decrypt; for
 * prekey bodies it steps and mixes a copy of the receiving chain, committing the copy and removing
 * the prekey only on success. The remaining functions serialise and parse the state, derive relay
 * locations and keys, and build or split the message plaintext.
 */
#include "offline_channel.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "derive.hpp"
#include "pqkem.hpp"
#include "utf8.hpp"

namespace velmora {

namespace {

Secret<32> chain_init_key(Key32 root, Key32 sender_identity_key) {
    return hmac_multi(root, {as_bytes(kChainInitLabel), sender_identity_key});
}

// The nonce depends on the envelope key and the sequence bytes. Since seq is the chain number,
// each message of one direction gets its own nonce.
std::array<uint8_t, kAeadNonceSize> envelope_nonce(Key32 key, ByteView seq_bytes) {
    return derive_nonce(key, as_bytes(kEnvelopeNonceLabel), seq_bytes);
}

// Requires at least 32 bytes in v; the callers pass the results of take(32).
Secret<32> key_from(ByteView v) { return Secret<32>(std::span<const uint8_t, 32>(v.data(), 32)); }

// A prekey message under a prekey the store no longer holds. Every message
// after a prekey message depends on its mix, so a receiving chain that passed
// its number without a skipped key for it opened that number with the
// prekey, which went then: this is a copy of a message already read (a
// deposit whose acknowledgement was lost and that was made again), dropped
// like any duplicate. Otherwise the prekey is one this side does not have.
OfflineError unknown_prekey_verdict(const ReceiveChain& chain, ByteView chain_message) {
    // Without a readable header and the right version there is no number to check, so the prekey
    // counts as unknown.
    if (chain_message.size() < kChainHeaderSize || chain_message[0] != kChainMessageVersion)
        return OfflineError::UnknownPrekey;
    const uint64_t m = load_be64(chain_message.data() + 1);
    // A passed number with no skipped key means that number was already opened.
    if (m < chain.next && !chain.skipped.contains(m)) return OfflineError::OldOrDuplicate;
    return OfflineError::UnknownPrekey;
}

}  // namespace

Secret<32> offline_envelope_key(Key32 pairwise_root, Key32 sender_identity_key) {
    return hmac_multi(pairwise_root, {as_bytes(kEnvelopeKeyLabel), sender_identity_key});
}

OfflineChannelState fresh_offline_channel(Key32 pairwise_root, Key32 own_identity_key, Key32 peer_identity_key) {
    OfflineChannelState state;
    // The send chain derives from the own identity key and the receive chain from the peer's, so
    // one side's sending chain equals the other side's receiving chain.
    state.send_chain.chain_key = chain_init_key(pairwise_root, own_identity_key);
    state.receive_chain.chain_key = chain_init_key(pairwise_root, peer_identity_key);
    state.send_envelope_key = offline_envelope_key(pairwise_root, own_identity_key);
    state.receive_envelope_key = offline_envelope_key(pairwise_root, peer_identity_key);
    return state;
}

OfflineChannelState offline_channel_after_own_rotation(const OfflineChannelState& state, Key32 pairwise_root,
                                                       Key32 new_own_identity_key) {
    // The outbox is left empty and the new sending chain restarts at next = 0.
    OfflineChannelState out;
    out.send_chain.chain_key = chain_init_key(pairwise_root, new_own_identity_key);
    out.send_envelope_key = offline_envelope_key(pairwise_root, new_own_identity_key);
    out.receive_chain = state.receive_chain;
    out.receive_envelope_key = state.receive_envelope_key;
    out.prekeys = state.prekeys;
    return out;
}

OfflineChannelState offline_channel_after_peer_rotation(const OfflineChannelState& state, Key32 pairwise_root,
                                                        Key32 new_peer_identity_key) {
    // The receiving chain restarts at next = 0 with no skipped keys; the whole sending side is
    // kept.
    OfflineChannelState out;
    out.outbox = state.outbox;
    out.send_envelope_key = state.send_envelope_key;
    out.send_chain = state.send_chain;
    out.receive_chain.chain_key = chain_init_key(pairwise_root, new_peer_identity_key);
    out.receive_envelope_key = offline_envelope_key(pairwise_root, new_peer_identity_key);
    out.prekeys = state.prekeys;
    return out;
}

std::optional<Bytes> offline_encrypt(OfflineChannelState& state, ByteView plaintext,
                                     const std::optional<PrekeyBundle>& bundle) {
    // Refuse before anything moves: an envelope beyond one relay deposit
    // would sit in the outbox for ever and, past 65536 bytes, make the
    // channel file unreadable.
    const uint64_t limit = bundle ? kMaxPrekeyMessagePlaintext : kMaxPlainMessagePlaintext;
    // The size check comes before any copy or encapsulation, so a refusal changes nothing.
    if (static_cast<uint64_t>(plaintext.size()) > limit) return std::nullopt;

    // Work on a copy of the sending chain; it replaces the state's only at the end.
    SendChain chain = state.send_chain;
    std::optional<PrekeyEncapsulation> encapsulation;
    if (bundle) {
        encapsulation = encapsulate_to_prekey(*bundle);
        // When encapsulation fails, only the local copy `chain` was ever touched.
        if (!encapsulation) return std::nullopt;
        Secret<kPrekeySharedSecretsSize> shared;
        // Secrets are laid out as X25519 then ML-KEM, the same order offline_decrypt uses.
        std::copy_n(encapsulation->x25519_shared.data(), 32, shared.data());
        std::copy_n(encapsulation->mlkem_shared.data(), 32, shared.data() + 32);
        pcs_mixin(chain.chain_key, encapsulation->id, shared);
        // The encapsulation's own copies of the secrets are wiped once the mix has used them.
        wipe(encapsulation->x25519_shared.span());
        wipe(encapsulation->mlkem_shared.span());
    }

    // This is the number before chain_encrypt advances; it becomes the envelope's seq and the
    // caller's outbox seq.
    const uint64_t seq = chain.next;
    const Bytes chain_message = chain_encrypt(chain, plaintext);

    const size_t body_size = 1 + (encapsulation ? kPrekeyHeaderSize : 0) + chain_message.size();
    // The frame is rounded up to whole 256-byte blocks. Example: a 10-byte plaintext gives a
    // 35-byte chain message (9 + 10 + 16) and body_size = 36, so the frame is (4 + 36 + 255) / 256
    // * 256 = 256.
    const size_t frame_size = (kFrameLengthSize + body_size + kFramePadBlock - 1) / kFramePadBlock * kFramePadBlock;
    ByteWriter frame(frame_size);
    frame.u32(static_cast<uint32_t>(body_size));
    if (encapsulation) {
        frame.u8(kBodyPrekey).bytes(encapsulation->id).bytes(encapsulation->ephemeral_public).bytes(
            encapsulation->ciphertext);
    } else {
        frame.u8(kBodyPlain);
    }
    frame.bytes(chain_message);
    // Trailing bytes up to frame_size are zero padding.
    frame.buffer().resize(frame_size, 0);

    std::array<uint8_t, kEnvelopeSeqSize> seq_bytes;
    store_be64(seq_bytes.data(), seq);
    const auto nonce = envelope_nonce(state.send_envelope_key, seq_bytes);
    // The seq bytes are the associated data, so a relay that changes the seq makes the outer tag
    // fail.
    const Bytes sealed = aead_encrypt(state.send_envelope_key, nonce, seq_bytes, frame.buffer());

    ByteWriter envelope(kEnvelopeSeqSize + sealed.size());
    envelope.bytes(seq_bytes).bytes(sealed);

    // The state changes only here, after the envelope exists.
    state.send_chain = chain;
    return envelope.take();
}

OfflineResult offline_decrypt(OfflineChannelState& state, ByteView envelope) {
    // At least the seq must be present, and nothing larger than the file limit is opened.
    if (envelope.size() < kEnvelopeSeqSize || static_cast<uint64_t>(envelope.size()) > kMaxOfflineEnvelopeSize)
        return OfflineError::BadEnvelope;
    const ByteView seq_bytes = envelope.first(kEnvelopeSeqSize);
    const auto nonce = envelope_nonce(state.receive_envelope_key, seq_bytes);
    const auto frame = aead_decrypt(state.receive_envelope_key, nonce, seq_bytes, envelope.subspan(kEnvelopeSeqSize));
    if (!frame) return OfflineError::BadEnvelope;

    ByteReader r(*frame);
    const auto length = r.u32();
    // A zero length is refused so the type byte read below exists.
    if (!length || *length == 0) return OfflineError::BadEnvelope;
    // take fails when the declared length exceeds the decrypted frame.
    const auto body = r.take(*length);  // the rest is padding, not looked at
    if (!body) return OfflineError::BadEnvelope;

    const uint8_t type = (*body)[0];
    // chain_decrypt itself leaves the chain untouched on failure, so no copy is needed here.
    if (type == kBodyPlain) return chain_decrypt(state.receive_chain, body->subspan(1));
    // Requiring more than kPrekeyHeaderSize bytes guarantees that the header slice starting at 1
    // fits.
    if (type != kBodyPrekey || body->size() <= kPrekeyHeaderSize) return OfflineError::BadEnvelope;

    const auto header = prekey_header_from_bytes(body->subspan(1, kPrekeyHeaderSize));
    if (!header) return OfflineError::BadEnvelope;
    const ByteView chain_message = body->subspan(1 + kPrekeyHeaderSize);
    const auto prekey = state.prekeys.find(header->id);
    // A missing prekey is reported as OldOrDuplicate or UnknownPrekey, depending on the chain's
    // position.
    if (prekey == state.prekeys.end()) return unknown_prekey_verdict(state.receive_chain, chain_message);
    auto secrets = decapsulate_with_prekey(prekey->second, *header);
    if (!secrets) return OfflineError::BadEnvelope;
    Secret<kPrekeySharedSecretsSize> shared;
    std::copy_n(secrets->first.data(), 32, shared.data());
    std::copy_n(secrets->second.data(), 32, shared.data() + 32);
    secrets.reset();  // the pair wipes itself

    // The sender mixed the secrets into the key of this message's number; a
    // copy takes the mix so a message that fails leaves the chain alone.
    // When plain messages before it are missing, the copy is first stepped
    // to its number (their keys kept as skipped ones), as the sender's chain
    // stood: the message and every one after it then open, and the missing
    // ones still can when they come. With nothing missing this is exactly
    // the mix at `next`.
    ReceiveChain working = state.receive_chain;
    // Only a readable header with the right version triggers stepping. Otherwise the mixed copy
    // reaches chain_decrypt, which refuses it as Malformed.
    if (chain_message.size() > kChainHeaderSize - 1 && chain_message[0] == kChainMessageVersion) {
        const uint64_t m = load_be64(chain_message.data() + 1);
        // When m equals `next` no stepping is needed and the mix lands on `next` directly.
        if (m > working.next) {
            if (m - working.next > kMaxChainSkip) {
                // The copy's keys are wiped before returning; the state itself was never written.
                drop_chain(working);
                return OfflineError::TooFarAhead;
            }
            chain_skip_to(working, m);
        }
    }
    // The mix comes after the skip, so it lands on the key of number m, as the sender mixed before
    // that message's step.
    pcs_mixin(working.chain_key, header->id, shared);
    OfflineResult result = chain_decrypt(working, chain_message);
    if (!result) {
        drop_chain(working);
        return result;
    }
    // Commits the advanced key, the new `next` and any skipped keys together.
    state.receive_chain = std::move(working);
    // The prekey is removed only after a successful open, so a message that fails leaves it for a
    // later attempt.
    state.prekeys.erase(prekey);  // one time only: its secrets wipe themselves
    return result;
}

std::optional<SecretBytes> offline_channel_to_bytes(const OfflineChannelState& state) {
    // These are the same limits the parser enforces, so written bytes always load again.
    if (state.prekeys.size() > kMaxStoredPrekeys || state.outbox.size() > kMaxOutboxEntries) return std::nullopt;
    // The size is the 85-byte head, one record per prekey, 4 bytes for the outbox count, and 13
    // bytes plus the envelope per entry.
    uint64_t size = kOfflineChannelHeadSize + uint64_t{state.prekeys.size()} * kPrekeyRecordSize + 4;
    for (const OutboxEntry& entry : state.outbox) {
        if (static_cast<uint64_t>(entry.envelope.size()) > kMaxOfflineEnvelopeSize) return std::nullopt;
        size += kOutboxEntryHeadSize + entry.envelope.size();
    }

    // Reserved whole, so the buffer never moves and leaves no copy of a key behind.
    ByteWriter w(static_cast<size_t>(size));
    // Field order here must match offline_channel_from_bytes exactly.
    w.u8(kOfflineChannelVersion);
    w.bytes(state.send_chain.chain_key.span()).u64(state.send_chain.next);
    w.bytes(state.receive_chain.chain_key.span()).u64(state.receive_chain.next);
    w.u32(static_cast<uint32_t>(state.prekeys.size()));
    for (const PrekeyRecord& record : prekey_secrets_to_records(state.prekeys)) w.bytes(record.span());
    w.u32(static_cast<uint32_t>(state.outbox.size()));
    for (const OutboxEntry& entry : state.outbox) {
        w.u64(entry.seq).u8(entry.delivered ? 1 : 0).u32(static_cast<uint32_t>(entry.envelope.size())).bytes(
            entry.envelope);
    }
    return SecretBytes(w.take());
}

std::optional<OfflineChannelState> offline_channel_from_bytes(Key32 pairwise_root, Key32 own_identity_key,
                                                              Key32 peer_identity_key, uint64_t cutoff,
                                                              ByteView bytes) {
    ByteReader r(bytes);
    const auto version = r.u8();
    if (!version || *version != kOfflineChannelVersion) return std::nullopt;

    OfflineChannelState state;
    const auto send_key = r.take(32);
    const auto send_next = r.u64();
    const auto receive_key = r.take(32);
    const auto receive_next = r.u64();
    const auto prekey_count = r.u32();
    // Each read fails once the input runs out, so any truncated head yields no state.
    if (!send_key || !send_next || !receive_key || !receive_next || !prekey_count) return std::nullopt;
    state.send_chain.chain_key = key_from(*send_key);
    state.send_chain.next = *send_next;
    state.receive_chain.chain_key = key_from(*receive_key);
    state.receive_chain.next = *receive_next;

    // The count is bounded before the multiplication, so at most 512 records are taken.
    if (*prekey_count > kMaxStoredPrekeys) return std::nullopt;
    const auto records = r.take(uint64_t{*prekey_count} * kPrekeyRecordSize);
    if (!records) return std::nullopt;
    std::vector<ByteView> record_views;
    record_views.reserve(*prekey_count);
    for (size_t i = 0; i < *prekey_count; ++i)
        record_views.push_back(records->subspan(i * kPrekeyRecordSize, kPrekeyRecordSize));
    prekey_secrets_from_records(state.prekeys, record_views);
    // Prekeys expired at or before the cutoff leave the store at each load.
    prekeys_prune(state.prekeys, cutoff);

    const auto outbox_count = r.u32();
    if (!outbox_count || *outbox_count > kMaxOutboxEntries) return std::nullopt;
    state.outbox.reserve(*outbox_count);
    for (uint32_t i = 0; i < *outbox_count; ++i) {
        const auto seq = r.u64();
        const auto delivered = r.u8();
        const auto length = r.u32();
        // The length is bounded before take, to 65536 bytes, matching what the writer allows.
        if (!seq || !delivered || !length || *length > kMaxOfflineEnvelopeSize) return std::nullopt;
        const auto envelope = r.take(*length);
        if (!envelope) return std::nullopt;
        // The envelope is copied because the view points into `bytes`.
        state.outbox.push_back(OutboxEntry{Bytes(envelope->begin(), envelope->end()), *seq, *delivered != 0});
    }
    // Trailing bytes make the whole content invalid.
    if (!r.expect_end()) return std::nullopt;

    // The envelope keys are not in the file. Loading with another root or identity key yields keys
    // under which envelopes fail as BadEnvelope.
    state.send_envelope_key = offline_envelope_key(pairwise_root, own_identity_key);
    state.receive_envelope_key = offline_envelope_key(pairwise_root, peer_identity_key);
    return state;
}

void drop_offline_state(OfflineChannelState& state) {
    wipe(state.send_envelope_key.span());
    wipe(state.receive_envelope_key.span());
    wipe(state.send_chain.chain_key.span());
    state.send_chain.next = 0;
    drop_chain(state.receive_chain);
    state.prekeys.clear();  // each secret wipes itself
    state.outbox.clear();
}

// ---- relay locations and keys ----

QueueId prekey_location(Key32 pairwise_root, const PublicKey& owner_key, uint64_t hour) {
    return hmac_label_id(pairwise_root, as_bytes(kPrekeyLocationLabel), owner_key, hour_epoch_bytes(hour));
}

Secret<32> prekey_seal_key(Key32 pairwise_root, const PublicKey& owner_key) {
    return hmac_multi(pairwise_root, {as_bytes(kPrekeySealLabel), owner_key});
}

QueueId offline_mailbox_location(Key32 pairwise_root, const PublicKey& sender_key, uint64_t hour) {
    return hmac_label_id(pairwise_root, as_bytes(kOfflineMailboxLabel), sender_key, hour_epoch_bytes(hour));
}

// ---- message plaintext ----

Bytes offline_message_plaintext(std::string_view id, uint8_t kind, ByteView body) {
    // The buffer is sized exactly: id, separator, kind byte, body.
    ByteWriter w(id.size() + 2 + body.size());
    w.bytes(id).u8(kOfflineIdEnd).u8(kind).bytes(body);
    return w.take();
}

OfflineMessageParts split_offline_message(ByteView plaintext) {
    OfflineMessageParts parts;
    const auto end = std::find(plaintext.begin(), plaintext.end(), kOfflineIdEnd);
    // With no separator, or the separator as the last byte (no kind byte), the result keeps the
    // empty id and the text kind.
    if (end == plaintext.end() || end + 1 == plaintext.end()) {
        parts.body = plaintext;
        return parts;
    }
    const size_t at = static_cast<size_t>(end - plaintext.begin());
    // The id cannot contain 0x01, because the split is at the first one. Example: "ab" 01 't' "hi"
    // gives id "ab", kind 't' and body "hi".
    parts.id = to_valid_utf8(plaintext.first(at));
    parts.kind = plaintext[at + 1];
    // The body is a view, so the plaintext must outlive the parts.
    parts.body = plaintext.subspan(at + 2);
    return parts;
}

}  // namespace velmora
