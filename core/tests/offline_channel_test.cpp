#include "offline_channel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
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

constexpr uint64_t kNow = 1'700'000'000;
constexpr uint64_t kPrekeyExpiry = kNow + 1'209'600;

Secret<32> filled(uint8_t b) {
    std::array<uint8_t, 32> k;
    k.fill(b);
    return Secret<32>(k);
}

Identity identity_of(uint8_t b) {
    std::array<uint8_t, 32> seed;
    seed.fill(b);
    return Identity::from_seed(seed);
}

Bytes text(std::string_view s) { return B(as_bytes(s)); }

Bytes serialized(const OfflineChannelState& state) {
    auto bytes = offline_channel_to_bytes(state);
    if (!bytes) throw std::runtime_error("state does not serialise");
    return bytes->get();
}

// A refusal must leave everything as it was: the stored form and what is not
// stored (skipped keys, envelope keys).
void expect_unchanged(const OfflineChannelState& before, const OfflineChannelState& after, const std::string& what) {
    EXPECT_EQ(serialized(after), serialized(before)) << what;
    EXPECT_TRUE(after == before) << what;
}

// Seals a hand-made frame the way a sender would.
Bytes seal_frame(Key32 envelope_key, uint64_t seq, ByteView frame) {
    std::array<uint8_t, 8> seq_bytes;
    store_be64(seq_bytes.data(), seq);
    const auto nonce = derive_nonce(envelope_key, as_bytes(kEnvelopeNonceLabel), seq_bytes);
    Bytes out(seq_bytes.begin(), seq_bytes.end());
    const Bytes ct = aead_encrypt(envelope_key, nonce, seq_bytes, frame);
    out.insert(out.end(), ct.begin(), ct.end());
    return out;
}

Bytes open_frame(Key32 envelope_key, ByteView envelope) {
    const ByteView seq_bytes = envelope.first(8);
    const auto nonce = derive_nonce(envelope_key, as_bytes(kEnvelopeNonceLabel), seq_bytes);
    auto frame = aead_decrypt(envelope_key, nonce, seq_bytes, envelope.subspan(8));
    if (!frame) throw std::runtime_error("envelope does not open");
    return *frame;
}

Bytes frame_of(ByteView body, size_t padded_to) {
    Bytes frame(4);
    store_be32(frame.data(), static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    frame.resize(std::max(padded_to, frame.size()), 0);
    return frame;
}

TEST(OfflineChannelKnownAnswers, EnvelopeKeyAndFirstPlainEnvelope) {
    const Secret<32> root = filled(0x33);
    const Secret<32> own = filled(0x44);
    const Secret<32> peer = filled(0x55);
    EXPECT_EQ(to_hex(offline_envelope_key(root, own).span()),
              "53b7705aca5ec83522e8958c62bca28eb69cdc22b93ac72a55d4d7e362cbd041");

    OfflineChannelState state = fresh_offline_channel(root, own, peer);
    EXPECT_EQ(to_hex(state.send_envelope_key.span()),
              "53b7705aca5ec83522e8958c62bca28eb69cdc22b93ac72a55d4d7e362cbd041");
    state.send_chain.chain_key = Secret<32>();
    const auto envelope = offline_encrypt(state, text("hi"), std::nullopt);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->size(), 280u);
    EXPECT_EQ(to_hex(sha256(*envelope)), "4a34d0a740d405b1c3c6a2aa1c2dcb9e852ae845ac808cc6e7ea13449a3bfe80");

    // Inside: length 28, plain type, the known chain message, zero padding.
    const Bytes frame = open_frame(state.send_envelope_key, *envelope);
    const Bytes expected =
        frame_of(hex("00010000000000000000eff476b4a480e7e361effb1567586d0b6677"), 256);
    EXPECT_EQ(frame, expected);
}

TEST(OfflineChannelKnownAnswers, FreshChainsStartFromTheSendersIdentity) {
    const Secret<32> root = filled(0x33);
    const Secret<32> a = filled(0x44), b = filled(0x55);
    const OfflineChannelState state = fresh_offline_channel(root, a, b);
    EXPECT_EQ(state.send_chain.chain_key.array(), hmac_sha256(root, {as_bytes("velmora/v1/async/chain-init"), a}));
    EXPECT_EQ(state.receive_chain.chain_key.array(), hmac_sha256(root, {as_bytes("velmora/v1/async/chain-init"), b}));
    EXPECT_EQ(state.receive_envelope_key, offline_envelope_key(root, b));
    EXPECT_EQ(state.send_chain.next, 0u);
    EXPECT_TRUE(state.prekeys.empty() && state.outbox.empty());
}

