/*
 * Tests the authenticated hybrid handshake from start to finish. The initiator's hybrid key pair
 * yields a hello. handshake_respond produces the responder's signed reply, transcript and secret.
 * handshake_finish checks that reply on the initiator's side and signs a confirm, which
 * handshake_verify_confirm then checks against the responder's transcript. Each message is
 * round-tripped through its fixed-size wire form, and fixed random draws pin known answers.
 * Tampered replies, confirms and small-order identity keys must be refused, with the initiator's
 * consumed pair left all zero. Signed messages are rebuilt here from label, role byte and
 * transcript, so the code under test is compared with a separate construction.
 */
#include "handshake.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "crypto.hpp"
#include "identity.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::hex;
using test::seq;

using test::all_zero;
using test::B;
using test::ScriptedRandom;

// Builds the identity from the 32 bytes seq gives for first. The fixed-extent span needs exactly
// 32 bytes, which the length argument states.
Identity identity_from(uint8_t first) {
    const Bytes s = seq(first, 32);
    return Identity::from_seed(std::span<const uint8_t, 32>(s.data(), 32));
}

// The signed message built here by hand, apart from the code under test.
Bytes signed_message(uint8_t role, ByteView transcript) {
    // The label is 25 bytes, so the role byte lands at index 25 and the transcript starts at index
    // 26. With the 2362-byte total checked later, that leaves 2336 transcript bytes.
    Bytes m(as_bytes("velmora/handshake-auth/v1").begin(), as_bytes("velmora/handshake-auth/v1").end());
    m.push_back(role);
    m.insert(m.end(), transcript.begin(), transcript.end());
    return m;
}

// Built on first use rather than at static initialisation.
const Identity& initiator() { static const Identity id = identity_from(0x10); return id; }
// The responder signs replies and the initiator signs confirms.
const Identity& responder() { static const Identity id = identity_from(0x50); return id; }
// The stranger holds a valid key that takes no part in the exchange, so it can sign genuinely for
// the wrong party.
const Identity& stranger() { static const Identity id = identity_from(0x90); return id; }

TEST(HandshakeTest, BothSidesAgree) {
    // The pair holds the initiator's secrets and the hello holds its public halves. The X25519
    // secret is copied first because the pair is moved into handshake_finish later.
    auto [pair, hello] = hybrid_keypair();
    const Secret<32> hello_secret = pair.x25519_secret;

    // The hello and the reply travel as bytes.
    auto hello_in = hybrid_public_key_from_bytes(hybrid_public_key_to_bytes(hello));
    // Parsing returns an empty optional on malformed input, so each parse is asserted before it is
    // dereferenced.
    ASSERT_TRUE(hello_in);
    ResponderHandshake r = handshake_respond(*hello_in, responder());
    const Bytes reply_wire = handshake_reply_to_bytes(r.reply);
    // The reply's wire form has one fixed size: 32 ephemeral, 1088 ciphertext, 32 identity and 64
    // signature bytes, 1216 in all.
    ASSERT_EQ(reply_wire.size(), kHandshakeReplySize);
    auto reply_in = handshake_reply_from_bytes(reply_wire);
    ASSERT_TRUE(reply_in);

    // handshake_finish takes the pair by move and returns an empty result on refusal. On success
    // it returns the initiator's view of the session.
    auto i = handshake_finish(std::move(pair), *reply_in, initiator());
    ASSERT_TRUE(i);
    EXPECT_EQ(i->shared_secret, r.shared_secret);
    EXPECT_FALSE(all_zero(i->shared_secret.span()));
    // The peer identity is taken from the reply, and the own identity from the signer passed in.
    EXPECT_EQ(i->peer_identity, responder().public_key());
    EXPECT_EQ(i->own_identity, initiator().public_key());
    // The initiator keeps its hello X25519 secret and public key after finishing, even though the
    // pair itself is wiped.
    EXPECT_EQ(i->own_x25519_secret, hello_secret);
    EXPECT_EQ(i->own_x25519_public, hello.x25519_public);
    // The pair was consumed: the caller keeps no secret of it.
    EXPECT_TRUE(all_zero(pair.x25519_secret.span()));
    EXPECT_TRUE(all_zero(pair.mlkem_secret.span()));

    // The transcript is the hybrid one of this exchange, in its order.
    ASSERT_EQ(r.transcript.size(), kTranscriptSize);
    // X25519 values come first (initiator, then responder ephemeral), then the ML-KEM values
    // (initiator key, then responder ciphertext). The order is by algorithm, not by sender.
    EXPECT_EQ(r.transcript,
              transcript_concat(hello.x25519_public, r.reply.ephemeral_public, hello.mlkem_public, r.reply.ciphertext));
    // Both signatures cover label || role || transcript.
    EXPECT_TRUE(verify_signature(responder().public_key(), signed_message(0x00, r.transcript), r.reply.signature));
    // Role 0x00 marks the responder's reply signature and role 0x01 marks the initiator's confirm,
    // so one cannot pass as the other over the same transcript.
    EXPECT_TRUE(verify_signature(initiator().public_key(), signed_message(0x01, r.transcript), i->confirm_signature));

    // The confirm carries only the initiator's identity and signature. The responder checks it
    // against the transcript it computed itself, which is never sent.
    const Bytes confirm_wire = handshake_confirm_to_bytes({i->own_identity, i->confirm_signature});
    ASSERT_EQ(confirm_wire.size(), kHandshakeConfirmSize);
    auto confirm_in = handshake_confirm_from_bytes(confirm_wire);
    ASSERT_TRUE(confirm_in);
    EXPECT_TRUE(handshake_verify_confirm(*confirm_in, r.transcript));
}

