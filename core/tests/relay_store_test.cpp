/*
 * Tests the relay's request layouts, its proof of work, authorisation, queue store and snapshot
 * file. Helpers build requests the way a client would, through relay_build_request, or field by
 * field through make_request, so that one field at a time can be bent. The requests then go
 * through relay_authorize, relay_deposit, relay_take and relay_fetch against a RelayState whose
 * max_skew, ttl, pow_bits and optional relay_key each test sets. Tests read the state's queues and
 * seen set directly to check what a call stored, burned or remembered. Snapshot tests serialize
 * and reload states, or assemble files record by record, removal records included, to pin what the
 * lenient reader keeps.
 */
#include "relay_store.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "crypto.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::hex;
using test::hex_array;
using test::seq;

// A fixed clock far from both ends of the u64 range, so tests can step a few hundred seconds
// either way without wrapping.
constexpr uint64_t kNow = 1'700'000'000;
// Probes saturation at the top of the time range, and serves as an unbounded max_skew.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Every byte of the id equals tag, so distinct tags give distinct queues.
QueueId queue_of(uint8_t tag) {
    QueueId q;
    q.fill(tag);
    return q;
}

// Thirty-two consecutive byte values from start, so byte order shows in encoded layouts.
QueueId queue_seq(uint8_t start) {
    QueueId q;
    Bytes b = seq(start, 32);
    std::copy(b.begin(), b.end(), q.begin());
    return q;
}

// The fill byte tells blobs apart when order is checked.
Bytes blob_of(uint8_t fill, size_t n) { return Bytes(n, fill); }

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Blobs held in all queues, expired ones not yet purged included.
size_t stored_count(const RelayState& s) {
    size_t n = 0;
    for (const auto& [id, q] : s.queues) n += q.size();
    return n;
}

// One queue's blobs with their times, oldest first.
std::vector<std::pair<uint64_t, Bytes>> stored(const RelayState& s, const QueueId& q) {
    std::vector<std::pair<uint64_t, Bytes>> out;
    // A queue that is absent from the map yields an empty list.
    if (auto it = s.queues.find(q); it != s.queues.end())
        for (const StoredBlob& b : it->second) out.emplace_back(b.stored_at, *b.blob);
    return out;
}

// Counter for the request's preimage that meets (want_ok) or misses the work at
// bits; one of each turns up within a few tries.
uint64_t counter_for(RelayOp op, const RelayRequest& r, ByteView payload, uint8_t bits, bool want_ok) {
    // The preimage covers op, queue, ts, nonce and the payload digest, but neither pow nor
    // capability, so the counter can be searched before any capability exists.
    const auto pre = relay_pow_preimage(op, r.queue_id, r.ts, r.nonce, relay_payload_digest(payload));
    // Unbounded loop. At bits 0 every counter passes, so asking for a miss at zero bits never
    // returns, which is why zero-bit callers pass solved=true.
    for (uint64_t c = 0;; ++c)
        if (pow_ok(pre, bits, c) == want_ok) return c;
}

// A request assembled field by field, with the capability computed last.
RelayRequest make_request(RelayOp op, const QueueId& q, uint64_t ts, uint64_t nonce, ByteView payload, uint8_t bits,
                          bool solved, std::optional<Key32> key) {
    RelayRequest r;
    r.queue_id = q;
    r.ts = ts;
    r.nonce = nonce;
    // pow is set before the capability because relay_capability takes the counter, and the
    // payload, as inputs.
    r.pow = counter_for(op, r, payload, bits, solved);
    // Without a key the capability field is left as constructed.
    if (key) r.capability = relay_capability(*key, op, q, ts, nonce, r.pow, payload);
    return r;
}

// max_skew is 300 and relay_key is left unset, which makes the relay open: capabilities go
// unchecked, and only time, work and replay are judged.
RelayState open_state(uint64_t ttl = 1000, uint8_t bits = 0) {
    RelayState s;
    s.max_skew = 300;
    s.ttl = ttl;
    s.pow_bits = bits;
    return s;
}

// A fresh, valid request for an open relay.
RelayRequest fresh(RelayOp op, const QueueId& q, uint64_t ts, ByteView payload = {}, uint8_t bits = 0) {
    // No key is passed, so no capability is computed. The counter is searched to bits, under a
    // nonce drawn from the random source or from any override in scope.
    auto r = relay_build_request(op, std::nullopt, q, ts, payload, bits);
    EXPECT_TRUE(r.has_value());
    return *r;
}

RelayBlobs take_at(RelayState& s, const QueueId& q, uint64_t now, std::optional<uint64_t> budget = std::nullopt) {
    // The request's ts equals now and its work meets the state's pow_bits. It is therefore
    // accepted unless its id was already seen.
    RelayBlobs r = relay_take(s, fresh(RelayOp::Take, q, now, {}, s.pow_bits), now, budget);
    EXPECT_TRUE(r.accepted());
    return r;
}

RelayBlobs fetch_at(RelayState& s, const QueueId& q, uint64_t now, std::optional<uint64_t> budget = std::nullopt) {
    RelayBlobs r = relay_fetch(s, fresh(RelayOp::Fetch, q, now, {}, s.pow_bits), now, budget);
    EXPECT_TRUE(r.accepted());
    return r;
}

void deposit_at(RelayState& s, const QueueId& q, Bytes blob, uint64_t now) {
    // The request covers the blob through its digest, so it must be built before the blob is moved
    // into relay_deposit.
    const RelayRequest r = fresh(RelayOp::Deposit, q, now, blob, s.pow_bits);
    ASSERT_EQ(relay_deposit(s, r, std::move(blob), now), RelayVerdict::Accepted);
}

// ---- byte layouts -------------------------------------------------------

