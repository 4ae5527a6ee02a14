// The proof-of-work search spread over the pool's threads: whatever thread
// finds a solution first, the counter is the one a single thread finds, for
// one search or many at once.
#include "relay/pow_search.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "crypto.hpp"
#include "relay/relay_client.hpp"
#include "relay_store.hpp"

namespace velmora {
namespace {

Bytes random_prefix(std::mt19937_64& rng) {
    Bytes b(81);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

std::optional<uint64_t> search_here(const Sha256CounterHash& hash, unsigned bits) {
    std::optional<uint64_t> out;
    run_command_runtime([&]() -> asio::awaitable<void> { out = co_await search_pow(hash, bits); });
    return out;
}

// Where a thread's block holds a solution found sooner than the first one:
// a block after the first solution's has a solution nearer its own start.
bool a_later_block_solves_sooner(const Sha256CounterHash& h, unsigned bits, uint64_t first) {
    const uint64_t block = first / kPowBlockCounters;
    const uint64_t offset = first % kPowBlockCounters;
    for (uint64_t b = block + 1; b < block + pow_search_threads(); ++b) {
        const uint64_t start = b * kPowBlockCounters;
        if (h.first_with_leading_zeros(bits, start, start + offset).has_value()) return true;
    }
    return false;
}

TEST(PowSearch, FindsTheCounterOfASingleThread) {
    std::mt19937_64 rng(0x90e5);
    size_t raced = 0, far = 0;
    for (unsigned bits : {1u, 5u, 11u, 12u, 13u, 16u, 18u}) {
        for (int round = 0; round < 6; ++round) {
            const Bytes prefix = random_prefix(rng);
            const Sha256CounterHash h({as_bytes("velmora/v1/pow"), prefix});
            const auto expected = h.first_with_leading_zeros(bits);
            ASSERT_TRUE(expected.has_value());
            EXPECT_EQ(search_here(h, bits), expected) << "bits " << bits << ", round " << round;
            if (a_later_block_solves_sooner(h, bits, *expected)) ++raced;
            if (*expected >= kPowBlockCounters * pow_search_threads()) ++far;
        }
    }
    // Both hard cases came up: a solution that another thread's block beat
    // in time, and one beyond the first round of blocks.
    EXPECT_GT(raced, 0u);
    EXPECT_GT(far, 0u);
}

// The known answer of the relay store's own tests: a take request with this
// nonce solves 16 bits at counter 58290, fourteen blocks in.
TEST(PowSearch, KnownCounterOfARelayRequest) {
    ScopedRandomOverride rng([](std::span<uint8_t> out) {
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x11 * (i + 1));
    });
    QueueId q;
    for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<uint8_t>(0x10 + i);
    const RelayRequestDraft draft = relay_draft_request(RelayOp::Take, q, 1'700'000'000, {});
    EXPECT_EQ(search_here(draft.pow_hash(), 16), 58290u);
}

TEST(PowSearch, ManySearchesAtOnceEachFindTheirOwn) {
    std::mt19937_64 rng(0x5eac);
    std::vector<Sha256CounterHash> hashes;
    std::vector<std::optional<uint64_t>> expected;
    for (int i = 0; i < 24; ++i) {
        hashes.emplace_back(std::initializer_list<ByteView>{random_prefix(rng)});
        expected.push_back(hashes.back().first_with_leading_zeros(14));
    }
    std::vector<std::optional<uint64_t>> got(hashes.size());
    run_command_runtime([&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(executor, search_pow(hashes[0], 14), asio::deferred));
        std::vector<Op> ops;
        for (const auto& h : hashes) ops.push_back(asio::co_spawn(executor, search_pow(h, 14), asio::deferred));
        auto group = asio::experimental::make_parallel_group(std::move(ops));
        auto [order, errors, results] =
            co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        for (size_t i = 0; i < results.size(); ++i) got[i] = results[i];
    });
    EXPECT_EQ(got, expected);
}

TEST(PowSearch, ZeroBitsTakeCounterZeroAndOver256FindNothing) {
    const Sha256CounterHash h({as_bytes("any prefix")});
    EXPECT_EQ(search_here(h, 0), 0u);
    EXPECT_EQ(search_here(h, 257), std::nullopt);
}

}  // namespace
}  // namespace velmora
