// A whole live handshake between an honest initiator and an honest responder,
// with an attacker who may change the hello, the reply and the confirm on the
// way. Each side must accept exactly the bytes the other side sent: a changed
// hello or reply makes the initiator refuse, a changed confirm makes the
// responder refuse, and an untouched exchange gives both the same secret and
// the right peer. A signature that anyone could make without the key (the
// small-order identities) shows up here as a changed message that passes.
//
// Input: one change for the hello, one for the reply, one for the confirm
// (see tamper()). A confirm change of kind 5 instead sends the reply's own
// identity and signature back as the confirm.
#include "fuzz_util.hpp"
#include "handshake.hpp"

namespace velmora::fuzz {
namespace {

const Identity& initiator() {
    static const Identity id = Identity::from_seed(std::array<uint8_t, 32>{0x11});
    return id;
}

const Identity& responder() {
    static const Identity id = Identity::from_seed(std::array<uint8_t, 32>{0x22});
    return id;
}

constexpr uint8_t kReflectReply = 5;

// The neutral point as identity with R = neutral point and S = 0: under the
// plain cofactorless check it verifies for every message.
Bytes neutral_forgery() {
    Bytes b(kPublicKeySize + kSignatureSize, 0);
    b[0] = 0x01;                // identity: y = 1
    b[kPublicKeySize] = 0x01;  // R: y = 1; S stays zero
    return b;
}

}  // namespace

std::vector<Seed> seeds() {
    constexpr uint16_t kReplyIdentityOffset = kX25519Size + mlkem768::kCiphertextSize;
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& changes) {
        ByteWriter w;
        changes(w);
        out.push_back({std::move(name), w.take()});
    };
    make("honest", [](ByteWriter& w) { write_no_tamper(w); write_no_tamper(w); write_no_tamper(w); });
    make("hello_mlkem_byte", [](ByteWriter& w) {
        write_xor(w, 100, 0x01); write_no_tamper(w); write_no_tamper(w); });
    make("hello_x25519_top_bit", [](ByteWriter& w) {
        write_xor(w, 31, 0x80); write_no_tamper(w); write_no_tamper(w); });
    make("hello_short", [](ByteWriter& w) { write_truncate(w, 1215); write_no_tamper(w); write_no_tamper(w); });
    make("reply_signature_byte", [](ByteWriter& w) {
        write_no_tamper(w); write_xor(w, 1215, 0x40); write_no_tamper(w); });
    make("confirm_identity_byte", [](ByteWriter& w) {
        write_no_tamper(w); write_no_tamper(w); write_xor(w, 0, 0x01); });
    make("confirm_is_reflected_reply", [](ByteWriter& w) {
        write_no_tamper(w); write_no_tamper(w); w.u8(kReflectReply); });
    // Once accepted: a reply and a confirm signed by nobody under the neutral point.
    const Bytes forgery = neutral_forgery();
    make("regress_reply_small_order_identity", [&](ByteWriter& w) {
        write_no_tamper(w); write_overwrite(w, kReplyIdentityOffset, forgery); write_no_tamper(w); });
    make("regress_confirm_small_order_identity", [&](ByteWriter& w) {
        write_no_tamper(w); write_no_tamper(w); write_replace(w, forgery); });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    FuzzRandom rng(ByteView(data, size));

    auto [pair, hello] = hybrid_keypair();
    const Bytes sent_hello = hybrid_public_key_to_bytes(hello);
    Bytes hello_bytes = sent_hello;
    tamper(in, hello_bytes);
    const auto hello_in = hybrid_public_key_from_bytes(hello_bytes);
    FUZZ_CHECK(hello_in.has_value() == (hello_bytes.size() == kHandshakeHelloSize));
    if (!hello_in) return 0;

    // Responder: any hello of the right size gets a reply that fits its fixed
    // size and carries a signature valid under the responder's key.
    const ResponderHandshake resp = handshake_respond(*hello_in, responder());
    const Bytes sent_reply = handshake_reply_to_bytes(resp.reply);
    FUZZ_CHECK(sent_reply.size() == kHandshakeReplySize);
    FUZZ_CHECK(verify_signature(responder().public_key(),
                                handshake_signed_message(kHandshakeRoleResponder, resp.transcript),
                                resp.reply.signature));

    Bytes reply_bytes = sent_reply;
    tamper(in, reply_bytes);
    const auto reply_in = handshake_reply_from_bytes(reply_bytes);
    FUZZ_CHECK(reply_in.has_value() == (reply_bytes.size() == kHandshakeReplySize));
    if (!reply_in) return 0;

    // Initiator: finishes exactly when neither message was changed.
    const bool untouched = hello_bytes == sent_hello && reply_bytes == sent_reply;
    const auto init = handshake_finish(std::move(pair), *reply_in, initiator());
    FUZZ_CHECK(init.has_value() == untouched);
    if (init) {
        FUZZ_CHECK(init->shared_secret == resp.shared_secret);
        FUZZ_CHECK(init->peer_identity == responder().public_key());
        FUZZ_CHECK(init->own_identity == initiator().public_key());
    }

    // Responder again: a confirm passes only when it is the one the honest
    // initiator made for this very exchange. Without one, whatever the
    // attacker sends must fail.
    Bytes sent_confirm(kHandshakeConfirmSize, 0);
    if (init) sent_confirm = handshake_confirm_to_bytes(HandshakeConfirm{init->own_identity, init->confirm_signature});
    Bytes confirm_bytes = sent_confirm;
    if (const uint8_t kind = in.u8(); kind == kReflectReply)
        confirm_bytes = handshake_confirm_to_bytes(HandshakeConfirm{resp.reply.identity, resp.reply.signature});
    else
        tamper(kind, in, confirm_bytes);
    const auto confirm_in = handshake_confirm_from_bytes(confirm_bytes);
    FUZZ_CHECK(confirm_in.has_value() == (confirm_bytes.size() == kHandshakeConfirmSize));
    if (!confirm_in) return 0;
    const bool genuine = init.has_value() && confirm_bytes == sent_confirm;
    FUZZ_CHECK(handshake_verify_confirm(*confirm_in, resp.transcript) == genuine);
    return 0;
}
