#include "pqkem.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "crypto.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::hex;
using test::seq;

using test::all_zero;
using test::B;
using test::ScriptedRandom;

// Independently computed values for fixed draws: owner X25519 secret 01..20,
// ML-KEM key-generation seed 00..3f, ephemeral X25519 secret 80..9f, message seed 40..5f.
const Bytes kOwnerSecret = seq(0x01, 32);
const Bytes kKeygenSeed = seq(0x00, 64);
const Bytes kEphemeralSecret = seq(0x80, 32);
const Bytes kMessageSeed = seq(0x40, 32);
const char* const kOwnerPublicHex = "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
const char* const kEphemeralPublicHex = "493e82fc74464a59268817623d2053c5eb8e2cc4a988b4fee179ec6b010d531d";
const char* const kX25519SharedHex = "5266019be756db8c25a94f398234f82d8fc04c95ca6375587edaf39ce04cc631";
const char* const kTranscriptSha256Hex = "0274688737444b686cc389a1458ebb3135a980a77056b748f3bf75e239d71c7d";
const char* const kHybridSecretHex = "cd7bd450d6abebba0231214a95c2c667480ec34b7f73099c1949fb89d47ecc45";

TEST(PqkemTest, KnownAnswerForFixedDraws) {
    std::optional<std::pair<HybridKeyPair, HybridPublicKey>> kp;
    {
        ScriptedRandom rng({kOwnerSecret, kKeygenSeed});
        kp.emplace(hybrid_keypair());
    }
    auto& [pair, pub] = *kp;
    EXPECT_EQ(B(pub.x25519_public), hex(kOwnerPublicHex));
    // The pair keeps the draw as is (byte 0 = 0x01 would be cleared by clamping).
    EXPECT_EQ(B(pair.x25519_secret.span()), kOwnerSecret);
    EXPECT_EQ(pair.x25519_public, pub.x25519_public);
    EXPECT_EQ(pair.mlkem_public, pub.mlkem_public);

    mlkem768::EncapsKey ek;
    mlkem768::DecapsKey dk;
    mlkem768::keygen(std::span<const uint8_t, 64>(kKeygenSeed.data(), 64), ek, dk);
    EXPECT_EQ(pub.mlkem_public, ek);
    EXPECT_EQ(pair.mlkem_secret.array(), dk);

    std::optional<std::pair<HybridCiphertext, Secret<32>>> enc;
    {
        ScriptedRandom rng({kEphemeralSecret, kMessageSeed});
        enc.emplace(hybrid_encapsulate(pub));
    }
    auto& [ct, sender_secret] = *enc;
    EXPECT_EQ(B(ct.ephemeral_public), hex(kEphemeralPublicHex));
    EXPECT_EQ(B(x25519(pair.x25519_secret, ct.ephemeral_public).span()), hex(kX25519SharedHex));

    const Bytes transcript = transcript_concat(pub.x25519_public, ct.ephemeral_public, pub.mlkem_public, ct.ciphertext);
    ASSERT_EQ(transcript.size(), kTranscriptSize);
    EXPECT_EQ(B(sha256(transcript)), hex(kTranscriptSha256Hex));
    EXPECT_EQ(B(sender_secret.span()), hex(kHybridSecretHex));

    // The decapsulating side draws nothing and reaches the same value.
    ScriptedRandom none(std::deque<Bytes>{});
    const Secret<32> receiver_secret = hybrid_decapsulate(std::move(pair), ct);
    EXPECT_EQ(B(receiver_secret.span()), hex(kHybridSecretHex));
}

TEST(PqkemTest, RoundTripAgreesAndConsumesThePair) {
    auto [pair, pub] = hybrid_keypair();
    auto [ct, sender_secret] = hybrid_encapsulate(pub);
    const Secret<32> receiver_secret = hybrid_decapsulate(std::move(pair), ct);
    EXPECT_EQ(sender_secret, receiver_secret);
    EXPECT_FALSE(all_zero(sender_secret.span()));
    // Handing the pair over leaves no secret behind in the caller.
    EXPECT_TRUE(all_zero(pair.x25519_secret.span()));
    EXPECT_TRUE(all_zero(pair.mlkem_secret.span()));
}

TEST(PqkemTest, MoveAssignmentWipesTheSource) {
    auto [pair, pub] = hybrid_keypair();
    const Secret<32> x = pair.x25519_secret;
    HybridKeyPair other;
    other = std::move(pair);
    EXPECT_EQ(other.x25519_secret, x);
    EXPECT_EQ(other.x25519_public, pub.x25519_public);
    EXPECT_EQ(other.mlkem_public, pub.mlkem_public);
    EXPECT_TRUE(all_zero(pair.x25519_secret.span()));
    EXPECT_TRUE(all_zero(pair.mlkem_secret.span()));
}

