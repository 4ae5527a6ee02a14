/*
 * Tests prekey generation, the sealed and signed bundle formats, sender-side usability checks,
 * header parsing, pruning and the secret-store record format. The helpers build deterministic
 * identities, seal keys, patterned bundles and patterned secrets, so every field's offset and byte
 * order shows in hex. Scripted random draws fix the id, X25519 secret and ML-KEM seed that
 * prekey_generate and prekeys_replenish consume, in that order. seal_raw builds blobs the way the
 * seal does but with a free nonce and plaintext, so opening can be shown to enforce more than
 * authentication.
 */
#include "prekey.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "derive.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::B;
using test::hex;
using test::seq;

// Only a fixed expiry value shared by the tests; kExpires - 1 serves as a time just before expiry.
constexpr uint64_t kExpires = 1'700'000'000 + 1'209'600;

// Seeds filled with one byte make each owner deterministic, and different bytes give distinct
// signers, as with 0x56 and 0x57 below.
Identity identity_of(uint8_t b) {
    std::array<uint8_t, 32> seed;
    seed.fill(b);
    return Identity::from_seed(seed);
}

// A 32-byte key filled with b, so key_of(0x62) and key_of(0x63) are two different seal keys.
Secret<32> key_of(uint8_t b) {
    std::array<uint8_t, 32> k;
    k.fill(b);
    return Secret<32>(k);
}

// A bundle whose fields are distinct byte runs, so a field at the wrong offset shows.
PrekeyBundle patterned_bundle() {
    // Field sizes here are 16 for the id, 32 for the X25519 key and 64 for the signature, plus
    // 1184 for the ML-KEM key.
    PrekeyBundle b;
    auto id = seq(0x10, 16), x = seq(0x40, 32), sig = seq(0x80, 64);
    std::copy(id.begin(), id.end(), b.id.begin());
    std::copy(x.begin(), x.end(), b.x25519_public.begin());
    std::copy(sig.begin(), sig.end(), b.signature.begin());
    // Eight distinct bytes let the expected hex "0102030405060708" show big-endian order.
    b.expires = 0x0102030405060708;
    b.mlkem_public = seq(0xc0, mlkem768::kEncapsKeySize);
    return b;
}

// A secret with recognisable fields, without running key generation.
PrekeySecret patterned_secret(uint8_t id_byte, uint64_t expires) {
    PrekeySecret s;
    s.id.fill(id_byte);
    s.expires = expires;
    // The id byte plus one and plus two mark the two secrets, so id 0x05 gives X25519 bytes 0x06
    // and ML-KEM bytes 0x07 in the record test.
    s.x25519_secret.array().fill(static_cast<uint8_t>(id_byte + 1));
    s.mlkem_secret.array().fill(static_cast<uint8_t>(id_byte + 2));
    return s;
}

// Output is the nonce followed by the AEAD ciphertext with empty associated data, the same shape
// seal_prekey_bundle produces.
Bytes seal_raw(Key32 key, std::span<const uint8_t, 12> nonce, ByteView plain) {
    Bytes out(nonce.begin(), nonce.end());
    const Bytes ct = aead_encrypt(key, nonce, {}, plain);
    out.insert(out.end(), ct.begin(), ct.end());
    return out;
}

// Only the first 12 bytes are pinned, because the nonce depends only on the seal key and the id.
TEST(PrekeyKnownAnswers, SealNonceComesFromSealKeyAndId) {
    PrekeyBundle bundle = patterned_bundle();
    bundle.id.fill(0xbb);
    const Bytes blob = seal_prekey_bundle(key_of(0xaa), bundle);
    EXPECT_EQ(to_hex(ByteView(blob).first(12)), "2c708caaf02deca0520674e8");
}