// Fixed draws give the independently computed transcript and secret.
TEST(HandshakeTest, KnownAnswerForFixedDraws) {
    std::optional<std::pair<HybridKeyPair, HybridPublicKey>> kp;
    std::optional<ResponderHandshake> r;
    {
        // Draws are consumed in order: the initiator's X25519 secret, a 64-byte ML-KEM keygen
        // seed, then the responder's two 32-byte draws.
        ScriptedRandom rng({seq(0x01, 32), seq(0x00, 64), seq(0x80, 32), seq(0x40, 32)});
        kp.emplace(hybrid_keypair());
        // The braces end the script before any later call, so only these two calls take the
        // scripted draws.
        r.emplace(handshake_respond(kp->second, responder()));
    }
    EXPECT_EQ(B(r->reply.ephemeral_public), hex("493e82fc74464a59268817623d2053c5eb8e2cc4a988b4fee179ec6b010d531d"));
    EXPECT_EQ(B(sha256(r->transcript)), hex("0274688737444b686cc389a1458ebb3135a980a77056b748f3bf75e239d71c7d"));
    // The responder's secret is pinned here, and the initiator must reach the same value below.
    EXPECT_EQ(B(r->shared_secret.span()), hex("cd7f340d44efe2bef58121904bba119e8482037f8ca97d689edb2bab11d04277"));

    // The script is empty, so finishing is expected to draw no randomness.
    ScriptedRandom none(std::deque<Bytes>{});
    auto i = handshake_finish(std::move(kp->first), r->reply, initiator());
    ASSERT_TRUE(i);
    EXPECT_EQ(B(i->shared_secret.span()), hex("cd7f340d44efe2bef58121904bba119e8482037f8ca97d689edb2bab11d04277"));
    // The first scripted draw is kept unchanged as the initiator's X25519 secret.
    EXPECT_EQ(B(i->own_x25519_secret.span()), seq(0x01, 32));
}

TEST(HandshakeTest, SignedMessageIsLabelRoleTranscript) {
    const Bytes transcript = seq(0x33, kTranscriptSize);
    // Both roles give the same size and layout; only byte 25 differs.
    for (uint8_t role : {kHandshakeRoleResponder, kHandshakeRoleInitiator}) {
        const Bytes m = handshake_signed_message(role, transcript);
        ASSERT_EQ(m.size(), kHandshakeSignedSize);
        // 2362 = 25 label bytes + 1 role byte + 2336 transcript bytes.
        EXPECT_EQ(m.size(), 2362u);
        EXPECT_EQ(m, signed_message(role, transcript));
        EXPECT_EQ(m[25], role);
    }
}