TEST(RelayStoreFormat, HeaderIsWireOrderAndRoundTrips) {
    RelayRequest r;
    r.queue_id = queue_seq(0x00);
    r.ts = 0x1011121314151617;
    r.nonce = 0x2021222324252627;
    r.pow = 0x3031323334353637;
    const Bytes cap = seq(0x40, 32);
    std::copy(cap.begin(), cap.end(), r.capability.begin());

    // The encoding is the queue id, then ts, nonce and pow as big-endian u64 values, then the
    // capability. Decoding gives back an equal request.
    const RelayRequestHeader h = encode_relay_request_header(r);
    EXPECT_EQ(to_hex(h),
              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
              "1011121314151617"
              "2021222324252627"
              "3031323334353637"
              "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
    EXPECT_EQ(decode_relay_request_header(h), r);
}

TEST(RelayStoreFormat, PowPreimageLayout) {
    const auto pre = relay_pow_preimage(RelayOp::Take, queue_seq(0x10), kNow, 0x1122334455667788,
                                        relay_payload_digest({}));
    // Pins the preimage bytes. Any change to the field order or encoding of op, queue, ts, nonce
    // or digest fails here.
    EXPECT_EQ(to_hex(pre),
              "02101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f000000006553f100112233445566"
              "7788e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RelayStoreFormat, CapabilityAndRequestIdKnownAnswers) {
    const Bytes key = seq(0x40, 32);
    const Key32 k(key.data(), 32);
    const Bytes payload(as_bytes("hello relay").begin(), as_bytes("hello relay").end());
    const QueueId q = queue_seq(0x00);
    const uint64_t nonce = 0x0123456789abcdef;

    EXPECT_EQ(to_hex(relay_capability(k, RelayOp::Deposit, q, kNow, nonce, 42, payload)),
              "d564689a5d214d6ba3428c6876701f5d903e91203ac7adf999adb98429727a6c");
    // Take covers the empty payload; the op byte changes the MAC.
    EXPECT_EQ(to_hex(relay_capability(k, RelayOp::Take, q, kNow, nonce, 42, {})),
              "6ee102e295e69949c5b2d111bd184d2c5fc949a18da4a53bd69c84990967c2c3");

    RelayRequest r;
    r.queue_id = q;
    r.ts = kNow;
    r.nonce = nonce;
    r.pow = 42;
    const char* id = "2920850fb95965b6717427f824e4608f1128f762614fd6cccd11c2e31dbe8675";
    EXPECT_EQ(to_hex(relay_request_id(RelayOp::Deposit, r, relay_payload_digest(payload))), id);
    // The id leaves the capability out.
    r.capability.fill(0xaa);
    EXPECT_EQ(to_hex(relay_request_id(RelayOp::Deposit, r, relay_payload_digest(payload))), id);
}

TEST(RelayStoreFormat, VerdictNames) {
    EXPECT_EQ(relay_verdict_name(RelayVerdict::Stale), "Stale");
    EXPECT_EQ(relay_verdict_name(RelayVerdict::BadCapability), "BadCapability");
    EXPECT_EQ(relay_verdict_name(RelayVerdict::BadPow), "BadPow");
    EXPECT_EQ(relay_verdict_name(RelayVerdict::Replay), "Replay");
    // Only the numbers of Stale, Replay and Accepted are pinned. Reordering the enum breaks these
    // checks.
    EXPECT_EQ(static_cast<int>(RelayVerdict::Stale), 0);
    EXPECT_EQ(static_cast<int>(RelayVerdict::Replay), 3);
    EXPECT_EQ(static_cast<int>(RelayVerdict::Accepted), 4);
}

// ---- proof of work --------------------------------------------------------

TEST(RelayStorePow, CountsLeadingZeroBitsExactly) {
    // This is the same preimage that relay_build_request forms in
    // BuildFindsTheFirstSolvingCounter, so the counters in both tables agree.
    const auto pre = relay_pow_preimage(RelayOp::Take, queue_seq(0x10), kNow, 0x1122334455667788,
                                        relay_payload_digest({}));
    // Counters whose hash has exactly this many leading zero bits (found
    // independently); the cases straddle the first and second byte boundaries.
    const struct {
        uint64_t counter;
        uint8_t zeros;
    } cases[] = {{5, 0},    {0, 1},      {154, 7},     {473, 8},     {330, 9},
                 {22005, 15}, {81241, 16}, {380024, 17}, {58290, 18}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        // Passing at zeros and failing at zeros + 1 pins the exact count. For example, counter 473
        // has exactly 8 leading zero bits, so it fails at 9.
        EXPECT_TRUE(pow_ok(pre, c.zeros, c.counter));
        EXPECT_FALSE(pow_ok(pre, static_cast<uint8_t>(c.zeros + 1), c.counter));
    }
}

TEST(RelayStorePow, ZeroBitsAcceptsEveryCounter) {
    const auto pre = relay_pow_preimage(RelayOp::Deposit, queue_of(7), kNow, 1, relay_payload_digest({}));
    // Zero bits is met by any hash, up to counter kMax.
    for (uint64_t c : {uint64_t{0}, uint64_t{5}, uint64_t{1} << 40, kMax}) EXPECT_TRUE(pow_ok(pre, 0, c));
    EXPECT_FALSE(pow_ok(pre, 255, 5));
}

TEST(RelayStorePow, BuildFindsTheFirstSolvingCounter) {
    // The nonce is the 8 drawn bytes read big-endian.
    ScopedRandomOverride rng([](std::span<uint8_t> out) {
        // Draws 0x11, 0x22, and so on, so an 8-byte nonce reads 0x1122334455667788.
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x11 * (i + 1));
    });
    const struct {
        uint8_t bits;
        uint64_t first;
    } cases[] = {{0, 0}, {1, 0}, {8, 244}, {12, 244}, {16, 58290}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.bits));
        auto r = relay_build_request(RelayOp::Take, std::nullopt, queue_seq(0x10), kNow, {}, c.bits);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->nonce, 0x1122334455667788u);
        EXPECT_EQ(r->pow, c.first);
        EXPECT_EQ(r->ts, kNow);
        EXPECT_EQ(r->queue_id, queue_seq(0x10));
        // An unkeyed build leaves the capability value-initialised.
        EXPECT_EQ(r->capability, decltype(r->capability){});
    }
}

TEST(RelayStorePow, BuildWithKeyMacsTheFoundCounter) {
    const Bytes key = seq(0x40, 32);
    const Key32 k(key.data(), 32);
    const Bytes payload = blob_of(0x5a, 100);
    auto r = relay_build_request(RelayOp::Deposit, k, queue_of(3), kNow, payload, 10);
    ASSERT_TRUE(r.has_value());
    // The found counter meets 10 bits over the preimage of this payload's digest, and the
    // capability MACs that same counter.
    EXPECT_TRUE(pow_ok(relay_pow_preimage(RelayOp::Deposit, r->queue_id, r->ts, r->nonce,
                                          relay_payload_digest(payload)),
                       10, r->pow));
    EXPECT_EQ(r->capability, relay_capability(k, RelayOp::Deposit, queue_of(3), kNow, r->nonce, r->pow, payload));
}

