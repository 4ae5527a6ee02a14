/*
 * Pins the key-derivation helpers to fixed expected outputs and checks a few structural
 * properties: pairwise_root on an all-zero key and on a one-bit change, the 16-emoji safety
 * string, hmac_label_id over a label, an id and optional data, and the 12-byte nonce from
 * derive_nonce.
 */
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
    // Counts the byte positions where the two roots agree; for unrelated 32-byte outputs about one
    // match is expected, so fewer than eight means one changed input bit moved most of the output.
    for (size_t i = 0; i < 32; ++i) same += root[i] == other[i];
    EXPECT_LT(same, 8u);
}

TEST(SafetyEmoji, KnownAnswers) {
    Bytes zero(32, 0);
    EXPECT_EQ(safety_emoji(Key32(zero.data(), 32)),
              "🐢 🔥 🌲 🌙 🎸 🔑 🔑 🌊 ⭐ 🌊 🎲 🌊 🍀 🌊 🐢 🍀");
    Secret<32> root = pairwise_root(Key32(zero.data(), 32));
    // The root derived from the zero key gives a different string than the zero key itself, so
    // safety_emoji runs on whatever 32 bytes it is handed.
    EXPECT_EQ(safety_emoji(root.span()), "🍎 🐳 🦉 🐳 🍀 🦉 🍀 🧭 🐳 🐢 🐢 🔑 🍎 🎸 🍎 🍀");
}

TEST(SafetyEmoji, SixteenEmojiFifteenSpaces) {
    // Fifty inputs, each made of one repeated byte; exactly 15 spaces with neither end being a
    // space fits sixteen space-separated emoji.
    for (uint8_t b = 0; b < 50; ++b) {
        Bytes root(32, b);
        std::string s = safety_emoji(Key32(root.data(), 32));
        EXPECT_EQ(std::count(s.begin(), s.end(), ' '), 15);
        EXPECT_NE(s.front(), ' ');
        EXPECT_NE(s.back(), ' ');
    }
}

// Expected values computed apart from this code (Python's hmac and hashlib).
TEST(HmacLabelId, KnownAnswers) {
    const Bytes key = test::seq(1, 32), id = test::seq(40, 32);
    const std::string label = "velmora/v1/test";
    struct Case {
        Bytes data;
        const char* mac;
    };
    const Case cases[] = {
        {{}, "403794b55369d042556152dd21f1d8a06461748b1755a8b1c8ff36fb599ed0d0"},
        {test::seq(90, 5), "4170705ba86c48017cdfd8b9a311cbf92be25a8a8b31fc9f38df666295d68585"},
    };
    // Streaming the data length names the failing row, since both rows share key, label and id.
    for (const auto& c : cases)
        EXPECT_EQ(to_hex(hmac_label_id(Key32(key.data(), 32), as_bytes(label),
                                       std::span<const uint8_t, 32>(id.data(), 32), c.data)),
                  c.mac)
            << c.data.size();
}

TEST(DeriveNonce, KnownAnswer) {
    const Bytes key = test::seq(1, 32), data = test::seq(7, 9);
    // The first twelve bytes of HMAC-SHA256(key, "lbl" || data), computed apart.
    EXPECT_EQ(to_hex(derive_nonce(Key32(key.data(), 32), as_bytes("lbl"), data)), "da826226512bd0d4fc3eea16");
}

}  // namespace
}  // namespace velmora