TEST(PrekeyFormat, SealedBundleIsNonceThenPlainBundleInItsOwnOrder) {
    const PrekeyBundle bundle = patterned_bundle();
    const Secret<32> key = key_of(0x21);
    const Bytes blob = seal_prekey_bundle(key, bundle);
    // 1332 = 12-byte nonce + 1304-byte plain bundle (16 + 32 + 8 + 64 + 1184) + 16-byte tag.
    ASSERT_EQ(blob.size(), 1332u);

    // Decrypts the tail using the blob's own first 12 bytes as the nonce and empty associated
    // data.
    const auto plain = aead_decrypt(key, std::span<const uint8_t, 12>(blob.data(), 12), {}, ByteView(blob).subspan(12));
    ASSERT_TRUE(plain);
    // id, X25519 key, expires, signature, ML-KEM key.
    const std::string expected = to_hex(seq(0x10, 16)) + to_hex(seq(0x40, 32)) + "0102030405060708" +
                                 to_hex(seq(0x80, 64)) + to_hex(seq(0xc0, 1184));
    EXPECT_EQ(to_hex(*plain), expected);
}

TEST(PrekeyFormat, SignedMessageIsLabelIdKeysThenExpiry) {
    const PrekeyBundle bundle = patterned_bundle();
    const auto message = prekey_bundle_message(bundle);
    ASSERT_TRUE(message);
    // 1264 = 24-byte label + 16 + 32 + 1184 + 8; unlike the plain bundle, the expiry comes last
    // and the signature is left out.
    ASSERT_EQ(message->size(), 1264u);
    const std::string expected = to_hex(as_bytes("velmora/v1/prekey-bundle")) + to_hex(seq(0x10, 16)) +
                                 to_hex(seq(0x40, 32)) + to_hex(seq(0xc0, 1184)) + "0102030405060708";
    EXPECT_EQ(to_hex(*message), expected);

    PrekeyBundle short_key = bundle;
    short_key.mlkem_public.pop_back();
    // An ML-KEM key one byte short makes building the message fail instead of yielding a shorter
    // message.
    EXPECT_FALSE(prekey_bundle_message(short_key));
}

// Draws: id, X25519 secret, ML-KEM seed. The X25519 secret is kept as drawn
// (here with the bits clamping would change) and the bundle is signed.
TEST(PrekeyGenerate, UsesItsDrawsInOrderAndSignsTheBundle) {
    const Identity owner = identity_of(0x51);
    const Bytes id = seq(0x01, 16);
    const Bytes x(32, 0xff);
    const Bytes seed = seq(0x30, 64);
    std::pair<PrekeySecret, PrekeyBundle> made;
    {
        test::ScriptedRandom rng({id, x, seed});
        made = prekey_generate(owner, kExpires);
    }
    const auto& [secret, bundle] = made;
    EXPECT_EQ(B(secret.id), id);
    EXPECT_EQ(bundle.id, secret.id);
    EXPECT_EQ(B(secret.x25519_secret.span()), x);
    EXPECT_EQ(bundle.x25519_public, x25519_public(secret.x25519_secret));

    mlkem768::EncapsKey ek;
    mlkem768::DecapsKey dk;
    // Runs key generation again from the same 64-byte seed to get the keys the bundle and secret
    // must hold.
    mlkem768::keygen(std::span<const uint8_t, 64>(seed.data(), 64), ek, dk);
    EXPECT_EQ(bundle.mlkem_public, B(ek));
    EXPECT_EQ(secret.mlkem_secret.array(), dk);
    EXPECT_EQ(secret.expires, kExpires);
    EXPECT_EQ(bundle.expires, kExpires);
    EXPECT_TRUE(verify_signature(owner.public_key(), *prekey_bundle_message(bundle), bundle.signature));
}

// Uses real randomness: two bundles made back to back must differ in their id and in both key
// pairs.
TEST(PrekeyGenerate, TwoInARowShareNothing) {
    const Identity owner = identity_of(0x52);
    const auto [s1, b1] = prekey_generate(owner, kExpires);
    const auto [s2, b2] = prekey_generate(owner, kExpires);
    EXPECT_NE(s1.id, s2.id);
    EXPECT_NE(s1.x25519_secret, s2.x25519_secret);
    EXPECT_NE(b1.mlkem_public, b2.mlkem_public);
    EXPECT_NE(s1.mlkem_secret, s2.mlkem_secret);
}