// Drafting, searching the counter outside and completing gives the request
// relay_build_request gives for the same nonce, with and without a key.
TEST(RelayStorePow, DraftSearchAndCompleteGiveTheBuiltRequest) {
    const auto fixed_nonce = [](std::span<uint8_t> out) {
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x11 * (i + 1));
    };
    const Bytes key = seq(0x40, 32);
    const Bytes payload = blob_of(0x5a, 100);
    // Both the open and the keyed builds are checked. The override is installed anew in each
    // iteration, so the build and the draft under it draw the same nonce.
    for (const std::optional<Key32> k : {std::optional<Key32>(), std::optional<Key32>(Key32(key.data(), 32))}) {
        for (const uint8_t bits : {0, 9, 16}) {
            SCOPED_TRACE(testing::Message() << "bits " << int(bits) << (k ? ", keyed" : ""));
            ScopedRandomOverride rng(fixed_nonce);
            const auto built = relay_build_request(RelayOp::Deposit, k, queue_of(3), kNow, payload, bits);
            const RelayRequestDraft draft = relay_draft_request(RelayOp::Deposit, queue_of(3), kNow, payload);
            ASSERT_TRUE(built.has_value());
            // The search split in two ranges at the built counter's block.
            const uint64_t cut = built->pow / 4096 * 4096;
            // When cut is 0 the lower range is skipped, because cut - 1 would wrap to kMax.
            auto pow = cut == 0 ? std::nullopt : draft.pow_hash().first_with_leading_zeros(bits, 0, cut - 1);
            EXPECT_FALSE(pow.has_value());
            // Both bounds are inclusive, so the block holds cut through cut + 4095.
            pow = draft.pow_hash().first_with_leading_zeros(bits, cut, cut + 4095);
            ASSERT_TRUE(pow.has_value());
            // Completing sets the found counter and, when keyed, computes the capability, giving a
            // request equal to the built one.
            EXPECT_EQ(relay_complete_request(draft, k, *pow), *built);
        }
    }
}

// ---- authorisation ----------------------------------------------------------

enum class Cap { Valid, Wrong, Zero };

// Checks run in the order time, capability, work. A request failing several of them gets the
// earliest verdict, as the two rows with "beats" in their names show.
TEST(RelayStoreAuthorize, GatedVerdictTable) {
    const Bytes key = seq(0x80, 32);
    const Key32 k(key.data(), 32);
    const struct {
        const char* name;
        int64_t ts_offset;
        Cap cap;
        bool solved;
        RelayVerdict expect;
    } cases[] = {
        {"ts exactly max_skew behind", -300, Cap::Valid, true, RelayVerdict::Accepted},
        {"ts exactly max_skew ahead", 300, Cap::Valid, true, RelayVerdict::Accepted},
        {"one second too old", -301, Cap::Valid, true, RelayVerdict::Stale},
        {"one second too new", 301, Cap::Valid, true, RelayVerdict::Stale},
        {"stale beats a wrong capability", -301, Cap::Wrong, false, RelayVerdict::Stale},
        {"capability beats short work", 0, Cap::Wrong, false, RelayVerdict::BadCapability},
        {"all-zero capability on a gated relay", 0, Cap::Zero, true, RelayVerdict::BadCapability},
        {"short work", 0, Cap::Valid, false, RelayVerdict::BadPow},
    };
    const Bytes payload = blob_of(1, 40);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh state, so the seen set holds at most this case's id. Setting
        // relay_key makes the relay gated.
        RelayState s = open_state(1000, 8);
        s.relay_key.emplace(k);
        // The offset goes through int64 so that negative offsets subtract from kNow.
        const uint64_t ts = static_cast<uint64_t>(static_cast<int64_t>(kNow) + c.ts_offset);
        // The search difficulty matches the state's 8 bits. With solved false, a counter that
        // misses them is chosen.
        RelayRequest r = make_request(RelayOp::Deposit, queue_of(9), ts, 77, payload, 8, c.solved, k);
        // Flipping one bit of the last byte spoils a valid MAC.
        if (c.cap == Cap::Wrong) r.capability[31] ^= 1;
        if (c.cap == Cap::Zero) r.capability.fill(0);
        EXPECT_EQ(relay_authorize(s, RelayOp::Deposit, r, payload, kNow), c.expect);
        // Only an accepted request leaves its id behind.
        EXPECT_EQ(s.seen.size(), c.expect == RelayVerdict::Accepted ? 1u : 0u);
    }
}

TEST(RelayStoreAuthorize, CapabilityIsBoundToOpAndPayload) {
    const Bytes key = seq(0x80, 32);
    const Key32 k(key.data(), 32);
    RelayState s = open_state();
    s.relay_key.emplace(k);
    const Bytes payload = blob_of(1, 40);
    RelayRequest r = make_request(RelayOp::Deposit, queue_of(9), kNow, 77, payload, 0, true, k);
    // The request was keyed as a Deposit of payload. Presented as a Fetch with an empty payload it
    // is refused, because the MAC covers op and payload.
    EXPECT_EQ(relay_authorize(s, RelayOp::Fetch, r, {}, kNow), RelayVerdict::BadCapability);
    EXPECT_EQ(relay_authorize(s, RelayOp::Deposit, r, blob_of(2, 40), kNow), RelayVerdict::BadCapability);
    // The two refusals above left no id in seen, so the genuine request is still accepted.
    EXPECT_EQ(relay_authorize(s, RelayOp::Deposit, r, payload, kNow), RelayVerdict::Accepted);
}