TEST(HandshakeTest, ReplyAndConfirmLayouts) {
    HandshakeReply reply;
    reply.ephemeral_public.fill(0xe0);
    reply.ciphertext.fill(0xc0);
    // A ciphertext first byte unlike its other bytes shows the ciphertext starts exactly at offset
    // 32, right after the 32-byte key.
    reply.ciphertext[0] = 0xc1;
    reply.identity.fill(0x1d);
    reply.signature.fill(0x5a);
    // A distinct last signature byte shows the signature ends exactly at offset 1215.
    reply.signature[63] = 0x5b;
    const Bytes b = handshake_reply_to_bytes(reply);
    ASSERT_EQ(b.size(), 1216u);
    EXPECT_EQ(b[0], 0xe0);
    EXPECT_EQ(b[31], 0xe0);
    EXPECT_EQ(b[32], 0xc1);
    // Offset 1119 is the last of the 1088 ciphertext bytes (32 through 1119).
    EXPECT_EQ(b[1119], 0xc0);
    EXPECT_EQ(b[1120], 0x1d);
    EXPECT_EQ(b[1151], 0x1d);
    EXPECT_EQ(b[1152], 0x5a);
    EXPECT_EQ(b[1215], 0x5b);
    auto back = handshake_reply_from_bytes(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(handshake_reply_to_bytes(*back), b);
    EXPECT_EQ(back->ciphertext, reply.ciphertext);
    EXPECT_EQ(back->identity, reply.identity);

    HandshakeConfirm confirm;
    confirm.identity.fill(0x1d);
    confirm.signature.fill(0x5a);
    confirm.signature[63] = 0x5b;
    const Bytes c = handshake_confirm_to_bytes(confirm);
    // A confirm is the 32-byte identity followed by the 64-byte signature.
    ASSERT_EQ(c.size(), 96u);
    EXPECT_EQ(c[0], 0x1d);
    EXPECT_EQ(c[31], 0x1d);
    EXPECT_EQ(c[32], 0x5a);
    EXPECT_EQ(c[95], 0x5b);
    auto cback = handshake_confirm_from_bytes(c);
    ASSERT_TRUE(cback);
    EXPECT_EQ(cback->identity, confirm.identity);
    EXPECT_EQ(cback->signature, confirm.signature);

    // Empty input, one byte short and one byte over are all refused, so the parser accepts only
    // the exact size.
    for (size_t len : {size_t{0}, size_t{1215}, size_t{1217}}) {
        Bytes wrong = b;
        wrong.resize(len, 0);
        EXPECT_FALSE(handshake_reply_from_bytes(wrong)) << len;
    }
    for (size_t len : {size_t{0}, size_t{95}, size_t{97}}) {
        Bytes wrong = c;
        wrong.resize(len, 0);
        EXPECT_FALSE(handshake_confirm_from_bytes(wrong)) << len;
    }
}

// Every reply field, and every way of reusing a genuine signature elsewhere,
// is refused; the initiator's pair is wiped and nothing is returned.
TEST(HandshakeTest, TamperedReplyIsRefused) {
    // Each case alters one part of a genuine reply. Only the reply changes; the initiator's own
    // hello stays as it was.
    struct Case {
        std::string name;
        // Changes the reply made for `hello` and its transcript.
        std::function<void(HandshakeReply&, const Bytes& transcript)> change;
    };
    const std::vector<Case> cases = {
        {"ephemeral key first byte", [](HandshakeReply& r, const Bytes&) { r.ephemeral_public[0] ^= 1; }},
        {"ephemeral key bit 255", [](HandshakeReply& r, const Bytes&) { r.ephemeral_public[31] ^= 0x80; }},
        {"ciphertext first byte", [](HandshakeReply& r, const Bytes&) { r.ciphertext[0] ^= 1; }},
        {"ciphertext last byte", [](HandshakeReply& r, const Bytes&) { r.ciphertext[1087] ^= 1; }},
        {"identity byte", [](HandshakeReply& r, const Bytes&) { r.identity[5] ^= 1; }},
        {"identity of another valid key", [](HandshakeReply& r, const Bytes&) { r.identity = stranger().public_key(); }},
        {"identity not a curve point", [](HandshakeReply& r, const Bytes&) { r.identity.fill(0xff); }},
        {"signature first byte", [](HandshakeReply& r, const Bytes&) { r.signature[0] ^= 1; }},
        {"signature last byte", [](HandshakeReply& r, const Bytes&) { r.signature[63] ^= 1; }},
        {"signed with the confirm's role",
         [](HandshakeReply& r, const Bytes& t) { r.signature = responder().sign(signed_message(0x01, t)); }},
        {"signed without the role byte",
         [](HandshakeReply& r, const Bytes& t) {
             Bytes m(as_bytes("velmora/handshake-auth/v1").begin(), as_bytes("velmora/handshake-auth/v1").end());
             m.insert(m.end(), t.begin(), t.end());
             r.signature = responder().sign(m);
         }},
        {"another identity signing for itself over another label",
         [](HandshakeReply& r, const Bytes& t) {
             r.identity = stranger().public_key();
             Bytes m = signed_message(0x00, t);
             // Flipping the label's first byte makes a message that the real role-0x00 statement
             // can never equal, so the stranger's genuine signature must not match it.
             m[0] ^= 1;
             r.signature = stranger().sign(m);
         }},
    };
    // Each case makes a fresh pair, since handshake_finish consumes the one passed to it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [pair, hello] = hybrid_keypair();
        ResponderHandshake r = handshake_respond(hello, responder());
        HandshakeReply reply = r.reply;
        c.change(reply, r.transcript);
        auto i = handshake_finish(std::move(pair), reply, initiator());
        EXPECT_FALSE(i);
        // The consumed pair is wiped on refusal just as on success.
        EXPECT_TRUE(all_zero(pair.x25519_secret.span()));
        EXPECT_TRUE(all_zero(pair.mlkem_secret.span()));
    }
}

