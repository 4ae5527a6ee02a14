/*
 * Runs the three-message live handshake over a hybrid KEM. The responder encapsulates to the hello
 * and signs the transcript with role 0x00. The initiator checks that signature before it
 * decapsulates, then signs the same transcript with role 0x01, and the responder checks this
 * confirm against the transcript it kept. Both sides rebuild the transcript from the same four
 * public values in the same order, so a change to transcript_concat's arguments must be made on
 * both paths.
 */
#include "handshake.hpp"

namespace velmora {

Bytes handshake_signed_message(uint8_t role, ByteView transcript) {
    ByteWriter w(kHandshakeAuthLabel.size() + 1 + transcript.size());
    w.bytes(kHandshakeAuthLabel).u8(role).bytes(transcript);
    return w.take();
}

ResponderHandshake handshake_respond(const HybridPublicKey& hello, const Identity& identity) {
    auto [ct, shared] = hybrid_encapsulate(hello);

    ResponderHandshake out;
    // The transcript order is initiator X25519 key, responder ephemeral, ML-KEM key, ciphertext;
    // handshake_finish passes the same order.
    out.transcript = transcript_concat(hello.x25519_public, ct.ephemeral_public, hello.mlkem_public, ct.ciphertext);
    out.reply.ephemeral_public = ct.ephemeral_public;
    out.reply.ciphertext = ct.ciphertext;
    out.reply.identity = identity.public_key();
    out.reply.signature = identity.sign(handshake_signed_message(kHandshakeRoleResponder, out.transcript));
    out.shared_secret = shared;
    return out;
}

Bytes handshake_reply_to_bytes(const HandshakeReply& reply) {
    ByteWriter w(kHandshakeReplySize);
    w.bytes(reply.ephemeral_public).bytes(reply.ciphertext).bytes(reply.identity).bytes(reply.signature);
    return w.take();
}

std::optional<HandshakeReply> handshake_reply_from_bytes(ByteView bytes) {
    ByteReader r(bytes);
    auto eph = r.array<kX25519Size>();
    auto ct = r.array<mlkem768::kCiphertextSize>();
    auto id = r.array<kPublicKeySize>();
    auto sig = r.array<kSignatureSize>();
    // expect_end makes any trailing byte fail, so only input of the exact size parses.
    if (!eph || !ct || !id || !sig || !r.expect_end()) return std::nullopt;
    return HandshakeReply{*eph, *ct, *id, *sig};
}

std::optional<InitiatorHandshake> handshake_finish(HybridKeyPair pair, const HandshakeReply& reply,
                                                   const Identity& identity) {
    const Bytes transcript =
        transcript_concat(pair.x25519_public, reply.ephemeral_public, pair.mlkem_public, reply.ciphertext);

    // A key that is not a curve point fails verification like a bad signature;
    // one of small order would let anyone sign, so it fails the same way.
    if (!verify_identity_signature(reply.identity, handshake_signed_message(kHandshakeRoleResponder, transcript),
                                   reply.signature)) {
        // On this path the pair is never handed to decapsulation, so it is wiped here.
        pair.wipe();
        return std::nullopt;
    }

    InitiatorHandshake out;
    // The X25519 secret and public key are copied out first, because pair is moved into
    // hybrid_decapsulate on the next line.
    out.own_x25519_secret = pair.x25519_secret;
    out.own_x25519_public = pair.x25519_public;
    out.shared_secret = hybrid_decapsulate(std::move(pair), HybridCiphertext{reply.ciphertext, reply.ephemeral_public});
    out.confirm_signature = identity.sign(handshake_signed_message(kHandshakeRoleInitiator, transcript));
    out.peer_identity = reply.identity;
    out.own_identity = identity.public_key();
    return out;
}

Bytes handshake_confirm_to_bytes(const HandshakeConfirm& confirm) {
    ByteWriter w(kHandshakeConfirmSize);
    w.bytes(confirm.identity).bytes(confirm.signature);
    return w.take();
}

std::optional<HandshakeConfirm> handshake_confirm_from_bytes(ByteView bytes) {
    ByteReader r(bytes);
    auto id = r.array<kPublicKeySize>();
    auto sig = r.array<kSignatureSize>();
    if (!id || !sig || !r.expect_end()) return std::nullopt;
    return HandshakeConfirm{*id, *sig};
}

// confirm.identity comes from the confirm itself; matching it to a known contact is the caller's
// job.
bool handshake_verify_confirm(const HandshakeConfirm& confirm, ByteView transcript) {
    return verify_identity_signature(confirm.identity, handshake_signed_message(kHandshakeRoleInitiator, transcript),
                                     confirm.signature);
}

}  // namespace velmora