TEST(RelayStoreAuthorize, OpenRelayIgnoresCapabilityBytes) {
    RelayState s = open_state(1000, 8);
    const Bytes payload = blob_of(1, 40);
    RelayRequest r = make_request(RelayOp::Deposit, queue_of(9), kNow, 77, payload, 8, true, std::nullopt);
    // With no relay_key set, these bytes are never compared.
    r.capability.fill(0xee);
    EXPECT_EQ(relay_authorize(s, RelayOp::Deposit, r, payload, kNow), RelayVerdict::Accepted);

    // The capability is not part of the request id: changing only it is still a replay.
    r.capability.fill(0x11);
    EXPECT_EQ(relay_authorize(s, RelayOp::Deposit, r, payload, kNow), RelayVerdict::Replay);

    // Nonce 78 gives a new request id, so this refusal is for the short work alone, not for
    // replay.
    RelayRequest weak = make_request(RelayOp::Deposit, queue_of(9), kNow, 78, payload, 8, false, std::nullopt);
    EXPECT_EQ(relay_authorize(s, RelayOp::Deposit, weak, payload, kNow), RelayVerdict::BadPow);
}

TEST(RelayStoreAuthorize, ClientWithLowerDifficultyIsRefused) {
    RelayState s = open_state(1000, 16);
    // With this nonce the client's 1-bit search stops at counter 0, which falls short of 16 bits.
    ScopedRandomOverride rng([](std::span<uint8_t> out) {
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x11 * (i + 1));
    });
    auto r = relay_build_request(RelayOp::Take, std::nullopt, queue_seq(0x10), kNow, {}, 1);
    ASSERT_TRUE(r.has_value());
    // relay_take authorises first and carries the verdict in its result.
    EXPECT_EQ(relay_take(s, *r, kNow).verdict, RelayVerdict::BadPow);
}

// A request is accepted exactly when ts and now are at most max_skew apart, in either direction.
// For example, ts kMax and now 0 are kMax apart, not 1.
TEST(RelayStoreAuthorize, SkewIsComputedWithoutWrapping) {
    const struct {
        uint64_t ts, now, max_skew;
        RelayVerdict expect;
    } cases[] = {
        {kMax, 0, 300, RelayVerdict::Stale},
        {0, kMax, 300, RelayVerdict::Stale},
        {0, 300, 300, RelayVerdict::Accepted},
        {0, 301, 300, RelayVerdict::Stale},
        {kMax, kMax - 300, 300, RelayVerdict::Accepted},
        {kMax - 301, kMax, 300, RelayVerdict::Stale},
        {0, kMax, kMax, RelayVerdict::Accepted},
        {5, 5, 0, RelayVerdict::Accepted},
        {6, 5, 0, RelayVerdict::Stale},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ts << " " << c.now << " " << c.max_skew);
        RelayState s = open_state();
        s.max_skew = c.max_skew;
        // At 0 bits any counter passes, so only the time decides.
        RelayRequest r = make_request(RelayOp::Fetch, queue_of(1), c.ts, 5, {}, 0, true, std::nullopt);
        EXPECT_EQ(relay_authorize(s, RelayOp::Fetch, r, {}, c.now), c.expect);
    }
}

TEST(RelayStoreAuthorize, ByteIdenticalResendIsReplayForEveryOp) {
    for (RelayOp op : {RelayOp::Deposit, RelayOp::Take, RelayOp::Fetch}) {
        SCOPED_TRACE(int(op));
        RelayState s = open_state(1000, 4);
        const Bytes payload = op == RelayOp::Deposit ? blob_of(3, 10) : Bytes{};
        auto r = relay_build_request(op, std::nullopt, queue_of(4), kNow, payload, 4);
        ASSERT_TRUE(r.has_value());
        // Send it twice over the wire form, as a resending client would.
        const RelayRequest again = decode_relay_request_header(encode_relay_request_header(*r));
        auto run = [&](const RelayRequest& req, uint64_t now) {
            switch (op) {
                case RelayOp::Deposit: return relay_deposit(s, req, payload, now);
                case RelayOp::Take: return relay_take(s, req, now).verdict;
                case RelayOp::Fetch: return relay_fetch(s, req, now).verdict;
            }
            return RelayVerdict::Accepted;
        };
        EXPECT_EQ(run(*r, kNow), RelayVerdict::Accepted);
        // 200 seconds on is inside the 300-second window, so the resend is not Stale. Its
        // remembered id makes it a Replay.
        EXPECT_EQ(run(again, kNow + 200), RelayVerdict::Replay);
        // The refused resend stored nothing more.
        EXPECT_EQ(stored_count(s), op == RelayOp::Deposit ? 1u : 0u);
    }
}

TEST(RelayStoreAuthorize, RefusedRequestLeavesNoTrace) {
    RelayState s = open_state();
    const Bytes blob = blob_of(1, 8);
    // ts is 301 seconds behind, one past max_skew.
    RelayRequest r = make_request(RelayOp::Deposit, queue_of(2), kNow - 301, 9, blob, 0, true, std::nullopt);
    EXPECT_EQ(relay_deposit(s, r, blob, kNow), RelayVerdict::Stale);
    EXPECT_TRUE(s.queues.empty());
    EXPECT_TRUE(s.seen.empty());
    // Not remembered: once fresh, the same request is accepted.
    EXPECT_EQ(relay_deposit(s, r, blob, kNow - 1), RelayVerdict::Accepted);
    EXPECT_EQ(stored_count(s), 1u);
}

TEST(RelayStoreAuthorize, ReplayEntriesExpireJustOutsideTheWindow) {
    RelayState s = open_state();
    const RelayRequest first = fresh(RelayOp::Fetch, queue_of(1), kNow);
    ASSERT_TRUE(relay_fetch(s, first, kNow).accepted());
    // 301 seconds on, the entry is kept (it differs by max_skew + 1, not more).
    ASSERT_TRUE(relay_fetch(s, fresh(RelayOp::Fetch, queue_of(1), kNow + 301), kNow + 301).accepted());
    EXPECT_EQ(s.seen.size(), 2u);
    // 302 seconds on, the next authorisation drops it.
    ASSERT_TRUE(relay_fetch(s, fresh(RelayOp::Fetch, queue_of(1), kNow + 302), kNow + 302).accepted());
    // One entry is dropped and one is added, so the count stays at two.
    EXPECT_EQ(s.seen.size(), 2u);
}

