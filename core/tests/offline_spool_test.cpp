// The contents of the spool and skipped-keys files: round trips, every rule
// a content can break (each refused whole), and the pruning of skipped keys.
#include <gtest/gtest.h>

#include "offline_spool.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::hex;
using test::seq;

SpoolEntry entry(SpoolKind kind, uint64_t n, uint64_t time, Bytes envelope, Bytes plaintext = {}) {
    SpoolEntry e;
    e.kind = kind;
    e.seq = n;
    e.time = time;
    e.envelope = std::move(envelope);
    e.plaintext = SecretBytes(std::move(plaintext));
    return e;
}

bool same(const std::vector<SpoolEntry>& a, const std::vector<SpoolEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].seq != b[i].seq || a[i].time != b[i].time ||
            a[i].envelope != b[i].envelope || a[i].plaintext.get() != b[i].plaintext.get())
            return false;
    }
    return true;
}

TEST(OfflineSpool, EveryKindRoundTripsAndTheLayoutIsFixed) {
    std::vector<SpoolEntry> entries;
    entries.push_back(entry(SpoolKind::Pulled, 7, 100, seq(1, 20)));
    entries.push_back(entry(SpoolKind::Opened, 3, 1'700'000'000'123, seq(2, 9), seq(0x40, 5)));
    entries.push_back(entry(SpoolKind::Kept, 9, 200, seq(3, 8)));
    const auto bytes = offline_spool_to_bytes(entries);
    ASSERT_TRUE(bytes);
    // version, count, then the first entry's head and envelope.
    EXPECT_EQ(Bytes(bytes->get().begin(), bytes->get().begin() + 35),
              hex("01" "00000003" "00" "0000000000000007" "0000000000000064" "00000014" "00000000" "010203"
                  "0405"));
    const auto back = offline_spool_from_bytes(bytes->get());
    ASSERT_TRUE(back);
    EXPECT_TRUE(same(*back, entries));
    EXPECT_TRUE(offline_spool_from_bytes(hex("0100000000"))->empty());
}

TEST(OfflineSpool, MalformedContentsAreRefusedWhole) {
    std::vector<SpoolEntry> one;
    one.push_back(entry(SpoolKind::Opened, 1, 2, seq(1, 4), seq(9, 3)));
    const Bytes good = offline_spool_to_bytes(one)->get();
    auto with = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes too_many = hex("01");
    too_many.insert(too_many.end(), {0x00, 0x00, 0x40, 0x01});  // 16385
    Bytes long_envelope = hex("0100000001" "00" "0000000000000000" "0000000000000000" "00010001" "00000000");
    long_envelope.resize(long_envelope.size() + 65537);
    Bytes kept_257 = hex("0100000101");
    for (int i = 0; i < 257; ++i) {
        const Bytes e = hex("02" "0000000000000000" "0000000000000000" "00000000" "00000000");
        kept_257.insert(kept_257.end(), e.begin(), e.end());
    }
    const struct {
        const char* name;
        Bytes content;
    } cases[] = {
        {"empty", {}},
        {"version 2", with(0, 2)},
        {"unknown kind 3", with(5, 3)},
        {"plaintext in a pulled entry", with(5, 0)},
        {"plaintext in a kept entry", with(5, 2)},
        {"trailing byte", trailing},
        {"truncated", truncated},
        {"more entries than allowed", too_many},
        {"envelope over 65536 bytes", long_envelope},
        {"257 kept envelopes", kept_257},
    };
    for (const auto& c : cases) EXPECT_FALSE(offline_spool_from_bytes(c.content)) << c.name;
    EXPECT_TRUE(offline_spool_from_bytes(good));
}

TEST(OfflineSpool, TheWriterRefusesWhatTheReaderWould) {
    std::vector<SpoolEntry> plaintext_in_pulled;
    plaintext_in_pulled.push_back(entry(SpoolKind::Pulled, 1, 1, {}, {1}));
    EXPECT_FALSE(offline_spool_to_bytes(plaintext_in_pulled));
    std::vector<SpoolEntry> kept;
    for (int i = 0; i < 257; ++i) kept.push_back(entry(SpoolKind::Kept, i, 0, {}));
    EXPECT_FALSE(offline_spool_to_bytes(kept));
    kept.pop_back();
    EXPECT_TRUE(offline_spool_to_bytes(kept));
}

ReceiveChain chain_at(uint64_t next) {
    ReceiveChain c;
    c.chain_key = Secret<32>(std::array<uint8_t, 32>{7});
    chain_skip_to(c, next);
    return c;
}