TEST(OfflineChannelKnownAnswers, RelayLocationsAndThePrekeySealKey) {
    // Computed apart from this code: HMAC-SHA256(root, label || key [|| hour
    // as u64 big-endian]).
    const Bytes root = test::seq(0x00, 32);
    const Bytes key_bytes = test::seq(0x20, 32);
    PublicKey key;
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    const Key32 r(root.data(), 32);
    constexpr uint64_t kHour = 493000;
    EXPECT_EQ(to_hex(prekey_location(r, key, kHour)),
              "8187c8f76e03eac0e340d893033cf820a5d51d99d07ba8be6cd4efe6b637c702");
    EXPECT_EQ(to_hex(prekey_seal_key(r, key).span()),
              "6debd2b515da33be4b8b893f4986e807bfaf992b00a2a3a789babc2767c55cd9");
    EXPECT_EQ(to_hex(offline_mailbox_location(r, key, kHour)),
              "e015025e9f007d8f084d6a286aadfec723e097a37d48d4758135e47cbf379203");
    // The next hour is another location.
    EXPECT_NE(prekey_location(r, key, kHour), prekey_location(r, key, kHour + 1));
}

class OfflineChannelTest : public ::testing::Test {
protected:
    Identity alice = identity_of(0xa1);
    Identity bob = identity_of(0xb0);
    Secret<32> root = filled(0x33);
    OfflineChannelState a = fresh_offline_channel(root, alice.public_key(), bob.public_key());
    OfflineChannelState b = fresh_offline_channel(root, bob.public_key(), alice.public_key());

    // Bob publishes prekeys and keeps their secrets in his channel with Alice.
    std::vector<PrekeyBundle> publish(size_t count) {
        return prekeys_replenish(b.prekeys, bob, count, kPrekeyExpiry);
    }

    Bytes send(std::string_view msg, const std::optional<PrekeyBundle>& bundle = std::nullopt) {
        auto env = offline_encrypt(a, text(msg), bundle);
        if (!env) throw std::runtime_error("encrypt refused");
        return *env;
    }
};

TEST_F(OfflineChannelTest, EnvelopesOpenAtThePeerPlainOrWithAPrekey) {
    const auto bundles = publish(2);
    const std::vector<std::optional<PrekeyBundle>> plan = {std::nullopt, bundles[0], std::nullopt, bundles[1],
                                                           std::nullopt};
    for (size_t k = 0; k < plan.size(); ++k) {
        EXPECT_EQ(a.send_chain.next, k);
        const Bytes env = send("message " + std::to_string(k), plan[k]);
        EXPECT_EQ(load_be64(env.data()), k);
        auto r = offline_decrypt(b, env);
        ASSERT_TRUE(r.ok()) << k << " code " << int(r.error());
        EXPECT_EQ(r.plaintext(), text("message " + std::to_string(k)));
        EXPECT_EQ(b.receive_chain.next, a.send_chain.next);
        EXPECT_EQ(b.receive_chain.chain_key, a.send_chain.chain_key);
    }
    EXPECT_TRUE(b.prekeys.empty());

    // And the other way round.
    auto back = offline_encrypt(b, text("reply"), std::nullopt);
    ASSERT_TRUE(back);
    auto r = offline_decrypt(a, *back);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.plaintext(), text("reply"));
}

TEST_F(OfflineChannelTest, EmptyMessagesHaveTheirFixedSizes) {
    const auto bundles = publish(1);
    EXPECT_EQ(send("").size(), 280u);
    const Bytes with_prekey = send("", bundles[0]);
    EXPECT_EQ(with_prekey.size(), 1304u);
    // Inside: type 1, then the header of the bundle's id.
    const Bytes frame = open_frame(b.receive_envelope_key, with_prekey);
    EXPECT_EQ(load_be32(frame.data()), 1162u);
    EXPECT_EQ(frame[4], kBodyPrekey);
    const auto header = prekey_header_from_bytes(ByteView(frame).subspan(5, kPrekeyHeaderSize));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->id, bundles[0].id);
}

// The largest message of each kind still fits one relay deposit and opens;
// one byte more is refused before anything changes.
TEST_F(OfflineChannelTest, MessagesBeyondOneRelayDepositAreRefusedUntouched) {
    const auto bundles = publish(2);
    struct Case {
        std::string name;
        uint64_t largest;
        std::optional<PrekeyBundle> bundle;
    };
    const std::vector<Case> cases = {
        {"plain", kMaxPlainMessagePlaintext, std::nullopt},
        {"prekey", kMaxPrekeyMessagePlaintext, bundles[0]},
    };
    for (const Case& c : cases) {
        const OfflineChannelState before = a;
        EXPECT_FALSE(offline_encrypt(a, Bytes(c.largest + 1, 0x61), c.bundle)) << c.name;
        expect_unchanged(before, a, c.name);

        const auto env = offline_encrypt(a, Bytes(c.largest, 0x61), c.bundle);
        ASSERT_TRUE(env) << c.name;
        EXPECT_EQ(env->size(), 65304u) << c.name;
        EXPECT_LE(env->size() + kRelayRequestHeaderSize, kRelayFrameBodyLimit) << c.name;
        auto r = offline_decrypt(b, *env);
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(r.plaintext().size(), c.largest);
    }
    EXPECT_EQ(kMaxPlainMessagePlaintext, 65250u);
    EXPECT_EQ(kMaxPrekeyMessagePlaintext, 64114u);
}

TEST_F(OfflineChannelTest, BundleWithAWrongKeyLengthIsRefusedUntouched) {
    auto bundle = publish(1)[0];
    bundle.mlkem_public.pop_back();
    const OfflineChannelState before = a;
    EXPECT_FALSE(offline_encrypt(a, text("x"), bundle));
    expect_unchanged(before, a, "1183-byte key");
}

