/*
 * Tests invites between a creator and a requester. The creator publishes a signed prekey bundle
 * (identity, X25519 key, ML-KEM encapsulation key) followed by an unsigned token, and keeps the
 * matching secret record. invite_respond gives the requester a signed request, the transcript, a
 * shared key and a pairwise root. invite_accept lets the creator derive the same key and root and
 * sign the same transcript with another role byte. The token alone derives a seal key and two
 * relay locations, and relay blobs are sealed under such a key. Fixed draws pin every value
 * against a construction built from the primitives. Record layouts are checked byte by byte, and
 * altered, truncated, foreign or small-order inputs must be refused.
 */
#include "invite.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto.hpp"
#include "identity.hpp"
#include "mlkem768.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::all_zero;
using test::B;
using test::filled;
using test::hex;
using test::ScriptedRandom;
using test::seq;

// filled gives the seed bytes for from_seed, so each party below has fixed keys from run to run.
Identity identity_of(uint8_t b) { return Identity::from_seed(filled(b)); }

const Identity& creator() { static const Identity id = identity_of(0x21); return id; }
const Identity& requester() { static const Identity id = identity_of(0x42); return id; }
const Identity& stranger() { static const Identity id = identity_of(0x63); return id; }

// Concatenates the parts in order. It builds statements, transcripts and key-derivation inputs
// here without the code under test.
Bytes cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The signed statements, built here by hand apart from the code under test.
Bytes prekey_statement(const Invite& i) {
    // The label is 24 bytes, so the statement is 24 + 32 + 32 + 1184 = 1272 bytes. The token is
    // not included.
    return cat({as_bytes("velmora/v1/invite-prekey"), i.identity, i.x25519_public, i.mlkem_public});
}
Bytes transcript_statement(uint8_t role, ByteView transcript) {
    // The label is 28 bytes, then one role byte: 0x01 for the requester's signature and 0x02 for
    // the creator's acceptance.
    const uint8_t r[1] = {role};
    return cat({as_bytes("velmora/v1/invite-transcript"), r, transcript});
}

// A fresh invite with an answer and its acceptance, each through its wire form.
struct Exchange {
    Invite invite;
    InviteSecret secret;
    InviteResponse response;
};

// EXPECT is used rather than ASSERT because gtest's ASSERT macros return from the enclosing
// function, which must then return void. The invite is answered through its wire form, so parsing
// is exercised on every exchange.
Exchange answered_invite() {
    auto [invite, secret] = invite_create(creator());
    auto parsed = invite_from_bytes(invite_to_bytes(invite));
    EXPECT_TRUE(parsed);
    auto response = invite_respond(*parsed, requester());
    EXPECT_TRUE(response);
    return Exchange{invite, secret, std::move(*response)};
}

TEST(InviteTokens, KnownAnswers) {
    const auto token = filled(0x99);
    // The three values derived from one token are pinned so that any change to their derivation
    // shows up.
    EXPECT_EQ(B(invite_seal_key(token).span()),
              hex("8368bc9498c75dcc2822460868cbeebe83d235acb0149df46454e8caab342b16"));
    EXPECT_EQ(B(invite_request_location(token)),
              hex("ff33651eddfd518690214e4a0d938b0cbfcce605b10f4ef814616fb2cf18da36"));
    EXPECT_EQ(B(invite_acceptance_location(token)),
              hex("a663235ab2df5c2947895d985dd81c717fd5c05410dbb9fd46746815e7cf5db5"));
}

TEST(InviteTokens, PairwiseDifferentAndStable) {
    const auto token = filled(0x17);
    const Bytes seal = B(invite_seal_key(token).span());
    const Bytes req = B(invite_request_location(token));
    const Bytes acc = B(invite_acceptance_location(token));
    // The seal key and both locations come from one token, yet no two are equal, and repeating a
    // derivation gives the same value.
    EXPECT_NE(seal, req);
    EXPECT_NE(seal, acc);
    EXPECT_NE(req, acc);
    EXPECT_EQ(B(invite_seal_key(token).span()), seal);
    EXPECT_EQ(B(invite_request_location(token)), req);
    EXPECT_EQ(B(invite_acceptance_location(token)), acc);
}