TEST(PqkemTest, TwoEncapsulationsDiffer) {
    auto [pair, pub] = hybrid_keypair();
    auto [ct1, s1] = hybrid_encapsulate(pub);
    auto [ct2, s2] = hybrid_encapsulate(pub);
    EXPECT_NE(ct1.ciphertext, ct2.ciphertext);
    EXPECT_NE(ct1.ephemeral_public, ct2.ephemeral_public);
    EXPECT_NE(s1, s2);
}

// A change to any exchanged value makes the sides disagree without an error,
// including changes that leave both component secrets as they were (bit 255
// of an X25519 key is ignored by the scalar multiplication): only the
// transcript tells those apart.
TEST(PqkemTest, AnyChangedValueMakesTheSidesDisagree) {
    struct Case {
        std::string name;
        std::function<void(HybridPublicKey&)> to_public;   // what the encapsulating side sees
        std::function<void(HybridCiphertext&)> to_cipher;  // what the decapsulating side sees
    };
    auto none_pk = [](HybridPublicKey&) {};
    auto none_ct = [](HybridCiphertext&) {};
    const std::vector<Case> cases = {
        {"ciphertext first byte", none_pk, [](HybridCiphertext& c) { c.ciphertext[0] ^= 1; }},
        {"ciphertext middle byte", none_pk, [](HybridCiphertext& c) { c.ciphertext[544] ^= 0x80; }},
        {"ciphertext last byte", none_pk, [](HybridCiphertext& c) { c.ciphertext[1087] ^= 1; }},
        {"ephemeral key first byte", none_pk, [](HybridCiphertext& c) { c.ephemeral_public[0] ^= 1; }},
        {"ephemeral key bit 255 only", none_pk, [](HybridCiphertext& c) { c.ephemeral_public[31] ^= 0x80; }},
        {"owner X25519 key first byte", [](HybridPublicKey& p) { p.x25519_public[0] ^= 1; }, none_ct},
        {"owner X25519 key bit 255 only", [](HybridPublicKey& p) { p.x25519_public[31] ^= 0x80; }, none_ct},
        {"owner encapsulation key first byte", [](HybridPublicKey& p) { p.mlkem_public[0] ^= 1; }, none_ct},
        {"owner encapsulation key last byte (rho)", [](HybridPublicKey& p) { p.mlkem_public[1183] ^= 1; },
         none_ct},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [pair, pub] = hybrid_keypair();
        HybridPublicKey seen = pub;
        c.to_public(seen);
        auto [ct, sender_secret] = hybrid_encapsulate(seen);
        c.to_cipher(ct);
        const Secret<32> receiver_secret = hybrid_decapsulate(std::move(pair), ct);
        EXPECT_NE(sender_secret, receiver_secret);
    }
}

TEST(PqkemTest, TranscriptConcatLaysOutItsFourParts) {
    const Bytes a = seq(0x00, 32), b = seq(0x20, 32), c = {0xc0, 0xc1, 0xc2}, d = {0xd0};
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    expected.insert(expected.end(), d.begin(), d.end());
    EXPECT_EQ(transcript_concat(std::span<const uint8_t, 32>(a.data(), 32), std::span<const uint8_t, 32>(b.data(), 32),
                                c, d),
              expected);
    EXPECT_EQ(transcript_concat(std::span<const uint8_t, 32>(a.data(), 32), std::span<const uint8_t, 32>(b.data(), 32),
                                {}, {})
                  .size(),
              64u);
}

TEST(PqkemTest, PublicKeyBytesPutX25519First) {
    HybridPublicKey pk;
    pk.x25519_public.fill(0xaa);
    pk.mlkem_public.fill(0xbb);
    pk.mlkem_public[0] = 0x01;
    const Bytes b = hybrid_public_key_to_bytes(pk);
    ASSERT_EQ(b.size(), kHybridPublicKeySize);
    EXPECT_EQ(b[0], 0xaa);
    EXPECT_EQ(b[31], 0xaa);
    EXPECT_EQ(b[32], 0x01);
    EXPECT_EQ(b[1215], 0xbb);

    auto back = hybrid_public_key_from_bytes(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->x25519_public, pk.x25519_public);
    EXPECT_EQ(back->mlkem_public, pk.mlkem_public);

    for (size_t len : {size_t{0}, size_t{1215}, size_t{1217}}) {
        Bytes wrong = b;
        wrong.resize(len, 0);
        EXPECT_FALSE(hybrid_public_key_from_bytes(wrong)) << len;
    }
}

// A prekey pair made the way the prekey generator makes one.
std::pair<PrekeySecret, PrekeyBundle> make_prekey(uint8_t id_byte) {
    PrekeySecret secret;
    PrekeyBundle bundle;
    secret.id.fill(id_byte);
    bundle.id = secret.id;
    random_bytes(secret.x25519_secret.span());
    bundle.x25519_public = x25519_public(secret.x25519_secret);
    Secret<64> seed;
    random_bytes(seed.span());
    mlkem768::EncapsKey ek;
    mlkem768::keygen(seed, ek, secret.mlkem_secret.array());
    bundle.mlkem_public.assign(ek.begin(), ek.end());
    return {secret, bundle};
}