// Every single-byte change and every truncation of an envelope, plain and
// with a prekey, fails the outer seal and changes nothing.
TEST_F(OfflineChannelTest, TamperedOrTruncatedEnvelopesLeaveTheStateUntouched) {
    const auto bundles = publish(2);
    ASSERT_TRUE(offline_decrypt(b, send("first")).ok());
    const Bytes skipped_over = send("lost for now");
    ASSERT_TRUE(offline_decrypt(b, send("third")).ok());  // leaves a skipped key
    ASSERT_EQ(b.receive_chain.skipped.size(), 1u);
    const std::vector<Bytes> envelopes = {send("plain one"), send("with prekey", bundles[0])};

    const OfflineChannelState before = b;
    const Bytes before_bytes = serialized(b);
    auto refused_untouched = [&](ByteView env, const std::string& what) {
        auto r = offline_decrypt(b, env);
        ASSERT_FALSE(r.ok()) << what;
        EXPECT_EQ(r.error(), OfflineError::BadEnvelope) << what;
        ASSERT_EQ(serialized(b), before_bytes) << what;
        ASSERT_TRUE(b == before) << what;
    };
    for (const Bytes& env : envelopes) {
        for (size_t i = 0; i < env.size(); ++i) {
            Bytes changed = env;
            changed[i] ^= 0x01;
            refused_untouched(changed, "byte " + std::to_string(i));
        }
        for (size_t len = 0; len < env.size(); ++len)
            refused_untouched(ByteView(env).first(len), "length " + std::to_string(len));
    }
    EXPECT_TRUE(offline_decrypt(b, envelopes[0]).ok());
    // The prekey message numbered past the plain one needs the chain at its own number.
    EXPECT_TRUE(offline_decrypt(b, envelopes[1]).ok());
    EXPECT_TRUE(offline_decrypt(b, skipped_over).ok());
}

// Envelopes that authenticate but carry a frame or body that breaks a rule.
TEST_F(OfflineChannelTest, MalformedFramesAreBadEnvelopesAndChangeNothing) {
    const auto bundles = publish(1);
    const Key32 key = a.send_envelope_key;
    Bytes known_id_header(1, kBodyPrekey);
    known_id_header.insert(known_id_header.end(), bundles[0].id.begin(), bundles[0].id.end());
    known_id_header.resize(1 + kPrekeyHeaderSize, 0);
    Bytes unknown_id_header = known_id_header;
    unknown_id_header[1] ^= 0xff;

    struct Case {
        std::string name;
        Bytes envelope;
        OfflineError code;
    };
    Bytes frame_too_long = frame_of(Bytes(252, 0), 256);
    store_be32(frame_too_long.data(), 253);
    const std::vector<Case> cases = {
        {"7 bytes", Bytes(7, 0), OfflineError::BadEnvelope},
        {"65537 bytes", Bytes(65537, 0), OfflineError::BadEnvelope},
        {"sealed by the wrong direction", *offline_encrypt(b, text("mine"), std::nullopt), OfflineError::BadEnvelope},
        {"empty frame", seal_frame(key, 0, {}), OfflineError::BadEnvelope},
        {"frame of 3 bytes", seal_frame(key, 0, Bytes(3, 0)), OfflineError::BadEnvelope},
        {"length 0", seal_frame(key, 0, Bytes(256, 0)), OfflineError::BadEnvelope},
        {"length beyond the frame", seal_frame(key, 0, frame_too_long), OfflineError::BadEnvelope},
        {"type 2", seal_frame(key, 0, frame_of(hex("02"), 256)), OfflineError::BadEnvelope},
        {"type 1 with 1136-byte body", seal_frame(key, 0, frame_of(ByteView(known_id_header).first(1136), 1280)),
         OfflineError::BadEnvelope},
        {"type 1 naming an unknown prekey", seal_frame(key, 0, frame_of(unknown_id_header, 1280)),
         OfflineError::UnknownPrekey},
        {"type 1 with an empty chain message", seal_frame(key, 0, frame_of(known_id_header, 1280)),
         OfflineError::Malformed},
        {"plain with an empty chain message", seal_frame(key, 0, frame_of(hex("00"), 256)), OfflineError::Malformed},
    };
    const OfflineChannelState before = b;
    for (const Case& c : cases) {
        auto r = offline_decrypt(b, c.envelope);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.code) << c.name;
        expect_unchanged(before, b, c.name);
    }
}

TEST_F(OfflineChannelTest, PaddingIsIgnored) {
    const Bytes env = send("padded");
    Bytes frame = open_frame(b.receive_envelope_key, env);
    std::fill(frame.begin() + 4 + load_be32(frame.data()), frame.end(), 0xee);
    frame.resize(frame.size() + 256, 0xee);
    auto r = offline_decrypt(b, seal_frame(b.receive_envelope_key, 0, frame));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.plaintext(), text("padded"));
}

