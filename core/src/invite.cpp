/*
 * Runs the asynchronous invite exchange. The creator publishes a signed prekey, made of X25519 and
 * ML-KEM public keys, plus a random token, and keeps the secrets. A requester verifies the prekey
 * signature, encapsulates to both keys, binds both identities and every public value into a
 * transcript, and signs it. The creator rebuilds that transcript, checks the requester's
 * signature, decapsulates and signs it in turn. Both sides combine the two shared secrets over the
 * transcript into the same pairwise root, and the token yields the seal key and the relay
 * locations.
 */
#include "invite.hpp"

#include <algorithm>

#include "derive.hpp"
#include "relay_blob.hpp"

namespace velmora {

namespace {

// Both sides build it from the same public values; the creator's side uses
// the identity it has now, so a request made for another identity fails.
Bytes invite_transcript(const PublicKey& creator, const PublicKey& requester, const X25519Public& creator_x25519,
                        const X25519Public& ephemeral, const mlkem768::EncapsKey& mlkem_public,
                        const mlkem768::Ciphertext& ciphertext) {
    // The field order is creator key, requester key, creator X25519 key, ephemeral, encapsulation
    // key, ciphertext; invite_acceptance_holds and invite_transcript_for_request read fixed
    // offsets of this layout.
    ByteWriter w(kInviteTranscriptSize);
    w.bytes(creator).bytes(requester).bytes(creator_x25519).bytes(ephemeral).bytes(mlkem_public).bytes(ciphertext);
    return w.take();
}

// Reads exactly N bytes into a Secret; on short input it returns false and leaves out untouched.
template <size_t N>
bool take_secret(ByteReader& r, Secret<N>& out) {
    auto v = r.take(N);
    if (!v) return false;
    std::copy(v->begin(), v->end(), out.data());
    return true;
}

// The location is HMAC-SHA256 keyed by the token over the label alone, so computing it takes the
// token.
std::array<uint8_t, kInviteLocationSize> token_location(std::span<const uint8_t, kInviteTokenSize> token,
                                                        std::string_view label) {
    return hmac_sha256(token, {as_bytes(label)});
}

}  // namespace

// The creator signs this statement of label, identity and both public keys; invite_respond
// rebuilds it from the received invite to verify the signature.
Bytes invite_prekey_statement(const PublicKey& identity, const X25519Public& x25519_public,
                              const mlkem768::EncapsKey& mlkem_public) {
    ByteWriter w(kInvitePrekeyStatementSize);
    w.bytes(kInvitePrekeyLabel).bytes(identity).bytes(x25519_public).bytes(mlkem_public);
    return w.take();
}

// The role byte after the label keeps the requester's and the creator's signatures over one
// transcript apart.
Bytes invite_transcript_statement(uint8_t role, ByteView transcript) {
    ByteWriter w(kInviteTranscriptLabel.size() + 1 + transcript.size());
    w.bytes(kInviteTranscriptLabel).u8(role).bytes(transcript);
    return w.take();
}

std::pair<Invite, InviteSecret> invite_create(const Identity& identity) {
    std::pair<Invite, InviteSecret> out;
    Invite& invite = out.first;
    InviteSecret& secret = out.second;

    random_bytes(secret.x25519_secret.span());
    invite.x25519_public = x25519_public(secret.x25519_secret);

    Secret<mlkem768::kKeygenSeedSize> seed;
    random_bytes(seed.span());
    mlkem768::keygen(seed, invite.mlkem_public, secret.mlkem_secret.array());
    // The encapsulation key is also kept in the secret, because invite_accept must rebuild the
    // transcript without the invite.
    secret.mlkem_public = invite.mlkem_public;

    // The token is copied into the public invite, so anyone holding the invite can derive the seal
    // key and both locations.
    random_bytes(secret.token.span());
    std::copy(secret.token.array().begin(), secret.token.array().end(), invite.token.begin());

    invite.identity = identity.public_key();
    invite.signature =
        identity.sign(invite_prekey_statement(invite.identity, invite.x25519_public, invite.mlkem_public));
    return out;
}

Bytes invite_to_bytes(const Invite& invite) {
    ByteWriter w(kInviteSize);
    w.bytes(invite.identity).bytes(invite.x25519_public).bytes(invite.mlkem_public);
    w.bytes(invite.signature).bytes(invite.token);
    return w.take();
}

std::optional<Invite> invite_from_bytes(ByteView bytes) {
    ByteReader r(bytes);
    auto id = r.array<kPublicKeySize>();
    auto x = r.array<kX25519Size>();
    auto ek = r.array<mlkem768::kEncapsKeySize>();
    auto sig = r.array<kSignatureSize>();
    auto token = r.array<kInviteTokenSize>();
    if (!id || !x || !ek || !sig || !token || !r.expect_end()) return std::nullopt;
    return Invite{*id, *x, *ek, *sig, *token};
}

SecretBytes invite_secret_to_bytes(const InviteSecret& secret) {
    // Written straight into the buffer that wipes itself: no loose copy of the keys.
    SecretBytes out;
    Bytes& b = out.get();
    b.reserve(kInviteSecretSize);
    for (ByteView field : {ByteView(secret.x25519_secret), ByteView(secret.mlkem_secret),
                           ByteView(secret.mlkem_public), ByteView(secret.token)})
        b.insert(b.end(), field.begin(), field.end());
    return out;
}

std::optional<InviteSecret> invite_secret_from_bytes(ByteView bytes) {
    ByteReader r(bytes);
    InviteSecret s;
    // Any short read returns absent, and expect_end refuses trailing bytes, so only the exact
    // concatenated length parses.
    if (!take_secret(r, s.x25519_secret) || !take_secret(r, s.mlkem_secret)) return std::nullopt;
    auto ek = r.take(mlkem768::kEncapsKeySize);
    if (!ek || !take_secret(r, s.token) || !r.expect_end()) return std::nullopt;
    std::copy(ek->begin(), ek->end(), s.mlkem_public.begin());
    return s;
}

Bytes invite_request_to_bytes(const InviteRequest& request) {
    ByteWriter w(kInviteRequestSize);
    w.bytes(request.identity).bytes(request.ephemeral_public).bytes(request.ciphertext).bytes(request.signature);
    return w.take();
}

std::optional<InviteRequest> invite_request_from_bytes(ByteView bytes) {
    ByteReader r(bytes);
    auto id = r.array<kPublicKeySize>();
    auto eph = r.array<kX25519Size>();
    auto ct = r.array<mlkem768::kCiphertextSize>();
    auto sig = r.array<kSignatureSize>();
    if (!id || !eph || !ct || !sig || !r.expect_end()) return std::nullopt;
    return InviteRequest{*id, *eph, *ct, *sig};
}

std::optional<InviteResponse> invite_respond(const Invite& invite, const Identity& requester) {
    // A prekey that is not signed by the invite's identity, or an identity of small order, ends
    // the call here before any randomness is drawn.
    if (!verify_identity_signature(invite.identity,
                                   invite_prekey_statement(invite.identity, invite.x25519_public, invite.mlkem_public),
                                   invite.signature))
        return std::nullopt;

    InviteResponse out;
    Secret<kX25519Size> ephemeral;
    random_bytes(ephemeral.span());
    out.request.ephemeral_public = x25519_public(ephemeral);
    const Secret<32> x_shared = x25519(ephemeral, invite.x25519_public);

    Secret<mlkem768::kEncapsSeedSize> m;
    random_bytes(m.span());
    Secret<mlkem768::kSharedSecretSize> k_shared;
    mlkem768::encaps(invite.mlkem_public, m, out.request.ciphertext, k_shared.array());

    out.request.identity = requester.public_key();
    out.transcript = invite_transcript(invite.identity, out.request.identity, invite.x25519_public,
                                       out.request.ephemeral_public, invite.mlkem_public, out.request.ciphertext);
    // The X25519 and ML-KEM secrets are combined over the transcript, which ties the result to
    // both identities and every public value.
    out.shared_secret = hybrid_combine(x_shared, k_shared, out.transcript);
    out.pairwise_root = pairwise_root(out.shared_secret);
    out.request.signature = requester.sign(invite_transcript_statement(kInviteRoleRequester, out.transcript));
    out.creator_identity = invite.identity;
    return out;
}

std::optional<InviteAcceptance> invite_accept(const InviteSecret& secret, const Identity& creator,
                                              const InviteRequest& request) {
    const Bytes transcript =
        invite_transcript(creator.public_key(), request.identity, x25519_public(secret.x25519_secret),
                          request.ephemeral_public, secret.mlkem_public, request.ciphertext);
    // Checked before any secret is touched: a forged or foreign request costs
    // one verification and learns nothing.
    if (!verify_identity_signature(request.identity, invite_transcript_statement(kInviteRoleRequester, transcript),
                                   request.signature))
        return std::nullopt;

    const Secret<32> x_shared = x25519(secret.x25519_secret, request.ephemeral_public);
    Secret<mlkem768::kSharedSecretSize> k_shared;
    mlkem768::decaps(secret.mlkem_secret.array(), request.ciphertext, k_shared.array());

    InviteAcceptance out;
    out.shared_secret = hybrid_combine(x_shared, k_shared, transcript);
    out.pairwise_root = pairwise_root(out.shared_secret);
    // This creator-role signature over the same transcript is what invite_acceptance_holds checks
    // on the requester's side.
    out.signature = creator.sign(invite_transcript_statement(kInviteRoleCreator, transcript));
    out.requester_identity = request.identity;
    return out;
}

bool invite_acceptance_holds(ByteView transcript, ByteView signature) {
    if (transcript.size() != kInviteTranscriptSize) return false;
    PublicKey creator;
    // After the exact-length check, the creator key is read from the transcript's first 32 bytes.
    // The check therefore proves only that the signature matches the key named there; comparing
    // that key with the invite is left to the caller.
    std::copy_n(transcript.begin(), kPublicKeySize, creator.begin());
    return verify_identity_signature(creator, invite_transcript_statement(kInviteRoleCreator, transcript), signature);
}

// Keeps the creator's three fields at their offsets and replaces the requester identity, ephemeral
// and ciphertext from the request. For example, a transcript made for requester A, given B's
// request, yields the transcript B's signature covers.
std::optional<Bytes> invite_transcript_for_request(ByteView transcript, const InviteRequest& request) {
    if (transcript.size() != kInviteTranscriptSize) return std::nullopt;
    // Creator identity, creator X25519 key and encapsulation key stay; the
    // requester's identity, ephemeral key and ciphertext are the other's.
    ByteReader r(transcript);
    const auto creator = r.array<kPublicKeySize>();
    (void)r.take(kPublicKeySize);
    const auto creator_x25519 = r.array<kX25519Size>();
    (void)r.take(kX25519Size);
    const auto mlkem_public = r.array<mlkem768::kEncapsKeySize>();
    if (!creator || !creator_x25519 || !mlkem_public) return std::nullopt;
    return invite_transcript(*creator, request.identity, *creator_x25519, request.ephemeral_public, *mlkem_public,
                             request.ciphertext);
}

// The seal key is HMAC keyed by the token over a fixed label, so anyone holding the invite can
// seal and open its blobs.
Secret<32> invite_seal_key(std::span<const uint8_t, kInviteTokenSize> token) {
    return hmac_multi(token, {as_bytes(kInviteSealLabel)});
}

std::array<uint8_t, kInviteLocationSize> invite_request_location(std::span<const uint8_t, kInviteTokenSize> token) {
    return token_location(token, kInviteRequestLocationLabel);
}

std::array<uint8_t, kInviteLocationSize> invite_acceptance_location(
    std::span<const uint8_t, kInviteTokenSize> token) {
    return token_location(token, kInviteAcceptanceLocationLabel);
}

Bytes seal_invite_blob(Key32 seal_key, ByteView plaintext) {
    return seal_relay_blob(seal_key, as_bytes(kInviteBlobAd), plaintext);
}

// The opened plaintext is moved into a buffer that wipes itself before it is returned.
std::optional<SecretBytes> open_invite_blob(Key32 seal_key, ByteView blob) {
    auto plain = open_relay_blob(seal_key, as_bytes(kInviteBlobAd), blob);
    if (!plain) return std::nullopt;
    return SecretBytes(std::move(*plain));
}

}  // namespace velmora
