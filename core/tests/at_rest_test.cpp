// The at-rest seal, the identity blob and key checks, and the device key bytes.
#include <gtest/gtest.h>

#include <string>

#include "crypto.hpp"
#include "identity.hpp"
#include "keystore.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::hex;
using test::seq;

ScopedRandomOverride fixed_salt() {
    return ScopedRandomOverride([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0xa5); });
}

// The three labels seal plaintexts of 32, 1 and 0 bytes under one device key, so the expected
// blobs differ in length by exactly those sizes. Each blob is then opened again with the same key
// and label to confirm the round trip.
TEST(SealAtRest, KnownAnswers) {
    Bytes devkey = seq(0x00, 32);
    struct Case {
        const char* label;
        Bytes plaintext;
        const char* expected;
    } cases[] = {
        {"velmora/identity-at-rest/v1", seq(0x40, 32),
         "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5e4590e274aafc1d4136fb1220a616c3a45a85b8543a6033aeaf1248f18bcc056886c26f9"
         "d9da62a8f872c6579bdeacc5"},
        {"velmora/contacts-at-rest/v1", Bytes{0x01}, "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a513fe01f6816191fc7466079422f00ff908"},
        {"velmora/message-log-at-rest/v1", Bytes{}, "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5ee4d1d424dc30735c6c0ce52f24e9586"},
    };
    for (const auto& c : cases) {
        // A new guard for each case, held for the whole iteration so that both the seal and the
        // comparison see the pinned salt.
        auto salt = fixed_salt();
        Bytes blob = seal_at_rest(Key32(devkey.data(), 32), as_bytes(c.label), c.plaintext);
        EXPECT_EQ(to_hex(blob), c.expected) << c.label;
        auto opened = open_at_rest(Key32(devkey.data(), 32), as_bytes(c.label), blob);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, c.plaintext);
    }
}