// Fixed draws, with every value the two sides compute rebuilt here from the
// primitives: keys, transcript, K, root and both signatures.
TEST(Invite, FixedDrawsGiveTheValuesBuiltByHand) {
    // Low bits of byte 0 and bit 7 of byte 31 set: kept as drawn, clamped on use.
    const Bytes x_secret(32, 0xa5);
    const Bytes keygen_seed = seq(0x00, 64);
    const Bytes token = seq(0xe0, 32);
    const Bytes ephemeral = seq(0x81, 32);
    const Bytes m = seq(0x40, 32);

    std::optional<std::pair<Invite, InviteSecret>> made;
    {
        // invite_create draws the X25519 secret, then the 64-byte ML-KEM keygen seed, then the
        // token.
        ScriptedRandom rng({x_secret, keygen_seed, token});
        made.emplace(invite_create(creator()));
    }
    const Invite& invite = made->first;
    const InviteSecret& secret = made->second;

    mlkem768::EncapsKey ek;
    mlkem768::DecapsKey dk;
    // The keys are rebuilt from the same seed, to compare with what the invite and secret hold.
    mlkem768::keygen(std::span<const uint8_t, 64>(keygen_seed.data(), 64), ek, dk);
    const auto x_public = x25519_public(Key32(x_secret.data(), 32));

    EXPECT_EQ(invite.identity, creator().public_key());
    EXPECT_EQ(invite.x25519_public, x_public);
    EXPECT_EQ(invite.mlkem_public, ek);
    EXPECT_EQ(B(invite.token), token);
    EXPECT_TRUE(verify_signature(creator().public_key(), prekey_statement(invite), invite.signature));
    // 1272 = 24 label bytes + 32 identity + 32 X25519 + 1184 encapsulation key.
    EXPECT_EQ(prekey_statement(invite).size(), 1272u);
    EXPECT_EQ(invite_prekey_statement(invite.identity, invite.x25519_public, invite.mlkem_public),
              prekey_statement(invite));

    EXPECT_EQ(B(secret.x25519_secret.span()), x_secret);
    EXPECT_EQ(secret.mlkem_secret.array(), dk);
    EXPECT_EQ(secret.mlkem_public, ek);
    EXPECT_EQ(B(secret.token.span()), token);

    std::optional<InviteResponse> resp;
    {
        // invite_respond draws the ephemeral X25519 secret, then the 32-byte encapsulation message
        // m.
        ScriptedRandom rng({ephemeral, m});
        resp = invite_respond(invite, requester());
    }
    ASSERT_TRUE(resp);
    const auto eph_public = x25519_public(Key32(ephemeral.data(), 32));
    mlkem768::Ciphertext ct;
    mlkem768::SharedSecret k_shared;
    mlkem768::encaps(ek, std::span<const uint8_t, 32>(m.data(), 32), ct, k_shared);
    const Secret<32> x_shared = x25519(Key32(ephemeral.data(), 32), x_public);

    // The transcript order is creator identity, requester identity, creator X25519, ephemeral
    // X25519, encapsulation key, ciphertext: 32·4 + 1184 + 1088 = 2400 bytes.
    const Bytes transcript =
        cat({creator().public_key(), requester().public_key(), x_public, eph_public, ek, ct});
    ASSERT_EQ(transcript.size(), 2400u);
    Bytes k(32);
    // The key K is HKDF-SHA256 with an empty salt. Its input key material is the X25519 secret
    // followed by the ML-KEM secret, and its info is the hybrid label followed by the transcript.
    // It yields 32 bytes.
    ASSERT_TRUE(hkdf_sha256({}, cat({x_shared.span(), k_shared}), cat({as_bytes("velmora/v1/hybrid-kem"), transcript}),
                            k));
    // The root is HMAC-SHA256 keyed with K over a fixed label, so the root differs from K.
    const Hash32 root = hmac_sha256(k, {as_bytes("velmora/v1/pairwise-root")});

    EXPECT_EQ(resp->transcript, transcript);
    EXPECT_EQ(B(resp->shared_secret.span()), k);
    EXPECT_EQ(resp->pairwise_root.array(), root);
    EXPECT_EQ(resp->creator_identity, creator().public_key());
    EXPECT_EQ(resp->request.identity, requester().public_key());
    EXPECT_EQ(resp->request.ephemeral_public, eph_public);
    EXPECT_EQ(resp->request.ciphertext, ct);
    EXPECT_TRUE(verify_signature(requester().public_key(), transcript_statement(0x01, transcript),
                                 resp->request.signature));
    // 2429 = 28 label bytes + 1 role byte + 2400 transcript bytes.
    EXPECT_EQ(transcript_statement(0x01, transcript).size(), 2429u);
    EXPECT_EQ(invite_transcript_statement(0x02, transcript), transcript_statement(0x02, transcript));

    // Completing draws nothing.
    ScriptedRandom none(std::deque<Bytes>{});
    // The creator rebuilds K and the root from its secret record and the request alone.
    auto acc = invite_accept(secret, creator(), resp->request);
    ASSERT_TRUE(acc);
    EXPECT_EQ(B(acc->shared_secret.span()), k);
    EXPECT_EQ(acc->pairwise_root.array(), root);
    EXPECT_EQ(acc->requester_identity, requester().public_key());
    EXPECT_TRUE(verify_signature(creator().public_key(), transcript_statement(0x02, transcript), acc->signature));
}