TEST(SkippedKeys, RoundTripIntoAFreshChainKeepsKeysAndTimes) {
    ReceiveChain chain = chain_at(5);  // keys 0..4
    SkippedSince since{{1, 111}, {3, 333}};
    const auto bytes = skipped_keys_to_bytes(chain, since, 999);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->get().size(), 1 + 4 + 5 * kSkippedKeyRecordSize);

    ReceiveChain loaded;
    loaded.next = 5;
    SkippedSince loaded_since;
    ASSERT_TRUE(skipped_keys_from_bytes(loaded, loaded_since, bytes->get()));
    EXPECT_EQ(loaded.skipped, chain.skipped);
    EXPECT_EQ(loaded_since, (SkippedSince{{0, 999}, {1, 111}, {2, 999}, {3, 333}, {4, 999}}));
}

// A refused content changes neither the chain nor the times.
TEST(SkippedKeys, MalformedContentsChangeNothing) {
    const ReceiveChain source = chain_at(3);
    const Bytes good = skipped_keys_to_bytes(source, {}, 50)->get();
    auto with = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Bytes descending = good;  // keys 0 and 1 swapped
    std::swap_ranges(descending.begin() + 5, descending.begin() + 5 + 48, descending.begin() + 53);
    Bytes trailing = good;
    trailing.push_back(1);
    const struct {
        const char* name;
        Bytes content;
        uint64_t next;
    } cases[] = {
        {"version 2", with(0, 2), 3},
        {"count 2001", hex("01000007d1"), 3},
        {"truncated", Bytes(good.begin(), good.end() - 1), 3},
        {"trailing byte", trailing, 3},
        {"not ascending", descending, 3},
    };
    for (const auto& c : cases) {
        ReceiveChain chain = chain_at(c.next);
        chain.skipped.clear();
        chain.skipped.emplace(0, Secret<32>(std::array<uint8_t, 32>{9}));
        SkippedSince since{{0, 1}};
        const ReceiveChain before = chain;
        EXPECT_FALSE(skipped_keys_from_bytes(chain, since, c.content)) << c.name;
        EXPECT_TRUE(chain == before) << c.name;
        EXPECT_EQ(since, (SkippedSince{{0, 1}})) << c.name;
    }
}

// Keys written before a channel file whose write then failed: the stored
// chain has not passed their numbers. The file still opens; those keys are
// left out (the chain derives them again) and the others kept.
TEST(SkippedKeys, KeysTheChainHasNotPassedAreLeftOutNotRefused) {
    const ReceiveChain source = chain_at(5);  // keys 0..4
    const Bytes content = skipped_keys_to_bytes(source, {{1, 11}, {3, 33}}, 50)->get();
    for (const uint64_t next : {0u, 1u, 3u, 5u}) {
        ReceiveChain chain = chain_at(next);  // the stored channel's chain
        chain.skipped.clear();
        SkippedSince since;
        ASSERT_TRUE(skipped_keys_from_bytes(chain, since, content)) << next;
        EXPECT_EQ(chain.skipped.size(), next) << next;
        for (uint64_t n = 0; n < next; ++n) EXPECT_TRUE(chain.skipped.at(n) == source.skipped.at(n)) << next;
        for (const auto& [n, time] : since) EXPECT_LT(n, next);
        // Passing those numbers again derives the very keys left out.
        chain_skip_to(chain, 5);
        EXPECT_EQ(chain.skipped, source.skipped) << next;
    }
}

TEST(SkippedKeys, PruningDropsOldKeysThenTheLowestBeyondTheCap) {
    ReceiveChain chain = chain_at(kMaxStoredSkippedKeys + 10);
    SkippedSince since;
    since[4] = 100;  // older than the cutoff
    since[5] = 200;  // at it
    EXPECT_EQ(prune_skipped_keys(chain, since, 200, 1000), 10u);
    EXPECT_EQ(chain.skipped.size(), kMaxStoredSkippedKeys);
    EXPECT_FALSE(chain.skipped.contains(4));
    EXPECT_FALSE(chain.skipped.contains(5));
    EXPECT_FALSE(chain.skipped.contains(0)) << "the lowest go first";
    EXPECT_TRUE(chain.skipped.contains(kMaxStoredSkippedKeys + 9));
    EXPECT_TRUE(since.empty()) << "the dropped keys' times go with them";
}

}  // namespace
}  // namespace velmora