TEST(RelayStoreAuthorize, PurgeDropsReplayEntriesBothWays) {
    // An entry is dropped once its ts differs from the clock by more than
    // max_skew + 1, in either direction, with the bounds saturating at the
    // ends of the u64 range.
    const struct {
        uint64_t entry_ts, now;
        bool kept;
    } cases[] = {
        {kNow, kNow, true},           {kNow, kNow + 301, true}, {kNow, kNow + 302, false},
        {kNow, kNow - 301, true},     {kNow, kNow - 302, false}, {kMax, kMax, true},
        {kMax, kMax - 301, true},     {kMax, kMax - 302, false}, {0, 0, true},
        {0, 301, true},               {0, 302, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.entry_ts << " @ " << c.now);
        RelayState s = open_state();
        // The entry takes its request's ts. Purging at a clock 302 away, for example at 0 and 302,
        // exceeds max_skew + 1 and drops it. Rows at kMax show the bound saturates at the top of
        // the range.
        ASSERT_TRUE(relay_fetch(s, fresh(RelayOp::Fetch, queue_of(1), c.entry_ts), c.entry_ts).accepted());
        relay_purge(s, c.now);
        EXPECT_EQ(s.seen.size(), c.kept ? 1u : 0u);
    }
}

TEST(RelayStoreAuthorize, HugeSkewNeverForgetsReplays) {
    // max_skew + 1 saturates instead of wrapping to a zero-width window.
    RelayState s = open_state();
    s.max_skew = kMax;
    const RelayRequest r = fresh(RelayOp::Take, queue_of(1), kNow);
    // ts kNow lies within kMax of any clock, so it is accepted.
    ASSERT_TRUE(relay_take(s, r, kNow).accepted());
    relay_purge(s, kMax);
    relay_purge(s, 0);
    // Both extreme purges kept the entry, so the same request is refused at either end of time.
    EXPECT_EQ(relay_take(s, r, kMax).verdict, RelayVerdict::Replay);
    EXPECT_EQ(relay_take(s, r, 0).verdict, RelayVerdict::Replay);
}

// ---- store operations ---------------------------------------------------------

TEST(RelayStoreQueues, TtlBoundaryInTakeAndPurge) {
    constexpr uint64_t t = kNow;
    {
        RelayState s = open_state(100);
        deposit_at(s, queue_of(1), blob_of(1, 5), t);
        // Age 100 equals ttl, so the blob is still served. The take empties the queue, and the
        // queue is dropped.
        auto got = take_at(s, queue_of(1), t + 100);
        ASSERT_TRUE(got.accepted());
        EXPECT_EQ(got.blobs, std::vector<Bytes>{blob_of(1, 5)});
        EXPECT_TRUE(s.queues.empty());
    }
    {
        RelayState s = open_state(100);
        deposit_at(s, queue_of(1), blob_of(1, 5), t);
        // Age 101 exceeds ttl by one, so the take serves nothing.
        auto got = take_at(s, queue_of(1), t + 101);
        ASSERT_TRUE(got.accepted());
        EXPECT_TRUE(got.blobs.empty());
        // A queue of only expired blobs is gone after the take.
        EXPECT_TRUE(s.queues.empty());
    }
    {
        RelayState s = open_state(100);
        deposit_at(s, queue_of(1), blob_of(1, 5), t);
        deposit_at(s, queue_of(2), blob_of(2, 5), t);
        deposit_at(s, queue_of(2), blob_of(3, 5), t + 50);
        // At t + 100 the oldest blobs are exactly ttl old and stay. At t + 101 both blobs from t
        // go, queue 1 entirely, and queue 2 keeps only its blob from t + 50.
        relay_purge(s, t + 100);
        EXPECT_EQ(stored_count(s), 3u);
        relay_purge(s, t + 101);
        EXPECT_EQ(s.queues.count(queue_of(1)), 0u);
        ASSERT_EQ(s.queues.count(queue_of(2)), 1u);
        EXPECT_EQ(s.queues.at(queue_of(2)).size(), 1u);
        EXPECT_EQ(*s.queues.at(queue_of(2)).front().blob, blob_of(3, 5));
    }
}

TEST(RelayStoreQueues, BlobStoredInTheFutureIsServed) {
    // The age of a blob stored "later" than now counts as zero.
    RelayState s = open_state(10);
    // Inserts straight into the state at a chosen stored_at, with no request.
    relay_insert_loaded(s, queue_of(1), kNow + 5000, blob_of(1, 3));
    EXPECT_EQ(fetch_at(s, queue_of(1), kNow).blobs.size(), 1u);
    relay_purge(s, kNow);
    EXPECT_EQ(take_at(s, queue_of(1), kNow).blobs.size(), 1u);
}

TEST(RelayStoreQueues, FetchKeepsAndTakeBurns) {
    RelayState s = open_state();
    // The empty third blob is stored and served like any other.
    const std::vector<Bytes> blobs = {blob_of(1, 3), blob_of(2, 4), blob_of(3, 0)};
    for (const Bytes& b : blobs) deposit_at(s, queue_of(5), b, kNow);

    // Fetching twice returns all three in deposit order and leaves them in place. The take then
    // serves the same and burns them.
    EXPECT_EQ(fetch_at(s, queue_of(5), kNow).blobs, blobs);
    EXPECT_EQ(fetch_at(s, queue_of(5), kNow + 1).blobs, blobs);
    EXPECT_EQ(take_at(s, queue_of(5), kNow + 2).blobs, blobs);
    EXPECT_TRUE(fetch_at(s, queue_of(5), kNow + 3).blobs.empty());
    EXPECT_TRUE(take_at(s, queue_of(5), kNow + 4).blobs.empty());
    EXPECT_TRUE(s.queues.empty());
}

TEST(RelayStoreQueues, FetchLeavesExpiredBlobsInPlace) {
    RelayState s = open_state(100);
    // Stored 500 seconds before now against a ttl of 100, so this blob is expired.
    relay_insert_loaded(s, queue_of(1), kNow - 500, blob_of(1, 3));
    relay_insert_loaded(s, queue_of(1), kNow, blob_of(2, 3));
    EXPECT_EQ(fetch_at(s, queue_of(1), kNow).blobs, std::vector<Bytes>{blob_of(2, 3)});
    // The fetch skipped the expired blob but did not remove it.
    EXPECT_EQ(stored_count(s), 2u);
}