TEST(Invite, RecordSizesAndFieldOffsets) {
    auto [invite, secret] = invite_create(creator());
    const Bytes ib = invite_to_bytes(invite);
    // 1344 = 32 identity + 32 X25519 + 1184 encapsulation key + 64 signature + 32 token. The
    // signed fields occupy the first 1312 bytes.
    ASSERT_EQ(ib.size(), 1344u);
    EXPECT_EQ(Bytes(ib.begin(), ib.begin() + 32), B(creator().public_key()));
    EXPECT_EQ(Bytes(ib.begin() + 32, ib.begin() + 64), B(invite.x25519_public));
    EXPECT_EQ(Bytes(ib.begin() + 64, ib.begin() + 1248), B(invite.mlkem_public));
    EXPECT_EQ(Bytes(ib.begin() + 1248, ib.begin() + 1312), B(invite.signature));
    EXPECT_EQ(Bytes(ib.begin() + 1312, ib.end()), B(invite.token));

    // The secret record holds key material: its bytes come in a buffer that wipes itself.
    static_assert(std::is_same_v<decltype(invite_secret_to_bytes(secret)), SecretBytes>);
    const SecretBytes sb = invite_secret_to_bytes(secret);
    const Bytes& s = sb.get();
    // 3648 = 32 X25519 secret + 2400 decapsulation key + 1184 encapsulation key + 32 token.
    ASSERT_EQ(s.size(), 3648u);
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 32), B(secret.x25519_secret.span()));
    EXPECT_EQ(Bytes(s.begin() + 32, s.begin() + 2432), B(secret.mlkem_secret.span()));
    EXPECT_EQ(Bytes(s.begin() + 2432, s.begin() + 3616), B(invite.mlkem_public));
    EXPECT_EQ(Bytes(s.begin() + 3616, s.end()), B(invite.token));

    auto resp = invite_respond(invite, requester());
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->transcript.size(), 2400u);
    const Bytes rb = invite_request_to_bytes(resp->request);
    // 1216 = 32 requester identity + 32 ephemeral key + 1088 ciphertext + 64 signature.
    ASSERT_EQ(rb.size(), 1216u);
    EXPECT_EQ(Bytes(rb.begin(), rb.begin() + 32), B(requester().public_key()));
    EXPECT_EQ(Bytes(rb.begin() + 32, rb.begin() + 64), B(resp->request.ephemeral_public));
    EXPECT_EQ(Bytes(rb.begin() + 64, rb.begin() + 1152), B(resp->request.ciphertext));
    EXPECT_EQ(Bytes(rb.begin() + 1152, rb.end()), B(resp->request.signature));

    // Each parses back to the same record.
    auto i2 = invite_from_bytes(ib);
    auto s2 = invite_secret_from_bytes(s);
    auto r2 = invite_request_from_bytes(rb);
    // Re-encoding each parsed record must reproduce the exact bytes, so no field is lost or
    // reordered.
    ASSERT_TRUE(i2 && s2 && r2);
    EXPECT_EQ(invite_to_bytes(*i2), ib);
    EXPECT_EQ(invite_secret_to_bytes(*s2).get(), s);
    EXPECT_EQ(invite_request_to_bytes(*r2), rb);
}

