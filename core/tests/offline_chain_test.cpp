/*
 * Tests a one-direction message chain. A SendChain takes a message key from its chain key for each
 * message, encrypts, and puts version byte 1 and a big-endian 64-bit number in front. A
 * ReceiveChain opens messages in any order by keeping keys for skipped numbers, up to 2000 of
 * them. It refuses old, duplicate, too-far, malformed and forged input and leaves its state
 * unchanged when it does. Known answers pin the chain step, key material and message layout, and
 * further tests cover pcs_mixin and drop_chain.
 */
#include "offline_chain.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::B;
using test::hex;

// Fills all 32 bytes with b, so that two ends built with the same byte start from the same chain
// key.
Secret<32> filled(uint8_t b) {
    std::array<uint8_t, 32> k;
    k.fill(b);
    return Secret<32>(k);
}

// Turns a string into plaintext bytes, in the same form chain_decrypt's plaintext() is compared
// against.
Bytes text(std::string_view s) { return B(as_bytes(s)); }

// Both ends of one direction, starting from the same chain key.
struct ChainPair {
    SendChain send;
    ReceiveChain receive;
    // Both ends get the same key and counter. If either differed, no message would open. start
    // lets a test place the counter near the top of the uint64 range.
    explicit ChainPair(uint8_t key_byte = 0x42, uint64_t start = 0) {
        send.chain_key = filled(key_byte);
        send.next = start;
        receive.chain_key = filled(key_byte);
        receive.next = start;
    }
};

// Steps once from a default Secret. The message key pinned here is the input of the
// MessageKeyMaterial test, and the next chain key is checked again after FirstMessageFromZeroKey.
TEST(OfflineChainKnownAnswers, StepFromZeroKey) {
    const ChainStep step = offline_chain_step(Secret<32>());
    EXPECT_EQ(to_hex(step.message_key.span()), "9f9674807acebe2b5db6b6102e42292f3a9c3d81f61762d08630376d4d59bdf8");
    EXPECT_EQ(to_hex(step.next_chain_key.span()), "223acefbf4dc9ae972cf103ebeb58d06ab0fb2328889f84b6186181da32ae4d6");
}

TEST(OfflineChainKnownAnswers, MessageKeyMaterial) {
    const auto mk = test::hex_array<32>("9f9674807acebe2b5db6b6102e42292f3a9c3d81f61762d08630376d4d59bdf8");
    const MessageKeyMaterial km = message_key_material(mk);
    EXPECT_EQ(to_hex(km.key.span()), "1b4f10a8deec6506f469eda9dc754e769b19b93b39f36fac60261426177c33e5");
    EXPECT_EQ(to_hex(km.nonce.span()), "464cd627a71edc39a7c9f2c7");
}

// The pinned message is byte 1, then number 0 in eight bytes, then 18 more bytes for the 2-byte
// text. Sending advances chain_key to the step's next_chain_key and sets next to 1.
TEST(OfflineChainKnownAnswers, FirstMessageFromZeroKey) {
    SendChain chain;
    const Bytes message = chain_encrypt(chain, text("hi"));
    EXPECT_EQ(to_hex(message), "010000000000000000eff476b4a480e7e361effb1567586d0b6677");
    EXPECT_EQ(to_hex(chain.chain_key.span()), "223acefbf4dc9ae972cf103ebeb58d06ab0fb2328889f84b6186181da32ae4d6");
    EXPECT_EQ(chain.next, 1u);
}

// Splitting the input at offsets 5 and 25 must give the same MAC as one piece, so hmac_multi may
// be fed labels and fields separately.
TEST(OfflineChainKnownAnswers, HmacMultiIsHmacOverTheConcatenation) {
    const Secret<32> key = filled(0x0b);
    const Bytes whole = text("velmora/v1/async/pcs-mixin0123456789abcdef");
    const Hash32 expected = hmac_sha256(key, {whole});
    EXPECT_EQ(hmac_multi(key, {ByteView(whole).first(5), ByteView(whole).subspan(5, 20), ByteView(whole).subspan(25)})
                  .array(),
              expected);
    EXPECT_EQ(hmac_multi(key, {whole}).array(), expected);
}