TEST(RelayStoreQueues, DepositWithPrecomputedDigest) {
    RelayState s = open_state(1000, 4);
    const Bytes blob = blob_of(9, 64);
    // hash_blob pairs the blob with its SHA-256 digest. The deposit overload taking it accepts the
    // request built from the raw bytes.
    HashedBlob hb = hash_blob(blob);
    EXPECT_EQ(hb.digest, sha256(blob));
    auto r = relay_build_request(RelayOp::Deposit, std::nullopt, queue_of(1), kNow, blob, 4);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(relay_deposit(s, *r, std::move(hb), kNow), RelayVerdict::Accepted);
    EXPECT_EQ(fetch_at(s, queue_of(1), kNow).blobs, std::vector<Bytes>{blob});
}

TEST(RelayStoreQueues, SnapshotReloadKeepsQueueOrder) {
    RelayState s = open_state(100);
    deposit_at(s, queue_of(1), blob_of(0x11, 1), kNow);
    deposit_at(s, queue_of(2), blob_of(0x21, 2), kNow + 1);
    deposit_at(s, queue_of(1), blob_of(0x12, 3), kNow + 2);
    deposit_at(s, queue_of(3), blob_of(0x31, 0), kNow + 3);
    deposit_at(s, queue_of(1), blob_of(0x13, 5), kNow + 4);
    relay_insert_loaded(s, queue_of(2), kNow - 1000, blob_of(0x22, 6));  // expired, not yet purged

    RelayState back = open_state(100);
    // Six blobs come back, the expired one included: loading does not purge.
    EXPECT_EQ(load_relay_snapshot(back, serialize_relay_state(s)), 6u);

    // Same blobs, same stored_at, same order within every queue.
    ASSERT_EQ(back.queues.size(), 3u);
    for (uint8_t q = 1; q <= 3; ++q) EXPECT_EQ(stored(back, queue_of(q)), stored(s, queue_of(q))) << int(q);
    EXPECT_EQ(stored(back, queue_of(1)),
              (std::vector<std::pair<uint64_t, Bytes>>{
                  {kNow, blob_of(0x11, 1)}, {kNow + 2, blob_of(0x12, 3)}, {kNow + 4, blob_of(0x13, 5)}}));
    // The expired blob keeps its old time and sits after the live one, in insertion order.
    EXPECT_EQ(stored(back, queue_of(2)).back(), (std::pair<uint64_t, Bytes>{kNow - 1000, blob_of(0x22, 6)}));

    EXPECT_EQ(take_at(back, queue_of(1), kNow + 5).blobs,
              (std::vector<Bytes>{blob_of(0x11, 1), blob_of(0x12, 3), blob_of(0x13, 5)}));
    // The take at kNow + 5 drops queue 2's expired blob and serves only the live one.
    EXPECT_EQ(take_at(back, queue_of(2), kNow + 5).blobs, std::vector<Bytes>{blob_of(0x21, 2)});
}

TEST(RelayStoreQueues, TakeBudgetLeavesTheRestQueuedInOrder) {
    // Blob i is filled with i so that identity and order are visible.
    struct Blob {
        size_t size;
        bool expired;
    };
    // The cost that the cases compute is 4 bytes for the list plus, for each blob, its length plus
    // 4. For example, budget 4 + 14 + 24 fits blobs of 10 and 20, and one byte less fits only the
    // first. An empty blob costs 8 in all, so a budget of 3 serves nothing.
    const struct {
        const char* name;
        std::vector<Blob> queue;
        std::optional<uint64_t> budget;
        std::vector<size_t> served;
        std::vector<size_t> left;
    } cases[] = {
        {"no budget serves all", {{10, false}, {20, false}, {30, false}}, std::nullopt, {0, 1, 2}, {}},
        {"exact fit of two", {{10, false}, {20, false}, {30, false}}, 4 + 14 + 24, {0, 1}, {2}},
        {"one byte short of two", {{10, false}, {20, false}, {30, false}}, 4 + 14 + 24 - 1, {0}, {1, 2}},
        {"a later small blob does not jump the queue", {{10, false}, {15, false}, {5, false}}, 36, {0}, {1, 2}},
        {"too big to ever fit is passed over, kept", {{10, false}, {100, false}, {5, false}}, 40, {0, 2}, {1}},
        {"expired blobs do not count and are dropped",
         {{10, false}, {500, true}, {20, false}, {30, false}},
         4 + 14 + 24,
         {0, 2},
         {3}},
        {"budget below an empty list serves nothing", {{0, false}, {1, false}}, 3, {}, {0, 1}},
        {"empty blob fits in eight bytes", {{0, false}, {1, false}}, 8, {0}, {1}},
        {"largest deposit fits the frame", {{65448, false}, {80, false}}, 65536, {0}, {1}},
    };
    // Serving stops at the first live blob that would fit the budget alone but not with what is
    // already served. A blob that cannot fit even alone is passed over and stays queued. For
    // example, budget 36 with 10, 15, 5: 18 spent, 15 would make 37 but alone costs 23, so serving
    // stops and the 5 waits. Budget 40 with 10, 100, 5: 108 never fits, so it is skipped and the 5
    // is served at 27.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Blob i is filled with i + 1 and has the size its case gives.
        auto blob = [&](size_t i) { return blob_of(static_cast<uint8_t>(i + 1), c.queue[i].size); };
        auto load = [&](RelayState& s) {
            for (size_t i = 0; i < c.queue.size(); ++i)
                relay_insert_loaded(s, queue_of(1), c.queue[i].expired ? kNow - 2000 : kNow, blob(i));
        };
        std::vector<Bytes> served, left;
        for (size_t i : c.served) served.push_back(blob(i));
        for (size_t i : c.left) left.push_back(blob(i));

        RelayState s = open_state(1000);
        load(s);
        // A budgeted fetch serves the same, and changes nothing.
        EXPECT_EQ(fetch_at(s, queue_of(1), kNow, c.budget).blobs, served);
        EXPECT_EQ(stored_count(s), c.queue.size());

        // The take serves the same list and removes the served blobs and the expired ones.
        EXPECT_EQ(take_at(s, queue_of(1), kNow, c.budget).blobs, served);
        // An unbudgeted fetch shows what stayed, in queue order.
        EXPECT_EQ(fetch_at(s, queue_of(1), kNow).blobs, left);
        // The queue is dropped once nothing is left in it.
        EXPECT_EQ(s.queues.count(queue_of(1)), left.empty() ? 0u : 1u);
    }
}