TEST_F(OfflineChannelTest, APrekeyMessageOpensOnceAndConsumesItsPrekey) {
    const auto bundles = publish(2);
    const Bytes env = send("once", bundles[0]);
    ASSERT_TRUE(offline_decrypt(b, env).ok());
    EXPECT_FALSE(b.prekeys.count(bundles[0].id));
    EXPECT_TRUE(b.prekeys.count(bundles[1].id));

    const OfflineChannelState before = b;
    auto again = offline_decrypt(b, env);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), OfflineError::OldOrDuplicate) << "a copy of a message read, not an unknown prekey";
    expect_unchanged(before, b, "replayed prekey message");
}

// A copy of a prekey message (deposited again after a lost acknowledgement)
// is a duplicate once the chain passed its number, whatever came between:
// only a number not passed, or one still waiting under a skipped key, leaves
// a prekey this side lacks unknown.
TEST_F(OfflineChannelTest, ACopyOfAPrekeyMessageIsADuplicateOnceItsNumberIsPassed) {
    const auto bundles = publish(3);
    const Bytes p0 = send("zero", bundles[0]);
    const Bytes p1 = send("one", bundles[1]);
    const Bytes m2 = send("two");
    const Bytes m3 = send("three");
    const Bytes p4 = send("four", bundles[2]);
    ASSERT_TRUE(offline_decrypt(b, p0).ok());
    ASSERT_TRUE(offline_decrypt(b, p1).ok());
    ASSERT_TRUE(offline_decrypt(b, m3).ok());  // 2 waits under a skipped key
    struct Case {
        std::string name;
        const Bytes* envelope;
        OfflineError code;
    };
    const std::vector<Case> cases = {
        {"first message, a copy", &p0, OfflineError::OldOrDuplicate},
        {"second message, a copy after a later one", &p1, OfflineError::OldOrDuplicate},
    };
    for (const Case& c : cases) {
        const OfflineChannelState before = b;
        EXPECT_EQ(offline_decrypt(b, *c.envelope).error(), c.code) << c.name;
        expect_unchanged(before, b, c.name);
    }
    // Its prekey gone before it ever opened (pruned): a number not passed
    // stays unknown, so the message is kept and said.
    OfflineChannelState pruned = b;
    pruned.prekeys.clear();
    EXPECT_EQ(offline_decrypt(pruned, p4).error(), OfflineError::UnknownPrekey);
    // The same copy with a key for its number waiting: not a number opened.
    OfflineChannelState waiting = b;
    ASSERT_TRUE(waiting.receive_chain.skipped.count(2));
    waiting.receive_chain.skipped.emplace(1, Secret<32>{});
    EXPECT_EQ(offline_decrypt(waiting, p1).error(), OfflineError::UnknownPrekey);
    ASSERT_TRUE(offline_decrypt(b, m2).ok());
    ASSERT_TRUE(offline_decrypt(b, p4).ok());
}

TEST_F(OfflineChannelTest, APrunedPrekeyIsUnknown) {
    const auto bundles = publish(1);
    const Bytes env = send("late", bundles[0]);
    prekeys_prune(b.prekeys, kPrekeyExpiry);
    EXPECT_EQ(offline_decrypt(b, env).error(), OfflineError::UnknownPrekey);
    EXPECT_EQ(b.receive_chain.next, 0u);
}

// A prekey message whose inner parts were changed (resealed, so the outer
// seal holds) fails in the chain: the prekey and the chain stay, and the
// genuine message still opens.
TEST_F(OfflineChannelTest, AFailedPrekeyMessageKeepsItsPrekey) {
    const auto bundles = publish(1);
    const Bytes env = send("keep me", bundles[0]);
    const Bytes frame = open_frame(b.receive_envelope_key, env);
    struct Case {
        std::string name;
        size_t offset;  // in the frame
        OfflineError code;
    };
    const std::vector<Case> cases = {
        {"ephemeral key", 4 + 1 + 16 + 3, OfflineError::AuthFailed},
        {"ML-KEM ciphertext", 4 + 1 + 48 + 500, OfflineError::AuthFailed},
        {"chain ciphertext", 4 + 1 + kPrekeyHeaderSize + 12, OfflineError::AuthFailed},
        {"chain version", 4 + 1 + kPrekeyHeaderSize, OfflineError::Malformed},
        {"prekey id", 4 + 1, OfflineError::UnknownPrekey},
    };
    const OfflineChannelState before = b;
    for (const Case& c : cases) {
        Bytes changed = frame;
        changed[c.offset] ^= 0x01;
        auto r = offline_decrypt(b, seal_frame(b.receive_envelope_key, 0, changed));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.code) << c.name;
        expect_unchanged(before, b, c.name);
    }
    EXPECT_TRUE(offline_decrypt(b, env).ok());
    EXPECT_TRUE(b.prekeys.empty());
}