// The same plaintext is sent three times. The bytes from offset 9 differ each time, which shows
// that every number uses a different key.
TEST(OfflineChain, MessagesAreNumberedAndEachUsesANewKey) {
    SendChain chain;
    chain.chain_key = filled(1);
    std::vector<Bytes> messages;
    for (uint64_t k = 0; k < 3; ++k) {
        messages.push_back(chain_encrypt(chain, text("same")));
        ASSERT_EQ(messages.back().size(), 4 + kChainMessageOverhead);
        EXPECT_EQ(messages.back()[0], 1);
        EXPECT_EQ(load_be64(messages.back().data() + 1), k);
    }
    EXPECT_NE(B(ByteView(messages[0]).subspan(9)), B(ByteView(messages[1]).subspan(9)));
    EXPECT_NE(B(ByteView(messages[1]).subspan(9)), B(ByteView(messages[2]).subspan(9)));
    EXPECT_EQ(chain.next, 3u);
}

// After in-order delivery the receiver's chain key has caught up with the sender's, and no skipped
// keys are kept.
TEST(OfflineChain, InOrderMessagesAllOpen) {
    ChainPair p;
    for (int k = 0; k < 5; ++k) {
        const Bytes m = chain_encrypt(p.send, text("m" + std::to_string(k)));
        auto r = chain_decrypt(p.receive, m);
        ASSERT_TRUE(r.ok()) << k;
        EXPECT_EQ(r.plaintext(), text("m" + std::to_string(k)));
    }
    EXPECT_EQ(p.receive.next, 5u);
    EXPECT_TRUE(p.receive.skipped.empty());
    EXPECT_EQ(p.receive.chain_key, p.send.chain_key);
}

// Opening number 3 first stores keys for 0, 1 and 2 and sets next to 4. Each stored key is spent
// by one open, so a second delivery of any message is OldOrDuplicate.
TEST(OfflineChain, OutOfOrderMessagesOpenOnceEach) {
    ChainPair p;
    std::vector<Bytes> m;
    for (int k = 0; k < 4; ++k) m.push_back(chain_encrypt(p.send, text("m" + std::to_string(k))));

    ASSERT_TRUE(chain_decrypt(p.receive, m[3]).ok());
    EXPECT_EQ(p.receive.next, 4u);
    EXPECT_EQ(p.receive.skipped.size(), 3u);
    for (int k : {1, 0, 2}) {
        auto r = chain_decrypt(p.receive, m[k]);
        ASSERT_TRUE(r.ok()) << k;
        EXPECT_EQ(r.plaintext(), text("m" + std::to_string(k)));
        EXPECT_FALSE(p.receive.skipped.count(k));
    }
    EXPECT_TRUE(p.receive.skipped.empty());
    for (int k = 0; k < 4; ++k) {
        auto r = chain_decrypt(p.receive, m[k]);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), OfflineError::OldOrDuplicate) << k;
    }
}

// messages holds numbers 0..2001. Opening 2001 first would need 2001 skipped keys (0..2000) and is
// refused with no state change. Opening 2000 needs exactly 2000 and is accepted.
TEST(OfflineChain, TwoThousandSkippedAreAcceptedTwoThousandOneAreNot) {
    ChainPair p;
    SendChain far = p.send;
    far.next = 0;
    std::vector<Bytes> messages;
    for (int k = 0; k <= 2001; ++k) messages.push_back(chain_encrypt(far, text("x")));

    ReceiveChain before = p.receive;
    auto too_far = chain_decrypt(p.receive, messages[2001]);
    ASSERT_FALSE(too_far.ok());
    EXPECT_EQ(too_far.error(), OfflineError::TooFarAhead);
    EXPECT_TRUE(p.receive == before);

    ASSERT_TRUE(chain_decrypt(p.receive, messages[2000]).ok());
    EXPECT_EQ(p.receive.skipped.size(), 2000u);
    EXPECT_EQ(p.receive.next, 2001u);
    ASSERT_TRUE(chain_decrypt(p.receive, messages[2001]).ok());
    // Number 2001 opened in order and number 0 used a stored key, leaving 1999 of the 2000.
    ASSERT_TRUE(chain_decrypt(p.receive, messages[0]).ok());
    EXPECT_EQ(p.receive.skipped.size(), 1999u);
}