TEST(Invite, ParsersRefuseEveryTruncationAndTrailingBytes) {
    Exchange x = answered_invite();
    const Bytes ib = invite_to_bytes(x.invite);
    const Bytes sb = invite_secret_to_bytes(x.secret).get();
    const Bytes rb = invite_request_to_bytes(x.response.request);
    struct Case {
        std::string name;
        Bytes good;
        std::function<bool(ByteView)> parses;
    };
    const std::vector<Case> cases = {
        {"invite", ib, [](ByteView b) { return invite_from_bytes(b).has_value(); }},
        {"secret", sb, [](ByteView b) { return invite_secret_from_bytes(b).has_value(); }},
        {"request", rb, [](ByteView b) { return invite_request_from_bytes(b).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.parses(c.good));
        // Every length below the full size is tried, from empty up to one byte short, so the
        // parser accepts only the exact size.
        for (size_t len = 0; len < c.good.size(); ++len)
            ASSERT_FALSE(c.parses(ByteView(c.good.data(), len))) << len;
        // A single extra zero byte must also be refused.
        Bytes longer = c.good;
        longer.push_back(0);
        EXPECT_FALSE(c.parses(longer));
    }
}

TEST(Invite, BothSidesGetTheSameRootAndKey) {
    for (int round = 0; round < 3; ++round) {
        Exchange x = answered_invite();
        // The creator's secret record and the request both go through their wire forms before
        // accept, as they would when stored or relayed.
        auto secret = invite_secret_from_bytes(invite_secret_to_bytes(x.secret).get());
        auto request = invite_request_from_bytes(invite_request_to_bytes(x.response.request));
        ASSERT_TRUE(secret && request);
        auto acc = invite_accept(*secret, creator(), *request);
        ASSERT_TRUE(acc);
        EXPECT_EQ(acc->pairwise_root, x.response.pairwise_root);
        EXPECT_EQ(acc->shared_secret, x.response.shared_secret);
        EXPECT_FALSE(all_zero(acc->pairwise_root.span()));
        // The root is checked non-zero and unequal to K, which shows the root is a further
        // derivation and not K itself.
        EXPECT_NE(acc->pairwise_root, acc->shared_secret);
        EXPECT_EQ(acc->requester_identity, requester().public_key());
        EXPECT_EQ(x.response.creator_identity, creator().public_key());
    }
}

// The role byte keeps the two signatures over one transcript apart.
TEST(Invite, RoleTwoSignatureDoesNotPassAsRoleOne) {
    Exchange x = answered_invite();
    auto acc = invite_accept(x.secret, creator(), x.response.request);
    ASSERT_TRUE(acc);
    const Bytes& t = x.response.transcript;
    EXPECT_TRUE(verify_signature(creator().public_key(), transcript_statement(0x02, t), acc->signature));
    // The creator's genuine signature fails under role 0x01, and the requester's fails under role
    // 0x02.
    EXPECT_FALSE(verify_signature(creator().public_key(), transcript_statement(0x01, t), acc->signature));
    EXPECT_FALSE(verify_signature(requester().public_key(), transcript_statement(0x02, t),
                                  x.response.request.signature));

    // A request carrying a role-2 signature over the right transcript is refused.
    InviteRequest forged = x.response.request;
    // The requester signs the correct transcript, but with the creator's role byte, so the
    // statement accept expects is not what was signed.
    forged.signature = requester().sign(transcript_statement(0x02, t));
    EXPECT_FALSE(invite_accept(x.secret, creator(), forged));
}

// The requester's view of acceptances: its own is recognised; one made for
// another answer to the same invite is recognised as that one's through the
// other's transcript; neither passes for the other, nor does a role-1
// signature, a signature by anyone but the creator, or a changed transcript.
TEST(Invite, RequesterTellsItsOwnAcceptanceFromAnothers) {
    auto [invite, secret] = invite_create(creator());
    auto mine = invite_respond(invite, requester());
    // Two requesters answer one invite, so the two transcripts share the creator's fields but
    // differ in each requester's own fields.
    auto theirs = invite_respond(invite, stranger());
    ASSERT_TRUE(mine && theirs);
    auto accepted_mine = invite_accept(secret, creator(), mine->request);
    auto accepted_theirs = invite_accept(secret, creator(), theirs->request);
    ASSERT_TRUE(accepted_mine && accepted_theirs);

    const Bytes& t = mine->transcript;
    EXPECT_TRUE(invite_acceptance_holds(t, accepted_mine->signature));
    EXPECT_FALSE(invite_acceptance_holds(t, accepted_theirs->signature));

    // From one's own transcript and another's request, the other's transcript is rebuilt; the
    // equality check below confirms the result.
    const auto other = invite_transcript_for_request(t, theirs->request);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, theirs->transcript);
    EXPECT_TRUE(invite_acceptance_holds(*other, accepted_theirs->signature));
    EXPECT_FALSE(invite_acceptance_holds(*other, accepted_mine->signature));
    // One's own request rebuilds one's own transcript.
    EXPECT_EQ(invite_transcript_for_request(t, mine->request), t);

    EXPECT_FALSE(invite_acceptance_holds(t, mine->request.signature));
    EXPECT_FALSE(invite_acceptance_holds(t, stranger().sign(transcript_statement(0x02, t))));
    EXPECT_FALSE(invite_acceptance_holds(t, creator().sign(transcript_statement(0x01, t))));
    // The flipped offsets fall in the creator identity (0), the requester identity (40), the
    // ephemeral key (100, within 96 to 127), the ciphertext (2000) and the last ciphertext byte
    // (2399).
    for (const size_t at : {size_t{0}, size_t{40}, size_t{100}, size_t{2000}, size_t{2399}}) {
        Bytes changed = t;
        changed[at] ^= 0x01;
        EXPECT_FALSE(invite_acceptance_holds(changed, accepted_mine->signature)) << at;
    }
    // A transcript one byte short is refused, both for checking an acceptance and for rebuilding
    // from a request.
    EXPECT_FALSE(invite_acceptance_holds(ByteView(t).first(2399), accepted_mine->signature));
    EXPECT_FALSE(invite_transcript_for_request(ByteView(t).first(2399), theirs->request));
}