TEST(RelayStoreQueues, RepeatedBudgetedTakesDrainInOrder) {
    RelayState s = open_state();
    for (uint8_t i = 0; i < 10; ++i) relay_insert_loaded(s, queue_of(1), kNow, blob_of(i, 20));
    std::vector<Bytes> got;
    for (int round = 0; round < 10 && s.queues.count(queue_of(1)); ++round) {
        // Budget 4 + 3 * 24 fits three 20-byte blobs, so the ten blobs drain over four takes. The
        // loop stops as soon as the queue is gone, and each round moves the clock on a second.
        auto r = take_at(s, queue_of(1), kNow + round, 4 + 3 * 24);
        ASSERT_TRUE(r.accepted());
        EXPECT_LE(r.blobs.size(), 3u);
        got.insert(got.end(), r.blobs.begin(), r.blobs.end());
    }
    ASSERT_EQ(got.size(), 10u);
    for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(got[i], blob_of(i, 20));
}

TEST(RelayStoreQueues, RefusedTakeRemovesNothing) {
    RelayState s = open_state();
    deposit_at(s, queue_of(1), blob_of(1, 3), kNow);
    // ts is 400 seconds behind, past max_skew 300.
    RelayRequest stale = make_request(RelayOp::Take, queue_of(1), kNow - 400, 1, {}, 0, true, std::nullopt);
    const RelayBlobs r = relay_take(s, stale, kNow);
    EXPECT_EQ(r.verdict, RelayVerdict::Stale);
    EXPECT_TRUE(r.blobs.empty());
    EXPECT_EQ(stored_count(s), 1u);
}

// ---------------------------------------------------------------------------
// Snapshot file

Bytes record(uint8_t fill, uint64_t stored_at, ByteView blob) {
    // A record is a 32-byte queue id, a big-endian u64 stored_at, a u32 length, then the blob, as
    // ByteExactRecord shows.
    ByteWriter w;
    w.bytes(queue_of(fill)).u64(stored_at).u32(static_cast<uint32_t>(blob.size())).bytes(blob);
    return w.take();
}

TEST(RelaySnapshot, ByteExactRecord) {
    RelayState s;
    relay_insert_loaded(s, queue_of(0x11), 0x0102030405060708, text_bytes("hey"));
    // A file is a u32 record count followed by the records. An empty state is just a zero count.
    EXPECT_EQ(serialize_relay_state(s),
              hex("00000001"
                  "1111111111111111111111111111111111111111111111111111111111111111"
                  "0102030405060708"
                  "00000003"
                  "686579"));
    EXPECT_EQ(serialize_relay_state(RelayState{}), hex("00000000"));
}

TEST(RelaySnapshot, RoundTripKeepsEveryQueueInOrder) {
    RelayState s;
    for (uint8_t q = 1; q <= 4; ++q)
        for (uint8_t i = 0; i < q; ++i)
            relay_insert_loaded(s, queue_of(q), 1000 + 10 * q + i, Bytes(i * 7u, static_cast<uint8_t>(q * 16 + i)));
    const Bytes file = serialize_relay_state(s);

    RelayState back;
    EXPECT_EQ(load_relay_snapshot(back, file), 10u);
    ASSERT_EQ(back.queues.size(), 4u);
    for (uint8_t q = 1; q <= 4; ++q) EXPECT_EQ(stored(back, queue_of(q)), stored(s, queue_of(q))) << int(q);
}