// Near the top of the counter, next + 2000 would wrap in a careless sum.
TEST(OfflineChain, SkipWindowIsComputedWithoutWrapping) {
    // Six messages are numbered max-100 through max-95. Receiving the last stores five keys and
    // leaves next at max-94, with no wrap.
    constexpr uint64_t kStart = std::numeric_limits<uint64_t>::max() - 100;
    ChainPair p(0x43, kStart);
    std::vector<Bytes> m;
    for (int k = 0; k < 6; ++k) m.push_back(chain_encrypt(p.send, text("top")));
    ASSERT_TRUE(chain_decrypt(p.receive, m[5]).ok());
    EXPECT_EQ(p.receive.next, kStart + 6);
    EXPECT_EQ(p.receive.skipped.size(), 5u);

    // A number far below `next` without a key, and the largest number, which
    // lies more than 2000 ahead of a small `next`.
    Bytes low = m[0];
    // Number 3 is below next and has no stored key, so it must be refused as old without touching
    // the chain.
    store_be64(low.data() + 1, 3);
    ChainPair q(0x43, 0);
    Bytes huge = chain_encrypt(q.send, text("top"));
    // q's receiver has next 0, and the number max lies far beyond 2000 ahead of it. A window test
    // written as next + 2000 would still be correct here, but the test at max-94 above would
    // overflow.
    store_be64(huge.data() + 1, std::numeric_limits<uint64_t>::max());
    ReceiveChain before = p.receive;
    EXPECT_EQ(chain_decrypt(p.receive, low).error(), OfflineError::OldOrDuplicate);
    EXPECT_TRUE(p.receive == before);
    EXPECT_EQ(chain_decrypt(q.receive, huge).error(), OfflineError::TooFarAhead);
}

TEST(OfflineChain, ShortOrWrongVersionMessagesAreMalformed) {
    ChainPair p;
    const Bytes good = chain_encrypt(p.send, text("hello"));
    // Prefixes of length 0 to 8 cannot hold the version byte and the eight-byte number together.
    for (size_t len = 0; len <= 8; ++len)
        EXPECT_EQ(chain_decrypt(p.receive, ByteView(good).first(len)).error(), OfflineError::Malformed) << len;
    for (uint8_t v : {0, 2, 0xff}) {
        Bytes m = good;
        m[0] = v;
        EXPECT_EQ(chain_decrypt(p.receive, m).error(), OfflineError::Malformed) << int(v);
    }
    // Refused malformed input must not advance the counter.
    EXPECT_EQ(p.receive.next, 0u);
}