TEST(PrekeyReplenish, AddsSecretsAndReturnsBundlesInOrderMade) {
    const Identity owner = identity_of(0x53);
    PrekeyStore store;
    // One existing secret, so after three more the store must hold four.
    store.emplace(patterned_secret(0x77, kExpires).id, patterned_secret(0x77, kExpires));
    std::vector<PrekeyBundle> bundles;
    {
        // Nine draws are three prekeys times (id, X25519, seed); ids 0x30, 0x10, 0x20 are out of
        // order, so the expected order proves creation order rather than id order.
        test::ScriptedRandom rng({Bytes(16, 0x30), Bytes(32, 1), Bytes(64, 1), Bytes(16, 0x10), Bytes(32, 2),
                                  Bytes(64, 2), Bytes(16, 0x20), Bytes(32, 3), Bytes(64, 3)});
        bundles = prekeys_replenish(store, owner, 3, kExpires);
    }
    ASSERT_EQ(bundles.size(), 3u);
    EXPECT_EQ(bundles[0].id[0], 0x30);
    EXPECT_EQ(bundles[1].id[0], 0x10);
    EXPECT_EQ(bundles[2].id[0], 0x20);
    ASSERT_EQ(store.size(), 4u);
    for (const PrekeyBundle& b : bundles) {
        ASSERT_TRUE(store.count(b.id));
        EXPECT_EQ(x25519_public(store.at(b.id).x25519_secret), b.x25519_public);
        EXPECT_TRUE(prekey_bundle_usable(b, owner.public_key(), kExpires - 1));
    }
}

TEST(PrekeyReplenish, ASecondSecretUnderTheSameIdReplacesTheFirst) {
    const Identity owner = identity_of(0x54);
    PrekeyStore store;
    std::vector<PrekeyBundle> bundles;
    {
        // Both ids are 0x0a bytes, so the store keeps one entry, the second secret with X25519
        // bytes of 2, while both bundles are still returned.
        test::ScriptedRandom rng({Bytes(16, 0x0a), Bytes(32, 1), Bytes(64, 1), Bytes(16, 0x0a), Bytes(32, 2),
                                  Bytes(64, 2)});
        bundles = prekeys_replenish(store, owner, 2, kExpires);
    }
    ASSERT_EQ(store.size(), 1u);
    EXPECT_EQ(B(store.begin()->second.x25519_secret.span()), Bytes(32, 2));
    EXPECT_EQ(x25519_public(store.begin()->second.x25519_secret), bundles[1].x25519_public);
}

TEST(PrekeySeal, OpensToTheSameBundle) {
    const Identity owner = identity_of(0x55);
    const auto [secret, bundle] = prekey_generate(owner, kExpires);
    const Secret<32> key = key_of(0x61);
    const Bytes blob = seal_prekey_bundle(key, bundle);
    EXPECT_EQ(blob.size(), kSealedPrekeyBundleSize);
    const auto opened = open_prekey_bundle(key, blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, bundle);
}

TEST(PrekeySeal, EveryChangedByteOrWrongLengthIsRefused) {
    const PrekeyBundle bundle = patterned_bundle();
    const Secret<32> key = key_of(0x62);
    const Bytes blob = seal_prekey_bundle(key, bundle);
    // Flips one bit in each byte in turn, covering nonce, ciphertext and tag.
    for (size_t i = 0; i < blob.size(); ++i) {
        Bytes changed = blob;
        changed[i] ^= 0x01;
        EXPECT_FALSE(open_prekey_bundle(key, changed)) << "byte " << i;
    }
    // 0 is empty, 12 is a nonce alone, 13 is one byte more, 28 is a nonce plus a tag with no
    // plaintext, and the last is one byte short.
    for (size_t len : {size_t{0}, size_t{12}, size_t{13}, size_t{28}, blob.size() - 1}) {
        EXPECT_FALSE(open_prekey_bundle(key, ByteView(blob).first(len))) << len;
    }
    Bytes longer = blob;
    longer.push_back(0);
    EXPECT_FALSE(open_prekey_bundle(key, longer));
    EXPECT_FALSE(open_prekey_bundle(key_of(0x63), blob));
}