// The sender mixes the secrets into the key of the message's own number. A
// prekey message that comes while plain messages before it are missing
// opens all the same: the receiver steps its chain to that number first,
// keeping the keys it passes, so the missing ones open when they come and
// every message after the prekey message opens too.
TEST_F(OfflineChannelTest, APrekeyMessageAfterAGapOpensAndTheGapStillFills) {
    const auto bundles = publish(2);
    const Bytes m0 = send("zero");
    const Bytes m1 = send("one");
    const Bytes m2 = send("two", bundles[0]);
    const Bytes m3 = send("three");
    ASSERT_TRUE(offline_decrypt(b, m2).ok());
    EXPECT_EQ(b.receive_chain.next, 3u);
    EXPECT_EQ(b.receive_chain.skipped.size(), 2u);
    EXPECT_EQ(b.prekeys.size(), 1u) << "its prekey is consumed";
    const auto got3 = offline_decrypt(b, m3);
    ASSERT_TRUE(got3.ok());
    EXPECT_EQ(got3.plaintext(), B(as_bytes("three")));
    const auto got1 = offline_decrypt(b, m1);
    const auto got0 = offline_decrypt(b, m0);
    ASSERT_TRUE(got1.ok() && got0.ok());
    EXPECT_EQ(got0.plaintext(), B(as_bytes("zero")));
    EXPECT_TRUE(b.receive_chain.skipped.empty());
    EXPECT_EQ(offline_decrypt(b, m2).error(), OfflineError::OldOrDuplicate) << "once only";
}

// With nothing missing the receiver's chain is the one it always was: a
// receiver that opened the gap's messages first and one that opened the
// prekey message first end in the same chain.
TEST_F(OfflineChannelTest, AHealedGapEndsInTheSameChainAsDeliveryInOrder) {
    const auto bundles = publish(1);
    const Bytes m0 = send("zero");
    const Bytes m1 = send("one", bundles[0]);
    OfflineChannelState in_order = b;
    ASSERT_TRUE(offline_decrypt(in_order, m0).ok());
    ASSERT_TRUE(offline_decrypt(in_order, m1).ok());
    ASSERT_TRUE(offline_decrypt(b, m1).ok());
    ASSERT_TRUE(offline_decrypt(b, m0).ok());
    EXPECT_TRUE(b.receive_chain == in_order.receive_chain);
}

// A gap wider than one step may skip is refused like a plain message's, and
// changes nothing.
TEST_F(OfflineChannelTest, APrekeyMessageTooFarAheadIsRefused) {
    const auto bundles = publish(1);
    a.send_chain.next = kMaxChainSkip + 1;
    // The sender's chain key is not the one at that number: the refusal
    // must come from the distance, before any key is tried.
    const Bytes far = send("far", bundles[0]);
    const OfflineChannelState before = b;
    EXPECT_EQ(offline_decrypt(b, far).error(), OfflineError::TooFarAhead);
    expect_unchanged(before, b, "too far ahead");
}

// Below `next` there is no going back to mix: with a skipped key for its
// number the key tried is the unmixed one (3); once skipped keys are gone,
// as after a reload without them, it is old (1). The receiver gets past
// number 2 only through messages of an older copy of the sender's state.
TEST_F(OfflineChannelTest, APrekeyMessageBelowNextDoesNotOpen) {
    const auto bundles = publish(2);
    ASSERT_TRUE(offline_decrypt(b, send("zero")).ok());
    ASSERT_TRUE(offline_decrypt(b, send("one", bundles[0])).ok());
    const OfflineChannelState fork = a;
    const Bytes m2 = send("two", bundles[1]);
    a = fork;
    (void)send("two, plain");
    ASSERT_TRUE(offline_decrypt(b, send("three")).ok());
    ASSERT_EQ(b.receive_chain.skipped.size(), 1u);
    const OfflineChannelState before = b;
    EXPECT_EQ(offline_decrypt(b, m2).error(), OfflineError::AuthFailed);
    expect_unchanged(before, b, "prekey message below next");
    auto reloaded =
        offline_channel_from_bytes(root, bob.public_key(), alice.public_key(), kNow, serialized(b));
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(offline_decrypt(*reloaded, m2).error(), OfflineError::OldOrDuplicate);
}

TEST_F(OfflineChannelTest, DropWipesEverySecret) {
    publish(2);
    ASSERT_TRUE(offline_decrypt(b, send("x")).ok());
    b.outbox.push_back({Bytes(10, 1), 0, false});
    drop_offline_state(b);
    for (const Secret<32>* k : {&b.send_envelope_key, &b.receive_envelope_key, &b.send_chain.chain_key,
                                &b.receive_chain.chain_key})
        EXPECT_TRUE(test::all_zero(k->span()));
    EXPECT_TRUE(b.prekeys.empty());
    EXPECT_TRUE(b.receive_chain.skipped.empty());
    EXPECT_TRUE(b.outbox.empty());
}

// ---------------------------------------------------------------------------
// The channel file's content

PrekeySecret patterned_secret(uint8_t id_byte, uint64_t expires) {
    PrekeySecret s;
    s.id.fill(id_byte);
    s.expires = expires;
    s.x25519_secret.array().fill(static_cast<uint8_t>(id_byte + 1));
    s.mlkem_secret.array().fill(static_cast<uint8_t>(id_byte + 2));
    return s;
}

