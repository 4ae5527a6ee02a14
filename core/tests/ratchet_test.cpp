#include "ratchet.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>
#include <vector>

#include "crypto.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::hex;

constexpr std::string_view kChatAd = "velmora/chat";
ByteView chat_ad() { return as_bytes(kChatAd); }

Bytes text(std::string_view s) {
    ByteView v = as_bytes(s);
    return Bytes(v.begin(), v.end());
}

TEST(RatchetKnownAnswers, ChainStepFromZeroKey) {
    const Secret<32> zero;
    const ChainStep step = kdf_ck(zero);
    EXPECT_EQ(to_hex(step.next_chain_key.span()),
              "4ee7be0c7872360ca67414608081e9bd60fd580a7bbd209701d2a5a0b4316d0d");
    EXPECT_EQ(to_hex(step.message_key.span()),
              "3d7afb663124ecbf2c953f863d4fc8796eeb2d372b64aad58697ec5264649cdb");

    const MessageKeyMaterial km = expand_message_key(step.message_key);
    EXPECT_EQ(to_hex(km.key.span()), "5b6d37410aa4ff3a9366a45dabb984621c2005b8ef01e94fb5cf205da3c13c46");
    EXPECT_EQ(to_hex(km.nonce.span()), "792517db27fc1fe06a3f8cf9");
}

TEST(RatchetKnownAnswers, RootStep) {
    const Secret<32> root;
    auto dh = test::hex_array<32>("0900000000000000000000000000000000000000000000000000000000000000");
    const RootStep step = kdf_rk(root, dh);
    EXPECT_EQ(to_hex(step.root_key.span()), "5ab23fa1a5c1a6babfa3c6c59b0d21e26eda6ed9a36fff23ee19ee32e668d2d9");
    EXPECT_EQ(to_hex(step.chain_key.span()), "839c85b42d3938777940f50d680bdbf1945a7dae98eb6e938dfd7272b0ca31e6");
}

TEST(RatchetHeaderTest, BytesAreKeyThenBigEndianCounters) {
    RatchetHeader h;
    auto key = test::seq(0x10, 32);
    std::copy(key.begin(), key.end(), h.ratchet_public.begin());
    h.pn = 0x01020304;
    h.n = 0xa0b0c0d0;
    const auto bytes = ratchet_header_bytes(h);
    EXPECT_EQ(to_hex(bytes), to_hex(key) + "01020304a0b0c0d0");

    auto parsed = parse_ratchet_header(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, h);

    Bytes longer(bytes.begin(), bytes.end());
    longer.push_back(0);
    EXPECT_FALSE(parse_ratchet_header(longer));
    EXPECT_FALSE(parse_ratchet_header(ByteView(bytes).first(39)));
    EXPECT_FALSE(parse_ratchet_header({}));
}

// Every test draws its ratchet keys from a fixed-seed generator, so runs repeat.
class RatchetTest : public ::testing::Test {
protected:
    std::mt19937_64 rng{0x5eed1e55};
    ScopedRandomOverride random{[this](std::span<uint8_t> out) {
        for (auto& b : out) b = static_cast<uint8_t>(rng());
    }};

    Secret<32> shared;
    Secret<32> handshake_secret;  // the initiator's X25519 secret from the handshake
    RatchetState initiator;       // accepted the connection: receives first
    RatchetState responder;       // connected: can send at once

    void SetUp() override {
        random_bytes(shared.span());
        random_bytes(handshake_secret.span());
        const auto handshake_public = x25519_public(handshake_secret);
        initiator = ratchet_init_receiver(shared, handshake_secret, handshake_public);
        responder = ratchet_init_sender(shared, handshake_public);
    }

    Bytes random_vec(size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    }

    // Opening message from the responder, so the initiator can send too.
    void open_session() {
        auto m = ratchet_encrypt(responder, {}, chat_ad());
        ASSERT_TRUE(ratchet_decrypt(initiator, m, chat_ad()));
    }

    std::vector<RatchetMessage> send_many(RatchetState& from, size_t count) {
        std::vector<RatchetMessage> out;
        for (size_t i = 0; i < count; ++i)
            out.push_back(ratchet_encrypt(from, text("m" + std::to_string(i)), chat_ad()));
        return out;
    }

    // A refused message must leave the state byte for byte as it was.
    static void expect_refused(RatchetState& to, const RatchetMessage& m, ByteView ad = chat_ad()) {
        const RatchetState before = to;
        EXPECT_FALSE(ratchet_decrypt(to, m, ad));
        EXPECT_TRUE(to == before);
    }
};