// Blobs that authenticate under the seal key but break another rule.
TEST(PrekeySeal, AuthenticBlobsThatBreakTheLayoutAreRefused) {
    const PrekeyBundle bundle = patterned_bundle();
    const Secret<32> key = key_of(0x64);
    const Bytes good = seal_prekey_bundle(key, bundle);
    const auto plain = aead_decrypt(key, std::span<const uint8_t, 12>(good.data(), 12), {}, ByteView(good).subspan(12));
    ASSERT_TRUE(plain);
    // The nonce is derived as the seal derives it, so seal_raw can make blobs that authenticate.
    const auto nonce = derive_nonce(key, as_bytes(kPrekeyNonceLabel), bundle.id);

    std::array<uint8_t, 12> other_nonce = nonce;
    // The blob still authenticates under this nonce but no longer matches the nonce derived from
    // the id inside.
    other_nonce[0] ^= 0x80;
    Bytes longer = *plain;
    longer.push_back(0);
    struct Case {
        std::string name;
        Bytes blob;
    };
    const std::vector<Case> cases = {
        {"nonce not derived from the id", seal_raw(key, other_nonce, *plain)},
        {"plain bundle 1303 bytes", seal_raw(key, nonce, ByteView(*plain).first(1303))},
        {"plain bundle 1305 bytes", seal_raw(key, nonce, longer)},
    };
    // Shows that seal_raw with the derived nonce and the full plaintext opens, so each refusal
    // below comes from its one broken rule.
    EXPECT_TRUE(open_prekey_bundle(key, seal_raw(key, nonce, *plain)));  // the control opens
    for (const Case& c : cases) EXPECT_FALSE(open_prekey_bundle(key, c.blob)) << c.name;
}

// Opening does not judge a bundle; the sender's checks do.
TEST(PrekeySeal, ForgedOrExpiredBundlesOpenButAreNotUsable) {
    const Identity owner = identity_of(0x56);
    const Identity other = identity_of(0x57);
    const auto [secret, bundle] = prekey_generate(owner, kExpires);
    const Secret<32> key = key_of(0x65);

    // A bad signature still opens and comes back byte for byte, because opening checks only the
    // seal and the layout.
    PrekeyBundle forged = bundle;
    forged.signature[10] ^= 0x01;
    const auto opened = open_prekey_bundle(key, seal_prekey_bundle(key, forged));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, forged);

    EXPECT_TRUE(prekey_bundle_usable(bundle, owner.public_key(), kExpires - 1));
    struct Case {
        std::string name;
        std::function<void(PrekeyBundle&)> change;
        uint64_t now;
        bool use_other_identity;
    };
    const std::vector<Case> cases = {
        {"expires now", [](PrekeyBundle&) {}, kExpires, false},
        {"expired long ago", [](PrekeyBundle&) {}, kExpires + 100000, false},
        {"signature flipped", [](PrekeyBundle& b) { b.signature[63] ^= 0x01; }, kExpires - 1, false},
        {"signed by someone else", [](PrekeyBundle&) {}, kExpires - 1, true},
        {"id changed", [](PrekeyBundle& b) { b.id[0] ^= 0x01; }, kExpires - 1, false},
        {"X25519 key changed", [](PrekeyBundle& b) { b.x25519_public[5] ^= 0x01; }, kExpires - 1, false},
        {"ML-KEM key changed", [](PrekeyBundle& b) { b.mlkem_public[1000] ^= 0x01; }, kExpires - 1, false},
        {"expiry extended", [](PrekeyBundle& b) { b.expires += 1; }, kExpires - 1, false},
        {"ML-KEM key 1183 bytes", [](PrekeyBundle& b) { b.mlkem_public.pop_back(); }, kExpires - 1, false},
    };
    for (const Case& c : cases) {
        PrekeyBundle b = bundle;
        c.change(b);
        // Only this case swaps in the other identity as the key the signature is checked against.
        const auto& signer = c.use_other_identity ? other : owner;
        EXPECT_FALSE(prekey_bundle_usable(b, signer.public_key(), c.now)) << c.name;
    }
}