TEST(RelaySnapshot, LenientReaderKeepsWhatFits) {
    const Bytes r1 = record(1, 11, text_bytes("one"));
    const Bytes r2 = record(1, 12, text_bytes("two"));
    const Bytes r3 = record(2, 13, text_bytes("three"));
    const Bytes r4 = record(2, 14, text_bytes("four"));
    auto cat = [](std::initializer_list<ByteView> parts) {
        Bytes out;
        for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes c5 = hex("00000005"), c3 = hex("00000003"), c2 = hex("00000002"), c0 = hex("00000000");
    // A record whose length field claims far more than the two bytes that follow it.
    const Bytes huge_len = cat({ByteView(queue_of(3)), hex("0000000000000001"), hex("ffffffff"), hex("0102")});
    struct Case {
        const char* name;
        Bytes file;
        size_t restored;
    } cases[] = {
        {"count 5, three whole records, torn blob", cat({c5, r1, r2, r3, ByteView(r4).first(r4.size() - 1)}), 3},
        {"count 5, torn fixed part", cat({c5, r1, r2, r3, ByteView(r4).first(40)}), 3},
        {"count 2, three records", cat({c2, r1, r2, r3}), 2},
        {"count 3, trailing bytes", cat({c3, r1, r2, r3, hex("deadbeef")}), 3},
        {"length beyond the file", cat({c3, r1, huge_len}), 1},
        {"count 0", cat({c0, r1}), 0},
        {"three bytes", hex("000000"), 0},
        {"empty", {}, 0},
    };
    const std::vector<std::pair<uint64_t, Bytes>> q1 = {{11, text_bytes("one")}, {12, text_bytes("two")}};
    const std::vector<std::pair<uint64_t, Bytes>> q2 = {{13, text_bytes("three")}};
    for (const auto& c : cases) {
        RelayState s;
        // The reader stops at the count, or at the first record that is not whole, and ignores
        // bytes after the last counted record. For example, 40 bytes of r4 fall short of its
        // 44-byte fixed part, so only three records are restored.
        EXPECT_EQ(load_relay_snapshot(s, c.file), c.restored) << c.name;
        // Always the records from the front, in file order.
        auto first = [&](const std::vector<std::pair<uint64_t, Bytes>>& q, size_t n) {
            return std::vector<std::pair<uint64_t, Bytes>>(q.begin(), q.begin() + std::min(n, q.size()));
        };
        EXPECT_EQ(stored(s, queue_of(1)), first(q1, c.restored)) << c.name;
        // Queue 2 holds the third record, so it only appears once more than two records are
        // restored.
        EXPECT_EQ(stored(s, queue_of(2)), first(q2, c.restored > 2 ? c.restored - 2 : 0)) << c.name;
    }
}

// A removal takes, entry by entry, the first blob of its queue, as read so
// far, that matches the entry's time, length and hash; a blob deposited again
// later with the same bytes stays. Blobs of other queues and blobs with
// another time are left alone.
TEST(RelaySnapshot, RemovalsTakeTheFirstMatchingBlobsReadBeforeThem) {
    const Bytes one = text_bytes("one"), two = text_bytes("two");
    auto removed = [](uint64_t stored_at, const Bytes& blob) {
        return SnapshotRecord{queue_of(1), stored_at, std::make_shared<const Bytes>(blob)};
    };
    // Three taken blobs. The one at time 99 has no counterpart in the file below.
    const std::vector<SnapshotRecord> taken{removed(11, one), removed(12, two), removed(99, one)};
    // All the entries for one queue go into a single record at kSnapshotRemovalMark, whose size is
    // what snapshot_removal_size gives for three entries.
    const std::vector<SnapshotRecord> removal = snapshot_removal_records(queue_of(1), taken);
    ASSERT_EQ(removal.size(), 1u);
    EXPECT_EQ(removal[0].stored_at, kSnapshotRemovalMark);
    EXPECT_EQ(snapshot_records_size(removal), snapshot_removal_size(3));
    const SnapshotRecordHeader head = snapshot_record_header(removal[0]);
    // The removal is written as its record header followed by its body.
    Bytes removal_bytes(head.begin(), head.end());
    removal_bytes.insert(removal_bytes.end(), removal[0].blob->begin(), removal[0].blob->end());

    // The count of 6 covers four blob records, the removal, and a later record with the same bytes
    // as the first.
    Bytes file = hex("00000006");
    for (const Bytes& r : {record(1, 11, one), record(1, 12, two), record(2, 11, one), record(1, 11, one)})
        file.insert(file.end(), r.begin(), r.end());
    file.insert(file.end(), removal_bytes.begin(), removal_bytes.end());
    const Bytes again = record(1, 11, one);
    file.insert(file.end(), again.begin(), again.end());

    RelayState s;
    const SnapshotLoad load = read_relay_snapshot(s, file);
    EXPECT_EQ(load.records, 6u);
    EXPECT_EQ(load.blobs, 3u);  // five blobs read, two removed; the third entry matches none
    using List = std::vector<std::pair<uint64_t, Bytes>>;
    // The first (1, 11, one) and the (1, 12, two) are removed. The second (1, 11, one) and the one
    // after the removal stay, and queue 2's identical blob is untouched.
    EXPECT_EQ(stored(s, queue_of(1)), (List{{11, one}, {11, one}}));
    EXPECT_EQ(stored(s, queue_of(2)), (List{{11, one}}));

    // A removal that empties its queue drops it.
    RelayState t;
    relay_insert_loaded(t, queue_of(1), 12, two);
    // Applying the body directly returns how many blobs it took, here one.
    EXPECT_EQ(relay_apply_removal(t, queue_of(1), *parse_snapshot_removal(*snapshot_removal_records(
                                                       queue_of(1), std::vector{removed(12, two)})[0].blob)),
              1u);
    EXPECT_TRUE(t.queues.empty());
}

// A removal whose body is not whole entries is damage: the reader stops
// before it, keeping what came before, as it does at a torn record.
TEST(RelaySnapshot, ADamagedRemovalStopsTheReaderBeforeIt) {
    const Bytes blob = text_bytes("kept");
    const Hash32 h = sha256(blob);
    // One removal entry: time 11 as a u64, length 4 as a u32, then the blob's SHA-256. It matches
    // the record in queue 1 at time 11.
    Bytes entry = hex("000000000000000b00000004");
    entry.insert(entry.end(), h.begin(), h.end());
    auto removal_with = [&](ByteView body) {
        ByteWriter w;
        w.bytes(queue_of(1)).u64(kSnapshotRemovalMark).u32(static_cast<uint32_t>(body.size())).bytes(body);
        return w.take();
    };
    Bytes two_entries = entry;
    two_entries.insert(two_entries.end(), entry.begin(), entry.end());
    struct Case {
        const char* name;
        Bytes body;
        size_t restored;
    } cases[] = {
        {"one entry", entry, 0},
        {"two entries, one blob to match", two_entries, 0},
        {"no entry", {}, 1},
        {"an entry short of a byte", Bytes(entry.begin(), entry.end() - 1), 1},
        {"an entry and a byte", [&] { Bytes b = entry; b.push_back(0); return b; }(), 1},
    };
    for (const auto& c : cases) {
        // Count 3: the blob record, the removal under test, and a queue 2 record that is read only
        // if the removal is whole.
        Bytes file = hex("00000003");
        for (const Bytes& r : {record(1, 11, blob), removal_with(c.body), record(2, 11, blob)})
            file.insert(file.end(), r.begin(), r.end());
        RelayState s;
        const SnapshotLoad load = read_relay_snapshot(s, file);
        // Bodies of whole entries parse and take the one blob. An empty body, or a partial entry,
        // stops the reader after the first record.
        const bool whole = c.restored == 0;
        EXPECT_EQ(parse_snapshot_removal(c.body).has_value(), whole) << c.name;
        EXPECT_EQ(load.records, whole ? 3u : 1u) << c.name;
        EXPECT_EQ(stored(s, queue_of(1)).size(), c.restored) << c.name;
        EXPECT_EQ(s.queues.contains(queue_of(2)), whole) << c.name;
    }
}

// No deposit is stored at the time that marks a removal: its record would
// read back as one.
TEST(RelaySnapshot, ADepositAtTheLastSecondIsStoredASecondEarlier) {
    RelayState s;
    s.ttl = 10;
    // A skew of kMax lets a request timed at the mark be fresh at that clock.
    s.max_skew = std::numeric_limits<uint64_t>::max();
    auto req = relay_build_request(RelayOp::Deposit, std::nullopt, queue_of(1), kSnapshotRemovalMark, text_bytes("x"), 0);
    ASSERT_EQ(relay_deposit(s, *req, text_bytes("x"), kSnapshotRemovalMark), RelayVerdict::Accepted);
    RelayState back;
    EXPECT_EQ(load_relay_snapshot(back, serialize_relay_state(s)), 1u);
    // The blob is stored one second before the mark, so it reads back as a blob rather than as a
    // removal.
    EXPECT_EQ(stored(back, queue_of(1)), (std::vector<std::pair<uint64_t, Bytes>>{{kSnapshotRemovalMark - 1, text_bytes("x")}}));
}

}  // namespace
}  // namespace velmora