TEST(HandshakeTest, ReplyToAnotherHelloIsRefused) {
    {
        auto [pair, hello] = hybrid_keypair();
        // The responder answers a different hello, so its signed transcript holds keys that the
        // initiator's own transcript lacks.
        auto [other_pair, other_hello] = hybrid_keypair();
        ResponderHandshake r = handshake_respond(other_hello, responder());
        EXPECT_FALSE(handshake_finish(std::move(pair), r.reply, initiator()));
    }
    {
        // Our X25519 key with someone else's encapsulation key: the reply is
        // genuine for that hello, but our transcript holds our own key.
        auto [pair, hello] = hybrid_keypair();
        HybridPublicKey forged = hello;
        // Only the ML-KEM key is swapped for that of an unrelated pair; the X25519 key stays the
        // initiator's.
        forged.mlkem_public = hybrid_keypair().second.mlkem_public;
        ResponderHandshake r = handshake_respond(forged, responder());
        EXPECT_FALSE(handshake_finish(std::move(pair), r.reply, initiator()));
    }
}

TEST(HandshakeTest, TamperedConfirmIsRefused) {
    auto [pair, hello] = hybrid_keypair();
    ResponderHandshake r = handshake_respond(hello, responder());
    // A genuine finish supplies the confirm that every case below alters.
    auto i = handshake_finish(std::move(pair), r.reply, initiator());
    ASSERT_TRUE(i);
    const HandshakeConfirm good{i->own_identity, i->confirm_signature};
    ASSERT_TRUE(handshake_verify_confirm(good, r.transcript));

    Bytes other_transcript = r.transcript;
    // Flipping byte 100 gives a transcript of the right length that differs from the real one.
    other_transcript[100] ^= 1;
    struct Case {
        std::string name;
        std::function<void(HandshakeConfirm&)> change;
    };
    const std::vector<Case> cases = {
        {"identity byte", [](HandshakeConfirm& c) { c.identity[0] ^= 1; }},
        {"identity of another valid key", [](HandshakeConfirm& c) { c.identity = stranger().public_key(); }},
        {"identity not a curve point", [](HandshakeConfirm& c) { c.identity.fill(0xff); }},
        {"signature first byte", [](HandshakeConfirm& c) { c.signature[0] ^= 1; }},
        {"signature last byte", [](HandshakeConfirm& c) { c.signature[63] ^= 1; }},
        {"signed with the reply's role",
         [&](HandshakeConfirm& c) { c.signature = initiator().sign(signed_message(0x00, r.transcript)); }},
        {"signed over another transcript",
         [&](HandshakeConfirm& c) { c.signature = initiator().sign(signed_message(0x01, other_transcript)); }},
        {"the responder's own reply signature", [&](HandshakeConfirm& c) {
             // The reply signature uses role 0x00 and the responder's identity, so even though it
             // is genuine, it is not a role-0x01 confirm.
             c.identity = r.reply.identity;
             c.signature = r.reply.signature;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeConfirm confirm = good;
        c.change(confirm);
        EXPECT_FALSE(handshake_verify_confirm(confirm, r.transcript));
    }

    // The confirm speaks for whichever identity it carries: a consistent one
    // passes, and pinning decides whether to trust it.
    const HandshakeConfirm other{stranger().public_key(), stranger().sign(signed_message(0x01, r.transcript))};
    EXPECT_TRUE(handshake_verify_confirm(other, r.transcript));
}

// A key of small order with a signature made without any secret: the plain
// signature check accepts it (for every message, or for one in four with the
// all-zero key), so the handshake must refuse the key itself.
TEST(HandshakeTest, LowOrderIdentityWithForgedSignatureIsRefused) {
    // Each forgery pairs a small-order key with a signature that was made without a secret.
    for (const auto& f : test::small_order_forgeries()) {
        SCOPED_TRACE(f.name);
        const PublicKey& key = f.key;
        const Signature& sig = f.signature;

        // Reply: vary the ephemeral key until the forged signature passes the
        // plain check over this exchange's transcript.
        auto [pair, hello] = hybrid_keypair();
        HandshakeReply reply = handshake_respond(hello, responder()).reply;
        reply.identity = key;
        reply.signature = sig;
        bool forged = false;
        // Trying up to 256 values of the first ephemeral byte leaves ample room for a forgery the
        // plain check accepts for only some messages.
        for (int v = 0; v < 256 && !forged; ++v) {
            reply.ephemeral_public[0] = static_cast<uint8_t>(v);
            // The transcript is rebuilt in the same order handshake_finish uses, so the plain
            // check sees the exact message the initiator would verify.
            const Bytes t = transcript_concat(hello.x25519_public, reply.ephemeral_public, hello.mlkem_public,
                                              reply.ciphertext);
            forged = verify_signature(key, signed_message(0x00, t), sig);
        }
        ASSERT_TRUE(forged);
        // The plain signature check passes here, so the refusal must come from rejecting the key
        // itself.
        EXPECT_FALSE(handshake_finish(std::move(pair), reply, initiator()));
        EXPECT_TRUE(all_zero(pair.mlkem_secret.span()));

        // Confirm: the same over a transcript the plain check accepts.
        Bytes transcript = seq(0, kTranscriptSize);
        forged = false;
        for (int v = 0; v < 256 && !forged; ++v) {
            transcript[0] = static_cast<uint8_t>(v);
            forged = verify_signature(key, signed_message(0x01, transcript), sig);
        }
        ASSERT_TRUE(forged);
        EXPECT_FALSE(handshake_verify_confirm(HandshakeConfirm{key, sig}, transcript));
    }
}

}  // namespace
}  // namespace velmora
