// Proof-of-work search speed against the plain SHA-256 rate it is built on.
#include <benchmark/benchmark.h>

#include "crypto.hpp"
#include "relay_store.hpp"

namespace {

using namespace velmora;

// Mines a take request at the default 20 bits; every counter tried is one hash.
void pow_solve_20_bits(benchmark::State& state) {
    QueueId q{};
    uint64_t hashes = 0;
    uint64_t round = 0;
    for (auto _ : state) {
        store_be64(q.data(), ++round);
        auto r = relay_build_request(RelayOp::Take, std::nullopt, q, 1'700'000'000, {}, 20);
        if (!r) {
            state.SkipWithError("no counter found");
            break;
        }
        hashes += r->pow + 1;
        benchmark::DoNotOptimize(r);
    }
    state.counters["hashes_per_s"] = benchmark::Counter(static_cast<double>(hashes), benchmark::Counter::kIsRate);
}
BENCHMARK(pow_solve_20_bits)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// One block of the search's counters (none of them a solution), on a thread
// whose vector registers' upper halves code of 256 bits has left dirty (the
// argument 1) or clean (0). The two should run at one speed: the search
// cleans them itself, where an older encoding would otherwise merge into the
// whole registers at every instruction.
void pow_block_after_wide_vector_code(benchmark::State& state) {
    const bool dirty = state.range(0) != 0;
    if (!__builtin_cpu_supports("avx")) {
        state.SkipWithError("no 256-bit vector registers here");
        return;
    }
    const std::array<uint8_t, kPowPreimageSize> preimage{};
    const Sha256CounterHash h({as_bytes("velmora/v1/pow"), preimage});
    constexpr uint64_t kBlock = 4096;
    uint64_t first = 0;
    for (auto _ : state) {
        if (dirty) __asm__ volatile("vpcmpeqd %%ymm1, %%ymm1, %%ymm1" ::: "xmm1");
        benchmark::DoNotOptimize(h.first_with_leading_zeros(256, first, first + kBlock - 1));
        first += kBlock;
    }
    state.counters["hashes_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBlock), benchmark::Counter::kIsRate);
}
BENCHMARK(pow_block_after_wide_vector_code)->Arg(0)->Arg(1);

// The ceiling of the search: SHA-256 in bulk, where every compression is a
// 64-byte block of one long message (a 16 KiB message is 257 compressions,
// its padding block included).
void sha256_bulk_16k(benchmark::State& state) {
    constexpr size_t kSize = 16 * 1024;
    constexpr size_t kCompressions = kSize / 64 + 1;
    const Bytes msg(kSize, 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(sha256(msg));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["compressions_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kCompressions), benchmark::Counter::kIsRate);
}
BENCHMARK(sha256_bulk_16k);

// One plain SHA-256 of 88 bytes per iteration, for comparison with the search.
void sha256_88_bytes(benchmark::State& state) {
    std::array<uint8_t, 88> msg{};
    for (auto _ : state) {
        msg[0]++;
        auto h = sha256(msg);
        benchmark::DoNotOptimize(h);
    }
    state.counters["hashes_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(sha256_88_bytes);

}  // namespace
