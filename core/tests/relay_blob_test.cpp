// Relay blobs: known answers (computed apart from this code, with Python's
// cryptography package), round trips, and refusals of what was not sealed
// under the key and associated data.
#include <gtest/gtest.h>

#include <algorithm>

#include "relay_blob.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::hex;
using test::seq;

// Copies the characters of s into an owned buffer, for use as plaintext.
Bytes text(std::string_view s) {
    const ByteView v = as_bytes(s);
    return Bytes(v.begin(), v.end());
}

// The nonce the next seal draws: 0x40, 0x41, ...
ScopedRandomOverride fixed_nonce() {
    // The returned override must stay alive across the seal. Every seal under it draws the same
    // bytes, so each case's blob is fixed and can be compared with a known answer.
    return ScopedRandomOverride([](std::span<uint8_t> out) {
        uint8_t b = 0x40;
        for (uint8_t& x : out) x = b++;
    });
}

TEST(RelayBlob, KnownAnswers) {
    const Bytes key = seq(0x00, 32);
    struct Case {
        const char* ad;
        Bytes plaintext;
        const char* expected;
    } cases[] = {
        {"velmora/invite-blob", text("hello relay"),
         "404142434445464748494a4b903110ed1d6a9c6434ae8fc7ebf7b3465a3b197aa1ea3c98b05c4e"},
        {"velmora/migration-blob", Bytes{}, "404142434445464748494a4b187b3e15975fcc024e0b0725d3fdeeb5"},
        {"velmora/mailbox", seq(0x80, 40),
         "404142434445464748494a4b78d5fe02f6cf6886d0467c8b3762e342245df18bd069d7f8669548c076baa4f550123bd382eec451"
         "ee6cd1599f1aad94c577a12a315d7b74"},
    };
    // Each case installs a fresh override, so every seal draws the same nonce. Each expected blob
    // begins with those drawn bytes. With an empty plaintext the blob is the nonce and the tag
    // alone.
    for (const auto& c : cases) {
        const auto nonce = fixed_nonce();
        const Bytes blob = seal_relay_blob(Key32(key.data(), 32), as_bytes(c.ad), c.plaintext);
        EXPECT_EQ(to_hex(blob), c.expected) << c.ad;
        // Opens the stored answer, not the fresh blob, so the answer itself is shown to open under
        // this key and associated data.
        const auto opened = open_relay_blob(Key32(key.data(), 32), as_bytes(c.ad), hex(c.expected));
        ASSERT_TRUE(opened) << c.ad;
        EXPECT_EQ(*opened, c.plaintext) << c.ad;
    }
}

TEST(RelayBlob, EveryFlippedByteAnotherKeyOrAnotherKindIsRefused) {
    const Bytes key = seq(0x00, 32);
    const Bytes other = seq(0x01, 32);
    // 20 bytes of plaintext give 20 plus the overhead. Checking the size first means the loop
    // below covers every nonce, ciphertext and tag byte.
    const Bytes blob = seal_relay_blob(Key32(key.data(), 32), as_bytes("velmora/mailbox"), seq(0x10, 20));
    ASSERT_EQ(blob.size(), 20 + kRelayBlobOverhead);
    for (size_t i = 0; i < blob.size(); ++i) {
        Bytes flipped = blob;
        // Flipping the low bit of any single byte must make the open fail.
        flipped[i] ^= 0x01;
        EXPECT_FALSE(open_relay_blob(Key32(key.data(), 32), as_bytes("velmora/mailbox"), flipped)) << i;
    }
    // The untouched blob also fails under another key, and under another kind's associated data
    // with the right key.
    EXPECT_FALSE(open_relay_blob(Key32(other.data(), 32), as_bytes("velmora/mailbox"), blob));
    EXPECT_FALSE(open_relay_blob(Key32(key.data(), 32), as_bytes("velmora/invite-blob"), blob));
    // Every blob shorter than a nonce and a tag is refused, however it came.
    for (size_t len = 0; len < kRelayBlobOverhead; ++len)
        EXPECT_FALSE(open_relay_blob(Key32(key.data(), 32), as_bytes("velmora/mailbox"), ByteView(blob).first(len)))
            << len;
}

TEST(RelayBlob, TwoSealsOfOneMessageDiffer) {
    const Bytes key = seq(0x00, 32);
    // No override here, so each seal draws its own nonce. Two seals with the same key, data and
    // plaintext must still differ.
    const Bytes a = seal_relay_blob(Key32(key.data(), 32), as_bytes("velmora/mailbox"), seq(0, 8));
    const Bytes b = seal_relay_blob(Key32(key.data(), 32), as_bytes("velmora/mailbox"), seq(0, 8));
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velmora
