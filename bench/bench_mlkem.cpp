// ML-KEM-768 operations, each on fixed inputs (the work does not depend on
// the values beyond rare extra matrix sampling).
#include <benchmark/benchmark.h>

#include "keccak.hpp"
#include "mlkem768.hpp"

namespace {

using namespace velmora::mlkem768;

// Seed bytes are 0, 1, 2, … and m bytes are 0x40 + i. The constructor runs keygen and then encaps,
// so ek, dk and ct are valid before any benchmark uses them.
struct Fixture {
    std::array<uint8_t, kKeygenSeedSize> seed{};
    std::array<uint8_t, kEncapsSeedSize> m{};
    EncapsKey ek;
    DecapsKey dk;
    Ciphertext ct;
    SharedSecret ss;
    Fixture() {
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
        for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(0x40 + i);
        keygen(seed, ek, dk);
        encaps(ek, m, ct, ss);
    }
};

void mlkem768_keygen(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        // Each call writes f.ek and f.dk again from the same seed, so the keys come out the same
        // on every iteration.
        keygen(f.seed, f.ek, f.dk);
        benchmark::DoNotOptimize(f.dk.data());
    }
}
BENCHMARK(mlkem768_keygen);

void mlkem768_encaps(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        // Encapsulating with the fixed ek and m overwrites f.ct and f.ss in place each time.
        encaps(f.ek, f.m, f.ct, f.ss);
        benchmark::DoNotOptimize(f.ss.data());
    }
}
BENCHMARK(mlkem768_encaps);

void mlkem768_decaps(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        // Decapsulates the ciphertext made in the constructor, so f.ss gets the same secret on
        // every iteration.
        decaps(f.dk, f.ct, f.ss);
        benchmark::DoNotOptimize(f.ss.data());
    }
}
BENCHMARK(mlkem768_decaps);

void mlkem768_keccak_permute(benchmark::State& state) {
    // The state starts at all zeros. Each permute works on the previous output, so the input
    // changes on every iteration.
    velmora::keccak::State s{};
    for (auto _ : state) {
        velmora::keccak::permute(s);
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(mlkem768_keccak_permute);

void mlkem768_keccak_permute_x4(benchmark::State& state) {
    // This state is also zero-initialized and carried from one iteration to the next, as in the
    // single-state benchmark.
    velmora::keccak::State4 s{};
    for (auto _ : state) {
        velmora::keccak::permute_x4(s);
        benchmark::DoNotOptimize(s.lanes.data());
    }
}
BENCHMARK(mlkem768_keccak_permute_x4);

}  // namespace
