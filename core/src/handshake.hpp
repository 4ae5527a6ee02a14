// The authenticated live handshake: hello (the initiator's one-time hybrid
// public key), reply (encapsulation plus the responder's identity and
// signature), confirm (the initiator's identity and signature). Both
// signatures cover the same transcript; a role byte keeps a reply signature
// from passing as a confirm and the other way round. Identities are not
// compared with any pinned key here: the caller pins afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bytes.hpp"
#include "identity.hpp"
#include "mlkem768.hpp"
#include "pqkem.hpp"

namespace velmora {

inline constexpr std::string_view kHandshakeAuthLabel = "velmora/handshake-auth/v1";
inline constexpr uint8_t kHandshakeRoleResponder = 0x00;
inline constexpr uint8_t kHandshakeRoleInitiator = 0x01;

inline constexpr size_t kHandshakeHelloSize = kHybridPublicKeySize;  // 1216
// Ephemeral X25519 public key, ML-KEM ciphertext, identity, signature.
inline constexpr size_t kHandshakeReplySize =
    kX25519Size + mlkem768::kCiphertextSize + kPublicKeySize + kSignatureSize;  // 1216
// Identity, signature.
inline constexpr size_t kHandshakeConfirmSize = kPublicKeySize + kSignatureSize;  // 96
// Label, role byte, transcript.
inline constexpr size_t kHandshakeSignedSize = kHandshakeAuthLabel.size() + 1 + kTranscriptSize;  // 2362

struct HandshakeReply {
    X25519Public ephemeral_public{};
    mlkem768::Ciphertext ciphertext{};
    PublicKey identity{};
    Signature signature{};  // role 0x00
};

struct HandshakeConfirm {
    PublicKey identity{};
    Signature signature{};  // role 0x01
};

struct ResponderHandshake {
    HandshakeReply reply;
    Secret<kHybridSharedSecretSize> shared_secret;
    Bytes transcript;  // kept to check the confirm
};

struct InitiatorHandshake {
    Secret<kHybridSharedSecretSize> shared_secret;
    PublicKey peer_identity{};  // as carried in the reply
    Signature confirm_signature{};
    PublicKey own_identity{};
    // The hello's X25519 key pair: the initiator's ratchet starts from it.
    Secret<kX25519Size> own_x25519_secret;
    X25519Public own_x25519_public{};
};

// "velmora/handshake-auth/v1" || role || transcript.
Bytes handshake_signed_message(uint8_t role, ByteView transcript);

// Never fails.
ResponderHandshake handshake_respond(const HybridPublicKey& hello, const Identity& identity);

Bytes handshake_reply_to_bytes(const HandshakeReply& reply);
// Absent unless exactly 1216 bytes.
[[nodiscard]] std::optional<HandshakeReply> handshake_reply_from_bytes(ByteView bytes);

// Consumes the pair (its secrets are wiped whatever the outcome). Absent when
// the reply's signature does not verify under the identity key it carries, or
// that key has small order; nothing is decapsulated then.
[[nodiscard]] std::optional<InitiatorHandshake> handshake_finish(HybridKeyPair pair, const HandshakeReply& reply,
                                                   const Identity& identity);

Bytes handshake_confirm_to_bytes(const HandshakeConfirm& confirm);
// Absent unless exactly 96 bytes.
[[nodiscard]] std::optional<HandshakeConfirm> handshake_confirm_from_bytes(ByteView bytes);

// The responder's check: the confirm's signature under the confirm's own
// identity key over the role-0x01 message of this exchange's transcript.
// False for an identity key of small order.
[[nodiscard]] bool handshake_verify_confirm(const HandshakeConfirm& confirm, ByteView transcript);

}  // namespace velmora