TEST(OfflineChannelFile, LayoutIsPinned) {
    OfflineChannelState s;
    s.send_chain.chain_key = filled(0x01);
    s.send_chain.next = 2;
    s.receive_chain.chain_key = filled(0x02);
    s.receive_chain.next = 0x0102030405060708;
    s.receive_chain.skipped.emplace(1, filled(0x09));  // never stored
    s.prekeys.emplace(patterned_secret(0x30, 0x1122).id, patterned_secret(0x30, 0x1122));
    s.outbox.push_back({text("abc"), 7, true});
    s.outbox.push_back({{}, 8, false});

    const std::string expected = "01" + to_hex(Bytes(32, 0x01)) + "0000000000000002" + to_hex(Bytes(32, 0x02)) +
                                 "0102030405060708" + "00000001" + to_hex(Bytes(16, 0x30)) + "0000000000001122" +
                                 to_hex(Bytes(32, 0x31)) + to_hex(Bytes(2400, 0x32)) + "00000002" +
                                 "0000000000000007" + "01" + "00000003" + "616263" + "0000000000000008" + "00" +
                                 "00000000";
    EXPECT_EQ(to_hex(serialized(s)), expected);
}

class OfflineChannelFileTest : public ::testing::Test {
protected:
    Secret<32> root = filled(0x33);
    Secret<32> own = filled(0x44);
    Secret<32> peer = filled(0x55);

    std::optional<OfflineChannelState> parse(ByteView bytes, uint64_t cutoff = kNow) {
        return offline_channel_from_bytes(root, own, peer, cutoff, bytes);
    }

    // A channel that has sent and received, with prekeys and an outbox.
    OfflineChannelState busy() {
        OfflineChannelState s = fresh_offline_channel(root, own, peer);
        OfflineChannelState other = fresh_offline_channel(root, peer, own);
        for (int k = 0; k < 3; ++k) {
            auto env = offline_encrypt(s, text("out " + std::to_string(k)), std::nullopt);
            s.outbox.push_back({*env, s.send_chain.next - 1, k == 1});
        }
        EXPECT_TRUE(offline_encrypt(other, text("in 0"), std::nullopt).has_value());  // never arrives
        auto in1 = offline_encrypt(other, text("in 1"), std::nullopt);
        EXPECT_TRUE(offline_decrypt(s, *in1).ok());  // leaves a skipped key
        for (auto [id, expires] : {std::pair<uint8_t, uint64_t>{0x10, kNow}, {0x20, kNow + 1}, {0x05, kPrekeyExpiry}})
            s.prekeys.emplace(patterned_secret(id, expires).id, patterned_secret(id, expires));
        return s;
    }
};

TEST_F(OfflineChannelFileTest, RoundTripKeepsWhatIsStoredAndDropsExpiredPrekeys) {
    const OfflineChannelState s = busy();
    const auto parsed = parse(serialized(s));
    ASSERT_TRUE(parsed);
    OfflineChannelState expected = s;
    expected.receive_chain.skipped.clear();
    expected.prekeys.erase(patterned_secret(0x10, 0).id);  // expired at the cutoff
    EXPECT_TRUE(*parsed == expected);
    EXPECT_EQ(parsed->prekeys.size(), 2u);
    EXPECT_EQ(parsed->outbox, s.outbox);
    EXPECT_EQ(parsed->send_envelope_key, offline_envelope_key(root, own));
    EXPECT_EQ(parsed->receive_envelope_key, offline_envelope_key(root, peer));
}

TEST_F(OfflineChannelFileTest, EveryTruncationAndAnyTrailingByteIsRefused) {
    const Bytes bytes = serialized(busy());
    ASSERT_TRUE(parse(bytes));
    for (size_t len = 0; len < bytes.size(); ++len) EXPECT_FALSE(parse(ByteView(bytes).first(len))) << len;
    Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(parse(longer));
}

// Files built field by field around each limit.
struct FileSpec {
    uint8_t version = 1;
    uint32_t prekey_count = 0;
    size_t prekey_records = 0;
    uint32_t outbox_count = 0;
    std::vector<std::pair<uint32_t, size_t>> entries;  // declared length, bytes present
    uint8_t delivered = 0;
};

Bytes build_file(const FileSpec& f) {
    ByteWriter w;
    w.u8(f.version).bytes(Bytes(32, 1)).u64(0).bytes(Bytes(32, 2)).u64(0).u32(f.prekey_count);
    for (size_t i = 0; i < f.prekey_records; ++i) {
        Bytes record(kPrekeyRecordSize, 0);
        store_be32(record.data(), static_cast<uint32_t>(i));  // distinct ids
        store_be64(record.data() + 16, kPrekeyExpiry);
        w.bytes(record);
    }
    w.u32(f.outbox_count);
    for (size_t i = 0; i < f.entries.size(); ++i) {
        w.u64(i).u8(f.delivered).u32(f.entries[i].first).bytes(Bytes(f.entries[i].second, 0xab));
    }
    return w.take();
}