// No override here, so two seals of the same empty plaintext must differ because each draws its
// own salt. The 32-byte size of an empty seal is the whole overhead a seal adds.
TEST(SealAtRest, FreshSaltEachTimeAndEmptyPlaintext) {
    Bytes devkey = seq(1, 32);
    Bytes a = seal_at_rest(Key32(devkey.data(), 32), as_bytes("l"), {});
    Bytes b = seal_at_rest(Key32(devkey.data(), 32), as_bytes("l"), {});
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    auto opened = open_at_rest(Key32(devkey.data(), 32), as_bytes("l"), a);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

// A 20-byte plaintext whose seal has its top bit flipped at each position in turn. Every byte of
// the blob, not just the ciphertext, must be covered by the check.
TEST(SealAtRest, RefusesEveryAlterationLabelAndKey) {
    Bytes devkey = seq(1, 32), other = seq(2, 32);
    Bytes pt = seq(9, 20);
    Bytes blob = seal_at_rest(Key32(devkey.data(), 32), as_bytes("velmora/contacts-at-rest/v1"), pt);
    for (size_t i = 0; i < blob.size(); ++i) {
        Bytes bad = blob;
        bad[i] ^= 0x80;
        EXPECT_FALSE(open_at_rest(Key32(devkey.data(), 32), as_bytes("velmora/contacts-at-rest/v1"), bad)) << i;
    }
    // All four lengths are shorter than the 32-byte smallest seal, so open_at_rest must refuse
    // them without reading past the view.
    for (size_t len : {0, 15, 16, 31}) {
        EXPECT_FALSE(open_at_rest(Key32(devkey.data(), 32), as_bytes("velmora/contacts-at-rest/v1"),
                                  ByteView(blob).first(len)))
            << len;
    }
    // Same key but another store's label: the label is bound into the seal, so a blob cannot be
    // opened as a different store.
    EXPECT_FALSE(open_at_rest(Key32(devkey.data(), 32), as_bytes("velmora/identity-at-rest/v1"), blob));
    EXPECT_FALSE(open_at_rest(Key32(other.data(), 32), as_bytes("velmora/contacts-at-rest/v1"), blob));
}

// A sealed identity has exactly kIdentityBlobSize bytes. The reopened identity must have the same
// public key and sign in a way the original key verifies.
TEST(IdentityBlob, RoundTripAndWrongPlaintextLengths) {
    Bytes devkey = seq(0, 32);
    Identity id = generate_identity();
    Bytes blob = seal_identity(id, Key32(devkey.data(), 32));
    ASSERT_EQ(blob.size(), kIdentityBlobSize);
    auto opened = open_identity(Key32(devkey.data(), 32), blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->public_key(), id.public_key());
    Signature sig = opened->sign(as_bytes("msg"));
    EXPECT_TRUE(verify_signature(id.public_key(), as_bytes("msg"), sig));

    // Plaintexts of 31 and 33 bytes sealed under the identity label are authentic seals, so
    // open_identity has to refuse them by checking the opened length, not by failing the seal.
    for (size_t len : {31, 33}) {
        Bytes wrong = seal_at_rest(Key32(devkey.data(), 32), as_bytes(kIdentityLabel), seq(0, len));
        EXPECT_FALSE(open_identity(Key32(devkey.data(), 32), wrong)) << len;
    }
}

TEST(IdentityBlob, PublicKeyFollowsRfc8032FromTheSeed) {
    // RFC 8032 7.1 TEST 1.
    auto seed = test::hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    Identity id = Identity::from_seed(seed);
    EXPECT_EQ(to_hex(id.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

// The weak keys are exactly the public keys the edge-case vectors flag as of
// low order, in every encoding they use; a key made from a seed is never one.
TEST(IdentityKey, SmallOrderKeysAreTheLowOrderPoints) {
    size_t low_order = 0;
    for (const auto& c : test::read_vectors("ed25519_cctv_edgecases.txt")) {
        const auto pk = test::hex_array<32>(c.str("pk"));
        // Both the flags list and the wanted flag are wrapped in commas, so only a whole entry
        // named low_order_A matches, never part of a longer flag name.
        const bool flagged = ("," + c.str("flags") + ",").find(",low_order_A,") != std::string::npos;
        low_order += flagged;
        EXPECT_EQ(is_small_order_identity(pk), flagged) << "number " << c.str("number");
    }
    // Makes sure the vector file flagged at least one key; with none, the loop above would check
    // nothing.
    EXPECT_GT(low_order, 0u);
    EXPECT_FALSE(is_small_order_identity(Identity::from_seed(test::filled(0x10)).public_key()));
}

// A forged signature under a key of small order passes the plain check and
// is refused by the check used for keys from outside; a genuine one passes both.
TEST(IdentityKey, IdentitySignatureCheckRefusesSmallOrderKeys) {
    // Each forgery is tried on all 256 one-byte messages until the plain check accepts one. The
    // assertion confirms the forgery really works before the stricter check is tried on that same
    // message.
    for (const auto& f : test::small_order_forgeries()) {
        SCOPED_TRACE(f.name);
        Bytes message(1, 0);
        bool forged = false;
        for (int v = 0; v < 256 && !forged; ++v) {
            message[0] = static_cast<uint8_t>(v);
            forged = verify_signature(f.key, message, f.signature);
        }
        ASSERT_TRUE(forged);
        EXPECT_FALSE(verify_identity_signature(f.key, message, f.signature));
    }
    // A genuine key from a seed must pass the stricter check, and changing one message bit must
    // still make it fail.
    const Identity id = Identity::from_seed(test::filled(0x10));
    const Bytes message = seq(0, 40);
    const Signature sig = id.sign(message);
    EXPECT_TRUE(verify_identity_signature(id.public_key(), message, sig));
    Bytes other = message;
    other[0] ^= 1;
    EXPECT_FALSE(verify_identity_signature(id.public_key(), other, sig));
}

TEST(DeviceKeyBytes, OnlyExactly32BytesAreAKey) {
    // Any length other than 32 gives no key; the accepted key holds the file's 32 bytes unchanged.
    for (size_t len : {0, 1, 31, 33, 64}) EXPECT_FALSE(device_key_from_bytes(Bytes(len, 0x42))) << len;
    const Bytes file = seq(0x20, 32);
    const auto key = device_key_from_bytes(file);
    ASSERT_TRUE(key);
    EXPECT_EQ(Bytes(key->data(), key->data() + 32), file);
}

}  // namespace
}  // namespace velmora