TEST_F(RatchetTest, SenderAndReceiverStatesPairUp) {
    const auto initiator_public = x25519_public(handshake_secret);
    EXPECT_EQ(initiator.own_public, initiator_public);
    EXPECT_TRUE(initiator.root_key == shared);
    EXPECT_FALSE(initiator.peer_public);
    EXPECT_FALSE(initiator.sending_chain_key);
    EXPECT_FALSE(initiator.receiving_chain_key);

    // The responder's chain comes from the shared secret and DH with the
    // initiator's handshake key, root key as salt.
    ASSERT_TRUE(responder.peer_public);
    EXPECT_EQ(*responder.peer_public, initiator_public);
    EXPECT_EQ(responder.own_public, x25519_public(responder.own_secret));
    const RootStep expected = kdf_rk(shared, x25519(responder.own_secret, initiator_public));
    EXPECT_TRUE(responder.root_key == expected.root_key);
    ASSERT_TRUE(responder.sending_chain_key);
    EXPECT_TRUE(*responder.sending_chain_key == expected.chain_key);
    EXPECT_FALSE(responder.receiving_chain_key);

    const auto first = ratchet_encrypt(responder, text("hello"), chat_ad());
    EXPECT_EQ(first.header.ratchet_public, responder.own_public);
    EXPECT_EQ(first.header.pn, 0u);
    EXPECT_EQ(first.header.n, 0u);
    auto pt = ratchet_decrypt(initiator, first, chat_ad());
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, text("hello"));

    // The initiator took a DH step: new key pair, receiving chain matching the
    // responder's sending chain, and a sending chain of its own.
    ASSERT_TRUE(initiator.sending_chain_key);
    EXPECT_NE(initiator.own_public, initiator_public);
    EXPECT_EQ(initiator.nr, 1u);
    EXPECT_EQ(initiator.ns, 0u);

    const auto reply = ratchet_encrypt(initiator, text("hi back"), chat_ad());
    EXPECT_EQ(reply.header.ratchet_public, initiator.own_public);
    pt = ratchet_decrypt(responder, reply, chat_ad());
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, text("hi back"));

    // Both chains stay in step for a few more turns.
    for (int round = 0; round < 3; ++round) {
        auto a = ratchet_encrypt(responder, text("r" + std::to_string(round)), chat_ad());
        auto b = ratchet_encrypt(initiator, text("i" + std::to_string(round)), chat_ad());
        EXPECT_EQ(ratchet_decrypt(initiator, a, chat_ad()), text("r" + std::to_string(round)));
        EXPECT_EQ(ratchet_decrypt(responder, b, chat_ad()), text("i" + std::to_string(round)));
    }
}

TEST_F(RatchetTest, CiphertextIsKeyedByChainAndBindsHeader) {
    const Secret<32> chain = *responder.sending_chain_key;
    const Bytes pt = text("bound");
    const auto m = ratchet_encrypt(responder, pt, chat_ad());

    const ChainStep step = kdf_ck(chain);
    EXPECT_TRUE(*responder.sending_chain_key == step.next_chain_key);
    EXPECT_EQ(responder.ns, 1u);
    const MessageKeyMaterial km = expand_message_key(step.message_key);
    const auto header = ratchet_header_bytes(m.header);
    Bytes ad = text(kChatAd);
    ad.insert(ad.end(), header.begin(), header.end());
    EXPECT_EQ(m.ciphertext, aead_encrypt(km.key, km.nonce, ad, pt));
    EXPECT_EQ(ratchet_decrypt_with_mk(step.message_key, m, chat_ad()), pt);
}

TEST_F(RatchetTest, CiphertextLengthIsPlaintextPlusTag) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{1000}}) {
        auto m = ratchet_encrypt(responder, Bytes(len, 0x41), chat_ad());
        EXPECT_EQ(m.ciphertext.size(), len + 16) << len;
        EXPECT_EQ(ratchet_decrypt(initiator, m, chat_ad()), Bytes(len, 0x41));
    }
}

TEST(RatchetDeathTest, EncryptWithoutSendingChainEndsTheProcess) {
    Secret<32> shared, own;
    auto state = ratchet_init_receiver(shared, own, x25519_public(own));
    EXPECT_DEATH(ratchet_encrypt(state, text("too early"), chat_ad()),
                 "no sending chain yet — receive a message first");
}

