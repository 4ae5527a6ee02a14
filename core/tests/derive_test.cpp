#include <gtest/gtest.h>

#include "derive.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

TEST(PairwiseRoot, KnownAnswerAndSensitivity) {
    Bytes zero(32, 0);
    Secret<32> root = pairwise_root(Key32(zero.data(), 32));
    EXPECT_EQ(to_hex(root.span()), "a82481f915237a1dca15ea853cf3dc2a9e7570bff0f2b20ffd2081876840c876");
    Bytes changed = zero;
    changed[31] = 1;
    Secret<32> other = pairwise_root(Key32(changed.data(), 32));
    size_t same = 0;
    for (size_t i = 0; i < 32; ++i) same += root[i] == other[i];
    EXPECT_LT(same, 8u);
}

TEST(SafetyEmoji, KnownAnswers) {
    Bytes zero(32, 0);
    EXPECT_EQ(safety_emoji(Key32(zero.data(), 32)),
              "🐢 🔥 🌲 🌙 🎸 🔑 🔑 🌊 ⭐ 🌊 🎲 🌊 🍀 🌊 🐢 🍀");
    Secret<32> root = pairwise_root(Key32(zero.data(), 32));
    EXPECT_EQ(safety_emoji(root.span()), "🍎 🐳 🦉 🐳 🍀 🦉 🍀 🧭 🐳 🐢 🐢 🔑 🍎 🎸 🍎 🍀");
}

TEST(SafetyEmoji, SixteenEmojiFifteenSpaces) {
    for (uint8_t b = 0; b < 50; ++b) {
        Bytes root(32, b);
        std::string s = safety_emoji(Key32(root.data(), 32));
        EXPECT_EQ(std::count(s.begin(), s.end(), ' '), 15);
        EXPECT_NE(s.front(), ' ');
        EXPECT_NE(s.back(), ' ');
    }
}

TEST(HmacLabelId, EqualsHmacOverTheConcatenation) {
    Bytes key = test::seq(1, 32), id = test::seq(40, 32), data = test::seq(90, 5);
    std::string label = "velmora/v1/test";
    Bytes all(label.begin(), label.end());
    all.insert(all.end(), id.begin(), id.end());
    EXPECT_EQ(hmac_label_id(Key32(key.data(), 32), as_bytes(label), std::span<const uint8_t, 32>(id.data(), 32), {}),
              hmac_sha256(key, {all}));
    all.insert(all.end(), data.begin(), data.end());
    EXPECT_EQ(hmac_label_id(Key32(key.data(), 32), as_bytes(label), std::span<const uint8_t, 32>(id.data(), 32), data),
              hmac_sha256(key, {all}));
}

TEST(DeriveNonce, FirstTwelveBytesOfTheLabelledMac) {
    Bytes key = test::seq(1, 32), data = test::seq(7, 9);
    Hash32 mac = hmac_sha256(key, {as_bytes("lbl"), data});
    auto nonce = derive_nonce(Key32(key.data(), 32), as_bytes("lbl"), data);
    EXPECT_EQ(to_hex(nonce), to_hex(ByteView(mac).first(12)));
}

}  // namespace
}  // namespace velmora