// The relay blobs of an invite: nonce, then ciphertext and tag; opened only
// whole and under the invite's own key.
TEST(Invite, RelayBlobsOpenOnlyWholeUnderTheirKey) {
    const auto key = filled(0x5a);
    const Bytes plaintext = seq(3, 64);
    const Bytes blob = seal_invite_blob(key, plaintext);
    // kInviteBlobOverhead covers the 12-byte nonce and the tag, so the blob length grows exactly
    // with the plaintext.
    ASSERT_EQ(blob.size(), kInviteBlobOverhead + plaintext.size());
    EXPECT_NE(seal_invite_blob(key, plaintext), blob);  // a fresh nonce each time
    const auto opened = open_invite_blob(key, blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->get(), plaintext);
    // The layout, opened by hand.
    const auto nonce = std::span<const uint8_t, 12>(blob.data(), 12);
    // Decrypting by hand (12-byte nonce prefix, fixed associated data, the rest as ciphertext and
    // tag) must give the plaintext, which pins the layout.
    EXPECT_EQ(aead_decrypt(key, nonce, as_bytes("velmora/invite-blob"), ByteView(blob).subspan(12)), plaintext);

    EXPECT_FALSE(open_invite_blob(filled(0x5b), blob));
    // Flipping any single byte, nonce included, must make opening fail.
    for (size_t i = 0; i < blob.size(); ++i) {
        Bytes flipped = blob;
        flipped[i] ^= 0x80;
        EXPECT_FALSE(open_invite_blob(key, flipped)) << i;
    }
    for (size_t n = 0; n < blob.size(); ++n) EXPECT_FALSE(open_invite_blob(key, ByteView(blob).first(n))) << n;
}

