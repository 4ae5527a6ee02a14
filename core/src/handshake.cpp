#include "handshake.hpp"

namespace velmora {

namespace {

// The small-order points of edwards25519 as y with the sign bit clear: y = 0
// and y = 1, the two y of the points of order 8, and p - 1, p, p + 1 (the last
// two being non-canonical forms of 0 and 1).
constexpr std::array<PublicKey, 7> kSmallOrderKeys = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

}  // namespace

bool is_small_order_identity(const PublicKey& key) noexcept {
    PublicKey y = key;
    y[kPublicKeySize - 1] &= 0x7f;  // the sign of x
    for (const PublicKey& k : kSmallOrderKeys)
        if (y == k) return true;
    return false;
}

Bytes handshake_signed_message(uint8_t role, ByteView transcript) {
    ByteWriter w(kHandshakeAuthLabel.size() + 1 + transcript.size());
    w.bytes(kHandshakeAuthLabel).u8(role).bytes(transcript);
    return w.take();
}

ResponderHandshake handshake_respond(const HybridPublicKey& hello, const Identity& identity) {
    auto [ct, shared] = hybrid_encapsulate(hello);

    ResponderHandshake out;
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
    if (!eph || !ct || !id || !sig || !r.expect_end()) return std::nullopt;
    return HandshakeReply{*eph, *ct, *id, *sig};
}

std::optional<InitiatorHandshake> handshake_finish(HybridKeyPair pair, const HandshakeReply& reply,
                                                   const Identity& identity) {
    const Bytes transcript =
        transcript_concat(pair.x25519_public, reply.ephemeral_public, pair.mlkem_public, reply.ciphertext);

    // A key that is not a curve point fails verification like a bad signature;
    // one of small order would let anyone sign, so it fails the same way.
    if (is_small_order_identity(reply.identity) ||
        !verify_signature(reply.identity, handshake_signed_message(kHandshakeRoleResponder, transcript),
                          reply.signature)) {
        pair.wipe();
        return std::nullopt;
    }

    InitiatorHandshake out;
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

bool handshake_verify_confirm(const HandshakeConfirm& confirm, ByteView transcript) {
    if (is_small_order_identity(confirm.identity)) return false;
    return verify_signature(confirm.identity, handshake_signed_message(kHandshakeRoleInitiator, transcript),
                            confirm.signature);
}

}  // namespace velmora
