// The symmetric hash chains of offline messages, one per direction. Every
// message takes a fresh key from its chain and moves the chain on, so a chain
// key found later does not open earlier messages. A receiving chain accepts
// messages out of order within a bounded window by keeping the keys of the
// messages it skipped. The mix-in of one-time prekey secrets replaces a chain
// key by one that also depends on a fresh key exchange, so a chain key stolen
// earlier no longer predicts the chain.
//
// The caller owns the chains and serialises access to them. A chain changes
// only through the functions here, and a refused message changes nothing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "bytes.hpp"
#include "crypto.hpp"
#include "derive.hpp"
#include "prekey.hpp"
#include "ratchet.hpp"

namespace velmora {

inline constexpr uint8_t kChainMessageVersion = 1;
// Version byte and u64 message number: also the associated data.
inline constexpr size_t kChainHeaderSize = 9;
inline constexpr size_t kChainMessageOverhead = kChainHeaderSize + kAeadTagSize;  // 25
// Keys one message may make the receiver skip: n = next + 2000 is accepted,
// next + 2001 is not.
inline constexpr uint64_t kMaxChainSkip = 2000;
// X25519 shared secret, then ML-KEM shared secret.
inline constexpr size_t kPrekeySharedSecretsSize = 64;

inline constexpr std::string_view kChainMessageKeyLabel = "velmora/v1/async/msg";
inline constexpr std::string_view kChainNextKeyLabel = "velmora/v1/async/chain";
inline constexpr std::string_view kChainEncKeyLabel = "velmora/v1/async/enc";
inline constexpr std::string_view kChainNonceLabel = "velmora/v1/async/nonce";
inline constexpr std::string_view kPcsMixinLabel = "velmora/v1/async/pcs-mixin";

struct SendChain {
    Secret<32> chain_key;
    uint64_t next = 0;  // number of the next message to send

    bool operator==(const SendChain&) const = default;
};

struct ReceiveChain {
    Secret<32> chain_key;  // belongs to message number `next`
    uint64_t next = 0;     // number of the next message expected
    // Message keys of messages below `next` that have not arrived yet.
    std::map<uint64_t, Secret<32>> skipped;

    // Compares secrets too; meant for tests proving a refusal changed nothing.
    bool operator==(const ReceiveChain&) const = default;
};

// Why an offline message was refused. 0 to 3 come from the chain, 4 and 5
// from the channel envelope around it.
enum class OfflineError : uint8_t {
    Malformed = 0,       // chain message of 8 bytes or fewer, or version not 1
    OldOrDuplicate = 1,  // number below `next` and no skipped key for it (a prekey message's too,
                         // once its prekey is gone: a copy of one already opened)
    TooFarAhead = 2,     // number more than kMaxChainSkip above `next`
    AuthFailed = 3,      // the chain message's tag did not verify
    BadEnvelope = 4,     // envelope size, outer tag, frame length, type, short prekey message, decapsulation
    UnknownPrekey = 5,   // the prekey header names an id not in the store, for a number not passed
};

// A plaintext, or the reason there is none.
class [[nodiscard]] OfflineResult {
public:
    OfflineResult(Bytes plaintext) : plaintext_(std::move(plaintext)) {}
    OfflineResult(OfflineError error) : error_(error) {}

    bool ok() const noexcept { return plaintext_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    // Only when ok().
    const Bytes& plaintext() const { return *plaintext_; }
    Bytes& plaintext() { return *plaintext_; }
    // Only when !ok().
    OfflineError error() const noexcept { return error_; }

private:
    std::optional<Bytes> plaintext_;
    OfflineError error_ = OfflineError::Malformed;
};

// One chain step: message key = HMAC(ck, "velmora/v1/async/msg"), next chain
// key = HMAC(ck, "velmora/v1/async/chain").
ChainStep offline_chain_step(Key32 chain_key);

// key = HMAC(mk, "velmora/v1/async/enc"), nonce = first 12 bytes of
// HMAC(mk, "velmora/v1/async/nonce").
MessageKeyMaterial message_key_material(Key32 message_key);

// Encrypts on the sending chain and advances it: 0x01, the message number as
// u64, then the ciphertext (associated data = those first 9 bytes).
Bytes chain_encrypt(SendChain& chain, ByteView plaintext);

// On success the chain has advanced (or the skipped key used is gone); on
// any failure the chain is exactly as it was, skipped keys included.
[[nodiscard]] OfflineResult chain_decrypt(ReceiveChain& chain, ByteView message);

// Moves the chain on to message number m without a message: every number
// from `next` up to m − 1 leaves its key in `skipped`, and the chain key then
// belongs to m. Requires next <= m <= next + kMaxChainSkip.
void chain_skip_to(ReceiveChain& chain, uint64_t m);

// chain key <- HMAC(chain key, "velmora/v1/async/pcs-mixin" || id || secrets),
// the secrets being the X25519 then the ML-KEM shared secret of a prekey
// encapsulation. The sender applies it before the step of the message that
// carries the prekey header, the receiver to a copy of its chain before
// decrypting that message.
void pcs_mixin(Secret<32>& chain_key, const PrekeyId& prekey_id,
               std::span<const uint8_t, kPrekeySharedSecretsSize> shared_secrets);

// Wipes the chain key and every skipped key, and empties the chain.
void drop_chain(ReceiveChain& chain);

}  // namespace velmora