// Every signed byte of the invite (identity, X25519 key, encapsulation key)
// and every byte of the signature makes the invite unanswerable; the token is
// not signed, so an invite with another token is answered, for other places.
TEST(Invite, ChangingAnySignedByteOfTheInviteRefusesIt) {
    auto [invite, secret] = invite_create(creator());
    const Bytes good = invite_to_bytes(invite);
    // Bytes 0 to 1311 are identity, X25519 key, encapsulation key and signature. Each flip still
    // parses, but invite_respond must refuse it.
    for (size_t i = 0; i < 1312; ++i) {
        Bytes b = good;
        b[i] ^= 0x01;
        auto changed = invite_from_bytes(b);
        ASSERT_TRUE(changed);
        ASSERT_FALSE(invite_respond(*changed, requester())) << "byte " << i;
    }
    // Bytes 1312 to 1343 are the token. Flipping one still gives an answerable invite, but one
    // with other relay locations and another seal key.
    for (size_t i = 1312; i < 1344; ++i) {
        Bytes b = good;
        b[i] ^= 0x80;
        auto changed = invite_from_bytes(b);
        ASSERT_TRUE(changed);
        auto resp = invite_respond(*changed, requester());
        ASSERT_TRUE(resp) << "byte " << i;
        EXPECT_NE(invite_request_location(changed->token), invite_request_location(invite.token));
        EXPECT_NE(invite_seal_key(changed->token), invite_seal_key(invite.token));
        // The request itself still completes the exchange: the token is only a capability.
        EXPECT_TRUE(invite_accept(secret, creator(), resp->request));
    }
}

// Every byte of the request, its signature included, is covered.
TEST(Invite, ChangingAnyByteOfTheRequestRefusesIt) {
    Exchange x = answered_invite();
    const Bytes good = invite_request_to_bytes(x.response.request);
    // Each of the 1216 request bytes is flipped in turn; every variant parses, and accept must
    // refuse every one.
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes b = good;
        b[i] ^= 0x01;
        auto changed = invite_request_from_bytes(b);
        ASSERT_TRUE(changed);
        ASSERT_FALSE(invite_accept(x.secret, creator(), *changed)) << "byte " << i;
    }
}

TEST(Invite, AcceptRefusesForeignSecretsRequestsAndIdentities) {
    Exchange x = answered_invite();
    auto [other_invite, other_secret] = invite_create(creator());
    auto other_resp = invite_respond(other_invite, requester());
    ASSERT_TRUE(other_resp);

    struct Case {
        std::string name;
        std::function<std::optional<InviteAcceptance>()> accept;
    };
    const std::vector<Case> cases = {
        {"secret of another invite", [&] { return invite_accept(other_secret, creator(), x.response.request); }},
        {"request for another invite", [&] { return invite_accept(x.secret, creator(), other_resp->request); }},
        {"creator identity changed since the invite",
         [&] { return invite_accept(x.secret, stranger(), x.response.request); }},
        {"signature made over another transcript",
         [&] {
             InviteRequest r = x.response.request;
             r.signature = requester().sign(transcript_statement(0x01, other_resp->transcript));
             return invite_accept(x.secret, creator(), r);
         }},
        {"another identity put in front of a genuine signature",
         [&] {
             InviteRequest r = x.response.request;
             // Swapping the identity changes both the signer checked and the transcript, so the
             // requester's genuine signature no longer matches.
             r.identity = stranger().public_key();
             return invite_accept(x.secret, creator(), r);
         }},
        {"identity that is not a curve point",
         [&] {
             InviteRequest r = x.response.request;
             r.identity.fill(0xff);
             return invite_accept(x.secret, creator(), r);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.accept());
    }
    // The genuine pair still completes.
    EXPECT_TRUE(invite_accept(x.secret, creator(), x.response.request));
}

TEST(Invite, OwnInviteIsAnsweredLikeAnyOther) {
    auto [invite, secret] = invite_create(creator());
    // The creator may answer its own invite; identities are not compared.
    auto resp = invite_respond(invite, creator());
    ASSERT_TRUE(resp);
    auto acc = invite_accept(secret, creator(), resp->request);
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->pairwise_root, resp->pairwise_root);
}