TEST_F(OfflineChannelFileTest, LimitsAreEnforcedAtTheirBoundaries) {
    const std::vector<std::pair<uint32_t, size_t>> small(1, {3, 3});
    struct Case {
        std::string name;
        FileSpec spec;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"minimal", {}, true},
        {"version 0", {.version = 0}, false},
        {"version 2", {.version = 2}, false},
        {"512 prekeys", {.prekey_count = 512, .prekey_records = 512}, true},
        {"513 prekeys", {.prekey_count = 513, .prekey_records = 513}, false},
        {"prekey count beyond the records", {.prekey_count = 2, .prekey_records = 1}, false},
        {"prekey count 2^32-1", {.prekey_count = 0xFFFFFFFF}, false},
        {"256 entries", {.outbox_count = 256, .entries = {256, {3, 3}}}, true},
        {"257 entries", {.outbox_count = 257, .entries = {257, {3, 3}}}, false},
        {"entry count 2^32-1", {.outbox_count = 0xFFFFFFFF, .entries = small}, false},
        {"fewer entries than counted", {.outbox_count = 2, .entries = small}, false},
        {"envelope of 65536 bytes", {.outbox_count = 1, .entries = {{65536, 65536}}}, true},
        {"envelope of 65537 bytes", {.outbox_count = 1, .entries = {{65537, 65537}}}, false},
        {"envelope length 2^32-1", {.outbox_count = 1, .entries = {{0xFFFFFFFF, 16}}}, false},
        {"envelope shorter than its length", {.outbox_count = 1, .entries = {{4, 3}}}, false},
        {"delivered byte 2", {.outbox_count = 1, .entries = small, .delivered = 2}, true},
    };
    for (const Case& c : cases) {
        const auto parsed = parse(build_file(c.spec));
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
    }
    const auto two = parse(build_file({.outbox_count = 1, .entries = small, .delivered = 2}));
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->outbox[0].delivered);
    EXPECT_EQ(parse(build_file({.prekey_count = 512, .prekey_records = 512}))->prekeys.size(), 512u);
}