TEST_F(RatchetTest, OutOfOrderMessageUsesStoredKeyOnce) {
    auto ms = send_many(responder, 3);
    EXPECT_EQ(ratchet_decrypt(initiator, ms[0], chat_ad()), text("m0"));
    EXPECT_EQ(ratchet_decrypt(initiator, ms[2], chat_ad()), text("m2"));
    EXPECT_EQ(initiator.skipped.size(), 1u);
    EXPECT_TRUE(initiator.skipped.contains({ms[1].header.ratchet_public, 1}));
    EXPECT_EQ(ratchet_decrypt(initiator, ms[1], chat_ad()), text("m1"));
    EXPECT_EQ(initiator.skipped.size(), 0u);
    for (const auto& m : ms) expect_refused(initiator, m);
}

struct WindowCase {
    uint32_t delivered_first;  // messages received in order before the jump
    uint32_t ahead;            // how far past Nr the jumping message lies
    bool accepted;
};

TEST_F(RatchetTest, MessageNumberWindowIs256) {
    const WindowCase cases[] = {{0, 256, true}, {0, 257, false}, {5, 256, true}, {5, 257, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "Nr " << c.delivered_first << " + " << c.ahead);
        SetUp();
        auto ms = send_many(responder, c.delivered_first + 258);
        for (uint32_t i = 0; i < c.delivered_first; ++i) ASSERT_TRUE(ratchet_decrypt(initiator, ms[i], chat_ad()));
        const auto& jump = ms[c.delivered_first + c.ahead];
        if (c.accepted) {
            EXPECT_EQ(ratchet_decrypt(initiator, jump, chat_ad()), text("m" + std::to_string(jump.header.n)));
            EXPECT_EQ(initiator.skipped.size(), c.ahead);
            EXPECT_EQ(initiator.nr, jump.header.n + 1);
            // Every message in the gap decrypts from its stored key.
            for (uint32_t i = c.delivered_first; i < jump.header.n; ++i)
                EXPECT_EQ(ratchet_decrypt(initiator, ms[i], chat_ad()), text("m" + std::to_string(i)));
            EXPECT_EQ(initiator.skipped.size(), 0u);
        } else {
            expect_refused(initiator, jump);
            EXPECT_EQ(initiator.skipped.size(), 0u);
            // Nothing was spoiled: the edge of the window still decrypts.
            EXPECT_TRUE(ratchet_decrypt(initiator, ms[c.delivered_first + 256], chat_ad()));
        }
    }
}

TEST_F(RatchetTest, ForgedHugeCountersAreRefused) {
    open_session();
    auto m = ratchet_encrypt(responder, text("x"), chat_ad());
    for (uint32_t n : {std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max() - 255}) {
        RatchetMessage forged = m;
        forged.header.n = n;
        expect_refused(initiator, forged);
        // The same on a new ratchet key, where the PN is checked first.
        forged = m;
        forged.header.ratchet_public[0] ^= 1;
        forged.header.pn = n;
        expect_refused(initiator, forged);
    }
    EXPECT_EQ(ratchet_decrypt(initiator, m, chat_ad()), text("x"));
}

// The previous-chain length at a DH step gets the same window: the receiver
// holds 1 message of the initiator's first chain (Nr = 1) when the second
// chain's first message arrives with PN = chain length.
TEST_F(RatchetTest, PreviousChainWindowAtDhStep) {
    const struct {
        uint32_t chain_length;
        bool accepted;
    } cases[] = {{2, true}, {257, true}, {258, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "PN " << c.chain_length);
        SetUp();
        open_session();
        auto first_chain = send_many(initiator, c.chain_length);
        ASSERT_TRUE(ratchet_decrypt(responder, first_chain[0], chat_ad()));
        auto turn = ratchet_encrypt(responder, text("turn"), chat_ad());
        ASSERT_TRUE(ratchet_decrypt(initiator, turn, chat_ad()));
        auto next = ratchet_encrypt(initiator, text("next"), chat_ad());
        ASSERT_EQ(next.header.pn, c.chain_length);
        ASSERT_NE(next.header.ratchet_public, first_chain[0].header.ratchet_public);

        if (c.accepted) {
            EXPECT_EQ(ratchet_decrypt(responder, next, chat_ad()), text("next"));
            EXPECT_EQ(responder.skipped.size(), c.chain_length - 1);
            // Late messages of the previous chain decrypt from the stored keys,
            // newest first to show order does not matter.
            for (uint32_t i = c.chain_length - 1; i >= 1; --i)
                EXPECT_EQ(ratchet_decrypt(responder, first_chain[i], chat_ad()), text("m" + std::to_string(i)));
            EXPECT_EQ(responder.skipped.size(), 0u);
        } else {
            expect_refused(responder, next);
            // The previous chain is still current, so its messages still decrypt.
            EXPECT_EQ(ratchet_decrypt(responder, first_chain[1], chat_ad()), text("m1"));
        }
    }
}

