// The double ratchet of a live chat: an X25519 ratchet that renews the root
// key whenever the direction of talk changes, and two symmetric chains that
// give every message its own key. A state lives as long as one connection and
// is never stored; the caller owns it and serialises access to it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "bytes.hpp"
#include "crypto.hpp"

namespace velmora {

inline constexpr size_t kRatchetKeySize = 32;
// Ratchet public key, PN and N (both u32 big-endian): the bytes bound into
// every message's associated data, and the front of its wire form.
inline constexpr size_t kRatchetHeaderSize = 40;
// How far a message number (or, at a DH step, the previous-chain length) may
// run ahead of the receiving count: N = Nr + 256 is accepted, Nr + 257 is not.
inline constexpr uint32_t kMaxSkip = 256;
// Skipped keys kept in all. Every accepted message may add up to 2 * kMaxSkip,
// so without a cap an authenticated peer could grow the map without limit;
// beyond the cap the oldest keys are dropped first.
inline constexpr size_t kMaxSkippedKeys = 2000;

inline constexpr std::string_view kRatchetRootLabel = "velmora/v1/ratchet-rk";
inline constexpr std::string_view kRatchetMessageLabel = "velmora/v1/msg";

using RatchetPublicKey = std::array<uint8_t, kRatchetKeySize>;

struct RatchetHeader {
    RatchetPublicKey ratchet_public{};  // sender's current ratchet key
    uint32_t pn = 0;                    // length of the sender's previous chain
    uint32_t n = 0;                     // message number on the current chain

    bool operator==(const RatchetHeader&) const = default;
};

struct RatchetMessage {
    RatchetHeader header;
    Bytes ciphertext;  // ChaCha20-Poly1305 output: plaintext length + 16

    bool operator==(const RatchetMessage&) const = default;
};

std::array<uint8_t, kRatchetHeaderSize> ratchet_header_bytes(const RatchetHeader& header);
// Absent unless `bytes` is exactly kRatchetHeaderSize long.
[[nodiscard]] std::optional<RatchetHeader> parse_ratchet_header(ByteView bytes);

// Where a skipped message key belongs: the peer's ratchet key and the message
// number on that key's chain.
struct SkippedKeyId {
    RatchetPublicKey ratchet_public{};
    uint32_t n = 0;

    auto operator<=>(const SkippedKeyId&) const = default;
};

// Message keys stored for messages that have not arrived yet, bounded at
// kMaxSkippedKeys: inserting beyond the bound drops the oldest insertion.
class SkippedKeys {
public:
    const Secret<32>* find(const SkippedKeyId& id) const;
    // Stores `key` under `id` as the newest entry, replacing an older entry
    // with the same id, then drops the oldest entries beyond the bound.
    void insert(const SkippedKeyId& id, const Secret<32>& key);
    void erase(const SkippedKeyId& id);
    size_t size() const noexcept { return keys_.size(); }
    bool contains(const SkippedKeyId& id) const { return keys_.count(id) != 0; }

    // Compares every key and the insertion order; used to prove a refused
    // message left a state untouched.
    bool operator==(const SkippedKeys&) const = default;

private:
    struct Entry {
        Secret<32> key;
        uint64_t age = 0;  // insertion sequence number, smaller is older
        bool operator==(const Entry&) const = default;
    };
    std::map<SkippedKeyId, Entry> keys_;
    std::map<uint64_t, SkippedKeyId> by_age_;
    uint64_t next_age_ = 0;
};

struct RatchetState {
    Secret<32> own_secret;  // X25519 secret as drawn (clamped only when used)
    RatchetPublicKey own_public{};
    Secret<32> root_key;
    SkippedKeys skipped;
    uint32_t ns = 0;  // messages sent on the current sending chain
    uint32_t nr = 0;  // message keys consumed or skipped on the receiving chain
    uint32_t pn = 0;  // length of the previous sending chain
    std::optional<RatchetPublicKey> peer_public;
    std::optional<Secret<32>> sending_chain_key;
    std::optional<Secret<32>> receiving_chain_key;

    // Field-by-field comparison, secrets included; meant for tests that check
    // a refused message changed nothing. Not constant time.
    bool operator==(const RatchetState&) const = default;
};

// State of the side that can send at once (the handshake's responder).
RatchetState ratchet_init_sender(Key32 shared_secret, Key32 peer_ratchet_public);
// State of the side that must receive first (the handshake's initiator),
// from its handshake X25519 key pair (the public key as already computed).
RatchetState ratchet_init_receiver(Key32 shared_secret, Key32 own_secret, Key32 own_public);

// Ends the process when the state has no sending chain yet: callers check
// `state.sending_chain_key` first (once present it never goes away).
RatchetMessage ratchet_encrypt(RatchetState& state, ByteView plaintext, ByteView associated_data);
// Absent when the message does not authenticate or lies outside the skip
// window; the state is then exactly as it was before the call.
[[nodiscard]] std::optional<Bytes> ratchet_decrypt(RatchetState& state, const RatchetMessage& message,
                                     ByteView associated_data);

struct ChainStep {
    Secret<32> next_chain_key;
    Secret<32> message_key;
};
// next chain key = HMAC(chain key, 0x02), message key = HMAC(chain key, 0x01).
ChainStep kdf_ck(Key32 chain_key);

struct RootStep {
    Secret<32> root_key;
    Secret<32> chain_key;
};
// HKDF(salt = root key, ikm = DH output, "velmora/v1/ratchet-rk") to 64 bytes.
RootStep kdf_rk(Key32 root_key, Key32 dh_output);

struct MessageKeyMaterial {
    Secret<32> key;
    Secret<12> nonce;
};
// HKDF(zero salt, message key, "velmora/v1/msg") to 44 bytes: AEAD key, nonce.
MessageKeyMaterial expand_message_key(Key32 message_key);

// Stores the receiving chain's keys up to (not including) `until`. False,
// with the state untouched, when `until` is more than kMaxSkip ahead of Nr or
// there is a receiving chain without a peer key.
[[nodiscard]] bool skip_message_keys(RatchetState& state, uint32_t until);

// Decrypts with a known message key, no state involved.
[[nodiscard]] std::optional<Bytes> ratchet_decrypt_with_mk(Key32 message_key, const RatchetMessage& message,
                                             ByteView associated_data);

}  // namespace velmora