// The writer refuses what its own parser would refuse, so a save can never
// leave a file that no longer loads.
TEST_F(OfflineChannelFileTest, StatesBeyondTheFileLimitsDoNotSerialise) {
    struct Case {
        std::string name;
        std::function<void(OfflineChannelState&)> fill;
        bool accepted;
    };
    auto prekeys = [](size_t n) {
        return [n](OfflineChannelState& s) {
            for (size_t i = 0; i < n; ++i) {
                PrekeySecret p = patterned_secret(0, kPrekeyExpiry);
                store_be32(p.id.data(), static_cast<uint32_t>(i));
                s.prekeys.emplace(p.id, p);
            }
        };
    };
    auto entries = [](size_t n, size_t size) {
        return [n, size](OfflineChannelState& s) { s.outbox.assign(n, OutboxEntry{Bytes(size, 1), 0, false}); };
    };
    const std::vector<Case> cases = {
        {"512 prekeys", prekeys(512), true},
        {"513 prekeys", prekeys(513), false},
        {"256 entries", entries(256, 10), true},
        {"257 entries", entries(257, 10), false},
        {"envelope of 65536 bytes", entries(1, 65536), true},
        {"envelope of 65537 bytes", entries(1, 65537), false},
    };
    for (const Case& c : cases) {
        OfflineChannelState s = fresh_offline_channel(root, own, peer);
        c.fill(s);
        const auto bytes = offline_channel_to_bytes(s);
        ASSERT_EQ(bytes.has_value(), c.accepted) << c.name;
        if (bytes) {
            EXPECT_TRUE(parse(bytes->get())) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------
// Carrying a channel over an identity rotation

TEST_F(OfflineChannelFileTest, EachSideRestartsOnlyTheDirectionWhoseSenderChangedKey) {
    const OfflineChannelState before = busy();
    const Secret<32> new_own = filled(0x46), new_peer = filled(0x56);

    // The side that rotated: sends as a fresh channel of its new key does,
    // receives as before; the prekey secrets go along, the outbox stays behind.
    const OfflineChannelState rotated = offline_channel_after_own_rotation(before, root, new_own);
    const OfflineChannelState fresh_rotated = fresh_offline_channel(root, new_own, peer);
    EXPECT_TRUE(rotated.send_chain == fresh_rotated.send_chain);
    EXPECT_EQ(rotated.send_envelope_key, fresh_rotated.send_envelope_key);
    EXPECT_TRUE(rotated.receive_chain == before.receive_chain);
    EXPECT_EQ(rotated.receive_envelope_key, before.receive_envelope_key);
    EXPECT_EQ(rotated.prekeys.size(), before.prekeys.size());
    EXPECT_TRUE(rotated.prekeys == before.prekeys);
    EXPECT_TRUE(rotated.outbox.empty());

    // The side that re-pins: sends as before, receives as a fresh channel of
    // the contact's new key does.
    const OfflineChannelState repinned = offline_channel_after_peer_rotation(before, root, new_peer);
    const OfflineChannelState fresh_repinned = fresh_offline_channel(root, own, new_peer);
    EXPECT_TRUE(repinned.send_chain == before.send_chain);
    EXPECT_EQ(repinned.send_envelope_key, before.send_envelope_key);
    EXPECT_TRUE(repinned.receive_chain == fresh_repinned.receive_chain);
    EXPECT_EQ(repinned.receive_envelope_key, fresh_repinned.receive_envelope_key);
    EXPECT_TRUE(repinned.prekeys == before.prekeys);
    EXPECT_EQ(repinned.outbox, before.outbox);

    // Stored, then loaded under the keys that now hold (which derive the
    // envelope keys again), each is what was made; skipped keys are never
    // stored.
    auto loaded = offline_channel_from_bytes(root, new_own, peer, 0, serialized(rotated));
    ASSERT_TRUE(loaded);
    OfflineChannelState expected = rotated;
    expected.receive_chain.skipped.clear();
    EXPECT_TRUE(*loaded == expected);
    loaded = offline_channel_from_bytes(root, own, new_peer, 0, serialized(repinned));
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded == repinned);
}

// Two profiles' channels with each other through rotations on either side,
// every ChaCha20-Poly1305 encryption watched.
class ChannelRotationTest : public ::testing::Test {
protected:
    struct Side {
        Identity identity;
        OfflineChannelState channel;
    };
    Secret<32> root = filled(0x33);
    Side alice{identity_of(0xa1), {}};
    Side bob{identity_of(0xb0), {}};

    std::mutex mutex;
    std::set<Bytes> pairs;  // key || nonce of every encryption
    size_t seals = 0;
    bool repeated = false;
    ScopedAeadSealObserver observer{[this](Key32 key, std::span<const uint8_t, 12> nonce, ByteView) {
        std::lock_guard guard(mutex);
        Bytes pair(key.begin(), key.end());
        pair.insert(pair.end(), nonce.begin(), nonce.end());
        ++seals;
        if (!pairs.insert(pair).second) repeated = true;
    }};

    void SetUp() override {
        alice.channel = fresh_offline_channel(root, alice.identity.public_key(), bob.identity.public_key());
        bob.channel = fresh_offline_channel(root, bob.identity.public_key(), alice.identity.public_key());
    }

    // The receiver expects exactly the sender's next message.
    static bool in_step(const SendChain& send, const ReceiveChain& receive) {
        return send.chain_key == receive.chain_key && send.next == receive.next;
    }
    // `from` seals one message, with a prekey `to` just published under its
    // current identity when asked.
    static Bytes seal(Side& from, Side& to, const std::string& msg, bool with_prekey) {
        std::optional<PrekeyBundle> bundle;
        if (with_prekey) bundle = prekeys_replenish(to.channel.prekeys, to.identity, 1, kPrekeyExpiry)[0];
        auto envelope = offline_encrypt(from.channel, text(msg), bundle);
        if (!envelope) throw std::runtime_error("encrypt refused");
        return *envelope;
    }
    static void expect_opens(Side& to, const Bytes& envelope, const std::string& msg) {
        auto r = offline_decrypt(to.channel, envelope);
        ASSERT_TRUE(r.ok()) << msg << ": code " << int(r.error());
        EXPECT_EQ(r.plaintext(), text(msg));
    }
    // Messages both ways, plain and with a prekey.
    void converse(const std::string& when) {
        for (bool with_prekey : {false, true}) {
            const std::string tag = when + (with_prekey ? " with a prekey" : " plain");
            expect_opens(bob, seal(alice, bob, "alice " + tag, with_prekey), "alice " + tag);
            expect_opens(alice, seal(bob, alice, "bob " + tag, with_prekey), "bob " + tag);
        }
    }
    // `who` moves to a new identity and carries its channel over; `other`
    // re-pins it and carries its own over.
    void rotate(Side& who, Side& other, uint8_t seed) {
        const Identity next = identity_of(seed);
        who.channel = offline_channel_after_own_rotation(who.channel, root, next.public_key());
        other.channel = offline_channel_after_peer_rotation(other.channel, root, next.public_key());
        who.identity = next;
    }
};

TEST_F(ChannelRotationTest, MessagesFlowAndNoKeyAndNoncePairRepeatsAcrossRotations) {
    converse("at first");
    // Made before alice rotates, handed over only afterwards: bob keeps it in
    // his outbox and alice's receiving chain still opens it.
    const Bytes late = seal(bob, alice, "bob before the rotation", false);

    rotate(alice, bob, 0xa2);
    EXPECT_TRUE(in_step(alice.channel.send_chain, bob.channel.receive_chain));
    EXPECT_EQ(alice.channel.send_envelope_key, bob.channel.receive_envelope_key);
    expect_opens(alice, late, "bob before the rotation");
    EXPECT_TRUE(in_step(bob.channel.send_chain, alice.channel.receive_chain));
    EXPECT_EQ(bob.channel.send_envelope_key, alice.channel.receive_envelope_key);
    converse("after alice rotated");

    rotate(bob, alice, 0xb1);
    converse("after bob rotated");
    rotate(alice, bob, 0xa3);
    converse("after alice rotated again");

    EXPECT_EQ(seals, 2 * (8 * 2 + 1)) << "one chain and one envelope encryption per message";
    EXPECT_FALSE(repeated);

    // What the carry-over prevents: re-deriving bob's channel afresh for
    // alice's new key hands his next message a pair already used.
    OfflineChannelState naive =
        fresh_offline_channel(root, bob.identity.public_key(), alice.identity.public_key());
    ASSERT_TRUE(offline_encrypt(naive, text("again"), std::nullopt));
    EXPECT_TRUE(repeated);
}

}  // namespace
}  // namespace velmora