TEST(PrekeyHeaderFormat, ExactlyIdEphemeralKeyCiphertext) {
    // Counting bytes make each field's start visible: the id at 0x00, the ephemeral key at offset
    // 16 (0x10) and the ciphertext at 48 (0x30), totalling 16 + 32 + 1088.
    const Bytes bytes = seq(0x00, 1136);
    const auto header = prekey_header_from_bytes(bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(B(header->id), seq(0x00, 16));
    EXPECT_EQ(B(header->ephemeral_public), seq(0x10, 32));
    EXPECT_EQ(header->ciphertext, seq(0x30, 1088));

    Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(prekey_header_from_bytes(ByteView(bytes).first(1135)));
    EXPECT_FALSE(prekey_header_from_bytes(longer));
    EXPECT_FALSE(prekey_header_from_bytes({}));
}

TEST(PrekeyPrune, ASecretExpiringAtTheCutoffGoesOneSecondLaterStays) {
    constexpr uint64_t kCutoff = 5000;
    PrekeyStore store;
    // Expiries 0, cutoff - 1, cutoff, cutoff + 1 and the maximum; a secret goes when expires <=
    // cutoff, so only ids 4 and 5 remain.
    for (auto [id, expires] : {std::pair<uint8_t, uint64_t>{1, 0}, {2, kCutoff - 1}, {3, kCutoff}, {4, kCutoff + 1},
                               {5, UINT64_MAX}})
        store.emplace(patterned_secret(id, expires).id, patterned_secret(id, expires));
    prekeys_prune(store, kCutoff);
    std::set<uint8_t> left;
    for (const auto& [id, s] : store) left.insert(id[0]);
    EXPECT_EQ(left, (std::set<uint8_t>{4, 5}));
}

TEST(PrekeyRecords, AscendingIdOrderWithFixedLayout) {
    PrekeyStore store;
    store.emplace(patterned_secret(0x20, 7).id, patterned_secret(0x20, 7));
    store.emplace(patterned_secret(0x05, 0x0102030405060708).id, patterned_secret(0x05, 0x0102030405060708));
    // 0x05 is inserted second yet comes out first, so records follow ascending id, not insertion
    // order.
    const auto records = prekey_secrets_to_records(store);
    ASSERT_EQ(records.size(), 2u);
    // Record layout: 16-byte id, 8-byte big-endian expiry, 32-byte X25519 secret and 2400-byte
    // ML-KEM secret, 2456 bytes in all.
    const std::string first = to_hex(Bytes(16, 0x05)) + "0102030405060708" + to_hex(Bytes(32, 0x06)) +
                              to_hex(Bytes(2400, 0x07));
    EXPECT_EQ(to_hex(records[0].span()), first);
    EXPECT_EQ(records[1][0], 0x20);

    PrekeyStore back;
    std::vector<ByteView> views;
    for (const auto& r : records) views.push_back(r.span());
    prekey_secrets_from_records(back, views);
    // Loading the records back must give a store equal to the original.
    EXPECT_EQ(back, store);
}

TEST(PrekeyRecords, WrongLengthRecordsAreSkippedAndALaterDuplicateWins) {
    PrekeyStore source;
    source.emplace(patterned_secret(0x01, 10).id, patterned_secret(0x01, 10));
    const auto record = prekey_secrets_to_records(source).front();
    const Bytes full = B(record.span());
    Bytes longer = full;
    longer.push_back(0);
    Bytes second = full;
    // Offset 24 (16 + 8) is the first X25519 byte, which patterned_secret(0x01) set to 0x02.
    second[16 + 8] ^= 0xff;  // same id, another X25519 secret

    PrekeyStore store;
    // The 2455- and 2457-byte records are skipped; full and second share an id, and the later one
    // is kept.
    const std::vector<ByteView> records = {ByteView(full).first(2455), longer, full, second};
    prekey_secrets_from_records(store, records);
    ASSERT_EQ(store.size(), 1u);
    EXPECT_EQ(store.begin()->second.x25519_secret[0], static_cast<uint8_t>(0x02 ^ 0xff));
}

}  // namespace
}  // namespace velmora