TEST(Invite, TwoInvitesOfOneIdentityShareNothing) {
    auto [a, as] = invite_create(creator());
    auto [b, bs] = invite_create(creator());
    // The identity is the only field shared; keys, token and the relay locations derived from the
    // token all differ.
    EXPECT_EQ(a.identity, b.identity);
    EXPECT_NE(a.x25519_public, b.x25519_public);
    EXPECT_NE(a.mlkem_public, b.mlkem_public);
    EXPECT_NE(a.token, b.token);
    EXPECT_NE(as.x25519_secret, bs.x25519_secret);
    EXPECT_NE(as.mlkem_secret, bs.mlkem_secret);
    EXPECT_NE(invite_request_location(a.token), invite_request_location(b.token));
    EXPECT_NE(invite_acceptance_location(a.token), invite_acceptance_location(b.token));
}

// A key of small order with a signature made without any secret passes the
// plain check; neither an invite nor a request may carry one.
TEST(Invite, SmallOrderIdentityWithForgedSignatureIsRefused) {
    for (const auto& f : test::small_order_forgeries()) {
        SCOPED_TRACE(f.name);
        // Every forgery key is one that is_small_order_identity flags.
        ASSERT_TRUE(is_small_order_identity(f.key));

        // An invite: vary the X25519 key until the plain check accepts.
        auto [invite, secret] = invite_create(creator());
        invite.identity = f.key;
        invite.signature = f.signature;
        bool forged = false;
        // Up to 256 values of the first X25519 byte are tried, until the signature over the
        // changed prekey statement passes the plain check.
        for (int v = 0; v < 256 && !forged; ++v) {
            invite.x25519_public[0] = static_cast<uint8_t>(v);
            forged = verify_signature(f.key, prekey_statement(invite), f.signature);
        }
        ASSERT_TRUE(forged);
        // The plain check passes, so the refusal must come from the identity itself.
        EXPECT_FALSE(invite_respond(invite, requester()));

        // A request: vary the ephemeral key until the plain check accepts over
        // the transcript the creator rebuilds.
        auto [good_invite, good_secret] = invite_create(creator());
        auto resp = invite_respond(good_invite, requester());
        ASSERT_TRUE(resp);
        InviteRequest r = resp->request;
        r.identity = f.key;
        r.signature = f.signature;
        forged = false;
        for (int v = 0; v < 256 && !forged; ++v) {
            r.ephemeral_public[0] = static_cast<uint8_t>(v);
            // The transcript is rebuilt with the forged identity in the requester's place, as the
            // creator would rebuild it on accepting.
            const Bytes t = cat({creator().public_key(), r.identity, good_invite.x25519_public, r.ephemeral_public,
                                 good_invite.mlkem_public, r.ciphertext});
            forged = verify_signature(f.key, transcript_statement(0x01, t), f.signature);
        }
        ASSERT_TRUE(forged);
        // The forged signature passes the plain check over this transcript, yet accept must refuse
        // the small-order identity.
        EXPECT_FALSE(invite_accept(good_secret, creator(), r));
    }
}

}  // namespace
}  // namespace velmora
