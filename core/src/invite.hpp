// Single-use invites: two people become contacts without ever having been
// connected. The creator hands out an invite (a signed X25519 key and a signed
// ML-KEM-768 encapsulation key, plus a random token); whoever holds it answers
// with a friend request that encapsulates to both keys and signs the
// transcript; the creator completes the exchange and signs the same
// transcript with another role byte. Both sides end with each other's identity
// key and the same pairwise root. The token, not covered by any signature,
// only places and seals the relay messages of the invite; only holders of the
// invite can derive them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "bytes.hpp"
#include "crypto.hpp"
#include "identity.hpp"
#include "mlkem768.hpp"
#include "pqkem.hpp"

namespace velmora {

inline constexpr size_t kInviteTokenSize = 32;
inline constexpr size_t kInviteLocationSize = 32;  // a relay queue id
// Identity, X25519 public key, encapsulation key, signature, token.
inline constexpr size_t kInviteSize =
    kPublicKeySize + kX25519Size + mlkem768::kEncapsKeySize + kSignatureSize + kInviteTokenSize;  // 1344
// X25519 secret, decapsulation key, encapsulation key, token.
inline constexpr size_t kInviteSecretSize =
    kX25519Size + mlkem768::kDecapsKeySize + mlkem768::kEncapsKeySize + kInviteTokenSize;  // 3648
// Requester identity, ephemeral X25519 public key, ciphertext, signature.
inline constexpr size_t kInviteRequestSize =
    kPublicKeySize + kX25519Size + mlkem768::kCiphertextSize + kSignatureSize;  // 1216
// Creator identity, requester identity, creator X25519 key, ephemeral X25519
// key, creator encapsulation key, ciphertext.
inline constexpr size_t kInviteTranscriptSize = 2 * kPublicKeySize + 2 * kX25519Size +
                                                mlkem768::kEncapsKeySize + mlkem768::kCiphertextSize;  // 2400

inline constexpr std::string_view kInvitePrekeyLabel = "velmora/v1/invite-prekey";
inline constexpr std::string_view kInviteTranscriptLabel = "velmora/v1/invite-transcript";
// Label, identity, X25519 key, encapsulation key.
inline constexpr size_t kInvitePrekeyStatementSize =
    kInvitePrekeyLabel.size() + kPublicKeySize + kX25519Size + mlkem768::kEncapsKeySize;  // 1272
// Label, role byte, transcript.
inline constexpr size_t kInviteTranscriptStatementSize =
    kInviteTranscriptLabel.size() + 1 + kInviteTranscriptSize;  // 2429
// The role byte keeps the two signatures over one transcript apart: a
// request signature never passes as an acceptance and the other way round.
inline constexpr uint8_t kInviteRoleRequester = 0x01;
inline constexpr uint8_t kInviteRoleCreator = 0x02;

// Labels of the token derivations (HMAC-SHA256 keyed by the token).
inline constexpr std::string_view kInviteSealLabel = "velmora/v1/invite-seal";
inline constexpr std::string_view kInviteRequestLocationLabel = "velmora/v1/invite-req-loc";
inline constexpr std::string_view kInviteAcceptanceLocationLabel = "velmora/v1/invite-acc-loc";

// Associated data of every blob exchanged through the relay for an invite.
inline constexpr std::string_view kInviteBlobAd = "velmora/invite-blob";
inline constexpr size_t kInviteBlobNonceSize = kAeadNonceSize;  // a relay blob's
inline constexpr size_t kInviteBlobOverhead = kInviteBlobNonceSize + kAeadTagSize;

using InviteToken = std::array<uint8_t, kInviteTokenSize>;

// The shareable invite (1344 bytes on the wire, shown as 2688 hex digits).
struct Invite {
    PublicKey identity{};
    X25519Public x25519_public{};
    mlkem768::EncapsKey mlkem_public{};
    Signature signature{};  // over the prekey statement; the token is not covered
    InviteToken token{};
};

// The creator's pending secret for one invite (3648 bytes on the wire). It
// does not hold the creator's identity: completing the invite uses whatever
// identity the profile has then. Every field wipes itself.
struct InviteSecret {
    Secret<kX25519Size> x25519_secret;  // as drawn; clamped at every use
    Secret<mlkem768::kDecapsKeySize> mlkem_secret;
    mlkem768::EncapsKey mlkem_public{};  // the one the invite carries
    Secret<kInviteTokenSize> token;      // the one the invite carries
};

// The friend request that answers an invite (1216 bytes on the wire).
struct InviteRequest {
    PublicKey identity{};
    X25519Public ephemeral_public{};
    mlkem768::Ciphertext ciphertext{};
    Signature signature{};  // role 0x01 over the transcript
};

// What the requester gets from invite_respond.
struct InviteResponse {
    InviteRequest request;
    Bytes transcript;  // 2400 bytes
    Secret<32> pairwise_root;
    Secret<kHybridSharedSecretSize> shared_secret;  // K
    PublicKey creator_identity{};                   // taken from the invite
};

// What the creator gets from invite_accept. The signature (role 0x02 over the
// transcript) is the acceptance sent back to the requester.
struct InviteAcceptance {
    Signature signature{};
    Secret<32> pairwise_root;
    Secret<kHybridSharedSecretSize> shared_secret;  // K
    PublicKey requester_identity{};                 // taken from the request
};

// Makes an invite for `identity`. Draws the X25519 secret (32 bytes), the
// ML-KEM key-generation seed (64), then the token (32). Never fails.
std::pair<Invite, InviteSecret> invite_create(const Identity& identity);

// The fixed layouts above, fields in order, nothing between them.
Bytes invite_to_bytes(const Invite& invite);
// Absent unless exactly 1344 bytes.
[[nodiscard]] std::optional<Invite> invite_from_bytes(ByteView bytes);

// Holds the secret keys, hence SecretBytes.
SecretBytes invite_secret_to_bytes(const InviteSecret& secret);
// Absent unless exactly 3648 bytes.
[[nodiscard]] std::optional<InviteSecret> invite_secret_from_bytes(ByteView bytes);

Bytes invite_request_to_bytes(const InviteRequest& request);
// Absent unless exactly 1216 bytes.
[[nodiscard]] std::optional<InviteRequest> invite_request_from_bytes(ByteView bytes);

// "velmora/v1/invite-prekey" || identity || X25519 key || encapsulation key:
// what the creator signs once, at creation.
Bytes invite_prekey_statement(const PublicKey& identity, const X25519Public& x25519_public,
                              const mlkem768::EncapsKey& mlkem_public);
// "velmora/v1/invite-transcript" || role || transcript (2429 bytes for a
// 2400-byte transcript): what the requester (role 0x01) and the creator
// (role 0x02) sign.
Bytes invite_transcript_statement(uint8_t role, ByteView transcript);

// The requester's side. Checks the invite's signature over the prekey
// statement under the invite's identity key (refused for a key of small
// order), then encapsulates to both of the creator's keys and signs the
// role-0x01 transcript statement with `requester`. Draws the ephemeral X25519
// secret (32 bytes), then the ML-KEM message seed (32). Absent, without a
// reason, when the invite's signature does not hold; an invite of the
// requester's own identity is answered like any other.
[[nodiscard]] std::optional<InviteResponse> invite_respond(const Invite& invite, const Identity& requester);

// The creator's side, with the secret of the invite the request answers and
// the profile's current identity. Checks the request's signature over the
// role-0x01 transcript statement under the request's identity key (refused
// for a key of small order), then decapsulates and signs the role-0x02
// statement with `creator`. Absent, without a reason, for a request made for
// another invite, any changed field, or a creator identity other than the one
// the invite was made with. Draws no random bytes.
[[nodiscard]] std::optional<InviteAcceptance> invite_accept(const InviteSecret& secret, const Identity& creator,
                                                            const InviteRequest& request);

// The acceptance as the requester checks it: whether `signature` is the
// creator's role-0x02 signature over `transcript`, under the creator identity
// the transcript begins with. False for a transcript that is not 2400 bytes.
[[nodiscard]] bool invite_acceptance_holds(ByteView transcript, ByteView signature);

// The transcript of another request answering the same invite: the creator's
// fields of `transcript` (a request's own, 2400 bytes) with the requester's
// fields of `request`. What an acceptance of that other request is signed
// over, so a requester can tell that its creator completed someone else's
// answer. Absent unless `transcript` is 2400 bytes.
[[nodiscard]] std::optional<Bytes> invite_transcript_for_request(ByteView transcript, const InviteRequest& request);

// The token derivations, each HMAC-SHA256(token, label); none depends on the
// time. The key seals every relay blob of the invite; the two locations are
// the relay queues of friend requests and of acceptances.
Secret<32> invite_seal_key(std::span<const uint8_t, kInviteTokenSize> token);
std::array<uint8_t, kInviteLocationSize> invite_request_location(std::span<const uint8_t, kInviteTokenSize> token);
std::array<uint8_t, kInviteLocationSize> invite_acceptance_location(std::span<const uint8_t, kInviteTokenSize> token);

// A relay blob of the invite: 12 random nonce bytes, then the ChaCha20-Poly1305
// ciphertext and tag of `plaintext` under the invite's seal key, associated
// data "velmora/invite-blob".
Bytes seal_invite_blob(Key32 seal_key, ByteView plaintext);
// Its plaintext; absent when the blob is shorter than a nonce or does not
// open under the key.
[[nodiscard]] std::optional<SecretBytes> open_invite_blob(Key32 seal_key, ByteView blob);

}  // namespace velmora