TEST_F(RatchetTest, RandomMessageOnNewKeyChangesNothing) {
    open_session();
    const RatchetPublicKey own_before = initiator.own_public;
    const Secret<32> secret_before = initiator.own_secret;
    RatchetMessage junk;
    auto key = random_vec(32);
    std::copy(key.begin(), key.end(), junk.header.ratchet_public.begin());
    junk.ciphertext = random_vec(48);
    expect_refused(initiator, junk);
    EXPECT_EQ(initiator.own_public, own_before);
    EXPECT_TRUE(initiator.own_secret == secret_before);

    auto genuine = ratchet_encrypt(responder, text("still here"), chat_ad());
    EXPECT_EQ(ratchet_decrypt(initiator, genuine, chat_ad()), text("still here"));
}

TEST_F(RatchetTest, AlteredMessageWithStoredKeyKeepsTheKey) {
    auto ms = send_many(responder, 3);
    ASSERT_TRUE(ratchet_decrypt(initiator, ms[2], chat_ad()));
    ASSERT_EQ(initiator.skipped.size(), 2u);

    RatchetMessage altered = ms[1];
    altered.ciphertext[0] ^= 0x80;
    expect_refused(initiator, altered);
    RatchetMessage short_ct = ms[1];
    short_ct.ciphertext.resize(15);
    expect_refused(initiator, short_ct);
    expect_refused(initiator, ms[1], as_bytes("velmora/chaT"));
    EXPECT_EQ(initiator.skipped.size(), 2u);

    EXPECT_EQ(ratchet_decrypt(initiator, ms[1], chat_ad()), text("m1"));
    EXPECT_EQ(ratchet_decrypt(initiator, ms[0], chat_ad()), text("m0"));
}