PrekeyHeader header_of(const PrekeyEncapsulation& e) {
    return PrekeyHeader{e.id, e.ephemeral_public, Bytes(e.ciphertext.begin(), e.ciphertext.end())};
}

TEST(PqkemTest, PrekeyRoundTrip) {
    auto [secret, bundle] = make_prekey(0x42);
    auto enc = encapsulate_to_prekey(bundle);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->id, bundle.id);
    auto got = decapsulate_with_prekey(secret, header_of(*enc));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, enc->x25519_shared);
    EXPECT_EQ(got->second, enc->mlkem_shared);
    EXPECT_NE(enc->x25519_shared, enc->mlkem_shared);

    // A changed ciphertext is not an error: implicit rejection gives another secret.
    PrekeyHeader changed = header_of(*enc);
    changed.ciphertext[10] ^= 1;
    auto other = decapsulate_with_prekey(secret, changed);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->first, enc->x25519_shared);
    EXPECT_NE(other->second, enc->mlkem_shared);
}

// The prekey variant draws like the hybrid encapsulation (ephemeral secret,
// then message seed) and yields its two component secrets, X25519 first: fed
// through the hybrid combination with the transcript they give the known
// hybrid secret.
TEST(PqkemTest, PrekeyComponentsMatchTheKnownAnswer) {
    PrekeySecret secret;
    PrekeyBundle bundle;
    std::copy(kOwnerSecret.begin(), kOwnerSecret.end(), secret.x25519_secret.data());
    bundle.x25519_public = x25519_public(secret.x25519_secret);
    mlkem768::EncapsKey ek;
    mlkem768::keygen(std::span<const uint8_t, 64>(kKeygenSeed.data(), 64), ek, secret.mlkem_secret.array());
    bundle.mlkem_public.assign(ek.begin(), ek.end());

    std::optional<PrekeyEncapsulation> enc;
    {
        ScriptedRandom rng({kEphemeralSecret, kMessageSeed});
        enc = encapsulate_to_prekey(bundle);
    }
    ASSERT_TRUE(enc);
    EXPECT_EQ(B(enc->ephemeral_public), hex(kEphemeralPublicHex));
    EXPECT_EQ(B(enc->x25519_shared.span()), hex(kX25519SharedHex));
    const Bytes transcript = transcript_concat(bundle.x25519_public, enc->ephemeral_public, ek, enc->ciphertext);
    EXPECT_EQ(B(sha256(transcript)), hex(kTranscriptSha256Hex));
    EXPECT_EQ(B(hybrid_combine(enc->x25519_shared, enc->mlkem_shared, transcript).span()), hex(kHybridSecretHex));

    auto got = decapsulate_with_prekey(secret, header_of(*enc));
    ASSERT_TRUE(got);
    EXPECT_EQ(B(got->first.span()), hex(kX25519SharedHex));
    EXPECT_EQ(got->second, enc->mlkem_shared);
}

TEST(PqkemTest, PrekeyBundleWithWrongKeyLengthIsRefused) {
    auto [secret, bundle] = make_prekey(0x01);
    for (size_t len : {size_t{0}, size_t{1183}, size_t{1185}}) {
        PrekeyBundle b = bundle;
        b.mlkem_public.resize(len, 0);
        EXPECT_FALSE(encapsulate_to_prekey(b)) << len;
    }
}

TEST(PqkemTest, PrekeyHeaderForAnotherIdOrWrongCiphertextLengthIsRefused) {
    auto [secret, bundle] = make_prekey(0x07);
    auto enc = encapsulate_to_prekey(bundle);
    ASSERT_TRUE(enc);
    struct Case {
        std::string name;
        std::function<void(PrekeyHeader&)> change;
    };
    const std::vector<Case> cases = {
        {"other id, first byte", [](PrekeyHeader& h) { h.id[0] ^= 1; }},
        {"other id, last byte", [](PrekeyHeader& h) { h.id[15] ^= 1; }},
        {"ciphertext 1087 bytes", [](PrekeyHeader& h) { h.ciphertext.pop_back(); }},
        {"ciphertext 1089 bytes", [](PrekeyHeader& h) { h.ciphertext.push_back(0); }},
        {"ciphertext empty", [](PrekeyHeader& h) { h.ciphertext.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrekeyHeader h = header_of(*enc);
        ASSERT_TRUE(decapsulate_with_prekey(secret, h));
        c.change(h);
        EXPECT_FALSE(decapsulate_with_prekey(secret, h));
    }
}

}  // namespace
}  // namespace velmora