// A receiver that has skipped keys (message 2 arrived first) is offered every
// single-byte change and every truncation of the next message and of a
// skipped one; each is refused and the chain stays byte for byte the same,
// after which the genuine messages still open.
TEST(OfflineChain, RefusedMessagesLeaveTheChainUntouched) {
    ChainPair p;
    std::vector<Bytes> m;
    for (int k = 0; k < 4; ++k) m.push_back(chain_encrypt(p.send, text("message " + std::to_string(k))));
    // Opening number 2 first leaves keys for 0 and 1 stored and next at 3. Target 3 then exercises
    // the in-order path and target 1 the stored-key path.
    ASSERT_TRUE(chain_decrypt(p.receive, m[2]).ok());
    const ReceiveChain before = p.receive;

    for (int target : {3, 1}) {
        const Bytes& genuine = m[target];
        for (size_t i = 0; i < genuine.size(); ++i) {
            for (uint8_t flip : {0x01, 0x80}) {
                Bytes changed = genuine;
                changed[i] ^= flip;
                EXPECT_FALSE(chain_decrypt(p.receive, changed).ok()) << target << " byte " << i;
                ASSERT_TRUE(p.receive == before) << target << " byte " << i;
            }
        }
        for (size_t len = 0; len < genuine.size(); ++len) {
            EXPECT_FALSE(chain_decrypt(p.receive, ByteView(genuine).first(len)).ok()) << len;
            ASSERT_TRUE(p.receive == before) << target << " length " << len;
        }
    }

    // A few rows pinned to their codes.
    struct Case {
        std::string name;
        int target;
        size_t byte;
        uint8_t flip;
        OfflineError code;
    };
    // Flipping bit 0 of byte 8 changes the number's low byte, so 3 becomes 2, a number already
    // used. Byte 7 adds 256 and byte 6 adds 65536, which falls inside and outside the 2000 window
    // respectively. A number inside the window but with a wrong key must fail authentication, not
    // advance the chain.
    const std::vector<Case> cases = {
        {"version byte", 3, 0, 0x01, OfflineError::Malformed},
        {"number moved to a used slot", 3, 8, 0x01, OfflineError::OldOrDuplicate},    // 3 -> 2
        {"number moved inside the window", 3, 7, 0x01, OfflineError::AuthFailed},     // 3 -> 259
        {"number moved past the window", 3, 6, 0x01, OfflineError::TooFarAhead},     // 3 -> 65539
        {"ciphertext of the next message", 3, 12, 0x01, OfflineError::AuthFailed},
        {"tag of a skipped message", 1, 30, 0x01, OfflineError::AuthFailed},
        {"skipped message renumbered to the other", 1, 8, 0x01, OfflineError::AuthFailed},  // 1 -> 0
    };
    for (const Case& c : cases) {
        Bytes changed = m[c.target];
        changed[c.byte] ^= c.flip;
        auto r = chain_decrypt(p.receive, changed);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.code) << c.name;
        EXPECT_TRUE(p.receive == before) << c.name;
    }

    // After every refusal, all three genuine messages still open: 0 and 1 from stored keys and 3
    // in order. This spends every stored key.
    for (int k : {0, 1, 3}) EXPECT_TRUE(chain_decrypt(p.receive, m[k]).ok()) << k;
    EXPECT_TRUE(p.receive.skipped.empty());
}

TEST(OfflineChain, MixedInSecretsMustMatchOnBothSides) {
    const PrekeyId id = test::hex_array<16>("000102030405060708090a0b0c0d0e0f");
    std::array<uint8_t, 64> secrets;
    secrets.fill(0x5a);

    ChainPair p;
    ReceiveChain wrong = p.receive;
    // The sender mixes too. Only the receiver would otherwise move to a new key, and nothing would
    // open.
    pcs_mixin(p.send.chain_key, id, secrets);
    const Secret<32> unmixed = p.receive.chain_key;
    pcs_mixin(p.receive.chain_key, id, secrets);
    EXPECT_NE(p.receive.chain_key, unmixed);
    // The mixed key is HMAC-SHA256 under the old chain key over the label, the prekey id and all
    // 64 secret bytes.
    EXPECT_EQ(p.receive.chain_key.array(),
              hmac_sha256(unmixed, {as_bytes("velmora/v1/async/pcs-mixin"), id, secrets}));

    const Bytes m = chain_encrypt(p.send, text("after mix"));
    EXPECT_TRUE(chain_decrypt(p.receive, m).ok());

    // One changed bit in the secrets gives a different chain key, so the message fails
    // authentication rather than being malformed.
    secrets[63] ^= 1;
    pcs_mixin(wrong.chain_key, id, secrets);
    EXPECT_EQ(chain_decrypt(wrong, m).error(), OfflineError::AuthFailed);
}

// m1 is opened first so that a stored key for m0 exists. After drop_chain, that stored key is gone
// and m0 no longer opens.
TEST(OfflineChain, DropWipesKeyAndSkippedKeys) {
    ChainPair p;
    const Bytes m0 = chain_encrypt(p.send, text("a"));
    const Bytes m1 = chain_encrypt(p.send, text("b"));
    ASSERT_TRUE(chain_decrypt(p.receive, m1).ok());
    ASSERT_EQ(p.receive.skipped.size(), 1u);
    drop_chain(p.receive);
    EXPECT_TRUE(test::all_zero(p.receive.chain_key.span()));
    EXPECT_TRUE(p.receive.skipped.empty());
    EXPECT_FALSE(chain_decrypt(p.receive, m0).ok());
}

}  // namespace
}  // namespace velmora