TEST_F(RatchetTest, SkipMessageKeysStoresChainKeysInOrder) {
    open_session();  // initiator: receiving chain with Nr = 1
    RatchetState state = initiator;
    EXPECT_FALSE(skip_message_keys(state, 1 + kMaxSkip + 1));
    EXPECT_TRUE(state == initiator);

    Secret<32> chain = *state.receiving_chain_key;
    ASSERT_TRUE(skip_message_keys(state, 1 + kMaxSkip));
    EXPECT_EQ(state.nr, 1 + kMaxSkip);
    EXPECT_EQ(state.skipped.size(), kMaxSkip);
    for (uint32_t n = 1; n <= kMaxSkip; ++n) {
        ChainStep step = kdf_ck(chain);
        const Secret<32>* stored = state.skipped.find({*state.peer_public, n});
        ASSERT_NE(stored, nullptr) << n;
        EXPECT_TRUE(*stored == step.message_key) << n;
        chain = step.next_chain_key;
    }
    EXPECT_TRUE(*state.receiving_chain_key == chain);

    // A target behind Nr has nothing left to store.
    const RatchetState skipped_all = state;
    EXPECT_TRUE(skip_message_keys(state, 0));
    EXPECT_TRUE(state == skipped_all);

    // Near the top of the counter range the window must not wrap around.
    state.nr = std::numeric_limits<uint32_t>::max() - 3;
    EXPECT_TRUE(skip_message_keys(state, std::numeric_limits<uint32_t>::max()));
    EXPECT_EQ(state.nr, std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(state.skipped.size(), kMaxSkip + 3);

    // Without a receiving chain there is nothing to store.
    RatchetState fresh = responder;
    EXPECT_TRUE(skip_message_keys(fresh, 10));
    EXPECT_TRUE(fresh == responder);
}

// The sending-first side knows the peer's handshake key but has no receiving
// chain for it: a message claiming that key must be refused, not decrypted
// with a chain that does not exist.
TEST_F(RatchetTest, MessageOnPeerKeyBeforeAnyReceivingChainIsRefused) {
    RatchetMessage m;
    m.header.ratchet_public = x25519_public(handshake_secret);
    m.ciphertext = random_vec(32);
    expect_refused(responder, m);

    // Even one made with the key of an all-zero chain, as a missing chain
    // read as zeros would give.
    const Secret<32> zero_chain;
    const MessageKeyMaterial km = expand_message_key(kdf_ck(zero_chain).message_key);
    const auto header = ratchet_header_bytes(m.header);
    Bytes ad = text(kChatAd);
    ad.insert(ad.end(), header.begin(), header.end());
    m.ciphertext = aead_encrypt(km.key, km.nonce, ad, text("forged"));
    expect_refused(responder, m);
}

// Every accepted message may store up to 512 keys; the map keeps at most
// 2,000 and forgets the oldest first.
TEST_F(RatchetTest, SkippedKeysAreBoundedOldestFirst) {
    constexpr uint32_t kJumps = 8;  // 8 * 256 = 2048 keys offered
    auto ms = send_many(responder, (kMaxSkip + 1) * kJumps);
    for (uint32_t j = 0; j < kJumps; ++j) {
        const auto& m = ms[(kMaxSkip + 1) * j + kMaxSkip];
        ASSERT_TRUE(ratchet_decrypt(initiator, m, chat_ad())) << j;
        EXPECT_EQ(initiator.skipped.size(), std::min<size_t>(kMaxSkip * (j + 1), kMaxSkippedKeys));
    }
    const size_t dropped = kMaxSkip * kJumps - kMaxSkippedKeys;  // 48
    EXPECT_EQ(initiator.skipped.size(), kMaxSkippedKeys);
    for (size_t n = 0; n < dropped; n += dropped - 1) {
        EXPECT_FALSE(initiator.skipped.contains({ms[n].header.ratchet_public, static_cast<uint32_t>(n)}));
        expect_refused(initiator, ms[n]);
    }
    EXPECT_EQ(ratchet_decrypt(initiator, ms[dropped], chat_ad()), text("m" + std::to_string(dropped)));
    const size_t newest = ms.size() - 2;
    EXPECT_EQ(ratchet_decrypt(initiator, ms[newest], chat_ad()), text("m" + std::to_string(newest)));
    EXPECT_EQ(initiator.skipped.size(), kMaxSkippedKeys - 2);
}

TEST(RatchetSkippedKeys, ReinsertMakesAnEntryNewest) {
    SkippedKeys keys;
    Secret<32> k;
    for (uint32_t n = 0; n < kMaxSkippedKeys; ++n) keys.insert({{}, n}, k);
    keys.insert({{}, 0}, k);  // refreshed: now the newest
    keys.insert({{}, 5000}, k);
    EXPECT_EQ(keys.size(), kMaxSkippedKeys);
    EXPECT_TRUE(keys.contains({{}, 0}));
    EXPECT_FALSE(keys.contains({{}, 1}));
    EXPECT_TRUE(keys.contains({{}, 2}));
    keys.erase({{}, 0});
    EXPECT_EQ(keys.size(), kMaxSkippedKeys - 1);
}

// Two ratchets talking over a hostile network: random sends both ways, losses,
// reordering, replays and forged or damaged messages. Every genuine message
// must decrypt exactly once, on its first delivery, to its own plaintext;
// every refused call must leave the receiver's state untouched.
TEST_F(RatchetTest, ModelOfTwoPeersOverHostileNetwork) {
    struct Sent {
        RatchetMessage message;
        Bytes plaintext;
    };
    struct Peer {
        RatchetState* state;
        std::vector<Sent> inbox;      // on the way to this peer
        std::vector<Sent> delivered;  // already decrypted here, kept for replays
    };
    Peer peers[2] = {{&initiator, {}, {}}, {&responder, {}, {}}};
    std::mt19937_64 net(20240611);
    auto pick = [&](size_t n) { return static_cast<size_t>(net() % n); };

    size_t sent = 0, decrypted = 0, dropped = 0, refused = 0;
    std::set<RatchetPublicKey> ratchet_keys;

    auto expect_refused_here = [&](Peer& to, const RatchetMessage& m, ByteView ad, size_t step) {
        const RatchetState before = *to.state;
        ASSERT_FALSE(ratchet_decrypt(*to.state, m, ad)) << "step " << step;
        ASSERT_TRUE(*to.state == before) << "step " << step;
        ++refused;
    };

    constexpr size_t kSteps = 4000;
    constexpr size_t kMaxInFlight = 40;
    for (size_t step = 0; step < kSteps; ++step) {
        if (HasFailure()) return;
        const size_t side = pick(2);
        Peer& me = peers[side];
        Peer& other = peers[1 - side];
        const unsigned action = static_cast<unsigned>(net() % 100);

        if (action < 35) {  // send
            if (!me.state->sending_chain_key || other.inbox.size() >= kMaxInFlight) continue;
            Bytes pt = random_vec(pick(40));
            auto m = ratchet_encrypt(*me.state, pt, chat_ad());
            ratchet_keys.insert(m.header.ratchet_public);
            other.inbox.push_back({std::move(m), std::move(pt)});
            ++sent;
        } else if (action < 70) {  // deliver any message on the way: reordering
            if (me.inbox.empty()) continue;
            const size_t i = pick(me.inbox.size());
            Sent s = std::move(me.inbox[i]);
            me.inbox.erase(me.inbox.begin() + static_cast<long>(i));
            auto pt = ratchet_decrypt(*me.state, s.message, chat_ad());
            ASSERT_TRUE(pt) << "step " << step;
            ASSERT_EQ(*pt, s.plaintext) << "step " << step;
            ++decrypted;
            if (me.delivered.size() < 64) me.delivered.push_back(std::move(s));
            else me.delivered[pick(64)] = std::move(s);
        } else if (action < 74) {  // loss
            if (me.inbox.empty()) continue;
            me.inbox.erase(me.inbox.begin() + static_cast<long>(pick(me.inbox.size())));
            ++dropped;
        } else if (action < 82) {  // replay of an accepted message
            if (me.delivered.empty()) continue;
            expect_refused_here(me, me.delivered[pick(me.delivered.size())].message, chat_ad(), step);
        } else {  // forged or damaged message
            RatchetMessage m;
            const unsigned kind = static_cast<unsigned>(net() % 7);
            const std::vector<Sent>& source = (kind % 2 == 0 && !me.inbox.empty()) ? me.inbox : me.delivered;
            if (kind == 6 || source.empty()) {
                auto key = random_vec(32);
                std::copy(key.begin(), key.end(), m.header.ratchet_public.begin());
                m.header.pn = static_cast<uint32_t>(pick(4) == 0 ? net() : pick(8));
                m.header.n = static_cast<uint32_t>(pick(4) == 0 ? net() : pick(8));
                m.ciphertext = random_vec(pick(64));
                expect_refused_here(me, m, chat_ad(), step);
                continue;
            }
            m = source[pick(source.size())].message;
            ByteView ad = chat_ad();
            const Bytes other_ad = text("velmora/chat!");
            switch (kind) {
                case 0:
                case 1:
                    m.header.ratchet_public[pick(32)] ^= static_cast<uint8_t>(1u << pick(8));
                    break;
                case 2:
                    m.header.pn ^= 1u << pick(32);
                    break;
                case 3:
                    m.header.n ^= 1u << pick(32);
                    break;
                case 4:
                    if (m.ciphertext.empty()) continue;
                    m.ciphertext[pick(m.ciphertext.size())] ^= static_cast<uint8_t>(1u << pick(8));
                    break;
                default:
                    if (pick(2) == 0) m.ciphertext.resize(pick(m.ciphertext.size() + 1) % 16);
                    else ad = other_ad;
                    break;
            }
            expect_refused_here(me, m, ad, step);
        }
    }

    // Everything still on the way arrives, in any order.
    for (Peer& p : peers) {
        while (!p.inbox.empty()) {
            const size_t i = pick(p.inbox.size());
            auto pt = ratchet_decrypt(*p.state, p.inbox[i].message, chat_ad());
            ASSERT_TRUE(pt);
            ASSERT_EQ(*pt, p.inbox[i].plaintext);
            ++decrypted;
            p.inbox.erase(p.inbox.begin() + static_cast<long>(i));
        }
    }
    EXPECT_EQ(decrypted, sent - dropped);
    // A stored key outlives only a message that was lost; every other one was used and removed.
    EXPECT_LE(initiator.skipped.size() + responder.skipped.size(), dropped);
    // The run really covered the ground it claims to.
    EXPECT_GT(sent, 800u);
    EXPECT_GT(dropped, 30u);
    EXPECT_GT(refused, 800u);
    EXPECT_GT(ratchet_keys.size(), 100u);  // many DH steps, not one long chain
}

}  // namespace
}  // namespace velmora
