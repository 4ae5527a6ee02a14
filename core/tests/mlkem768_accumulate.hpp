// The accumulated ML-KEM-768 known-answer loop: key generation, encapsulation
// and two decapsulations (one of a random ciphertext) driven by a SHAKE128
// stream, every output hashed together. Both published variants draw the same
// values; only the first also absorbs dk.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "keccak.hpp"
#include "mlkem768.hpp"
#include "mlkem768_internal.hpp"
#include "test_util.hpp"

namespace velmora::test {

struct AccumulatedHashes {
    std::string with_dk;     // the "cctv-final" variant
    std::string without_dk;  // the "go-ek-only" variant
};

// Expected hashes for one iteration count, by variant name.
inline std::map<std::string, std::string> accumulated_expected(const std::string& iterations) {
    std::map<std::string, std::string> want;
    for (const auto& c : read_vectors("mlkem768_accumulated.txt"))
        if (c.str("iterations") == iterations) want[c.str("variant")] = c.str("hash");
    return want;
}

inline AccumulatedHashes run_accumulated(const mlkem768::detail::Backend& b, int iterations) {
    using namespace mlkem768;
    keccak::Shake128 rng, acc_with_dk, acc_without_dk;
    for (int i = 0; i < iterations; ++i) {
        std::array<uint8_t, kKeygenSeedSize> seed;
        std::array<uint8_t, kEncapsSeedSize> m;
        Ciphertext ct_bad;
        rng.squeeze(seed);
        rng.squeeze(m);
        rng.squeeze(ct_bad);
        EncapsKey ek;
        DecapsKey dk;
        detail::keygen_with(b, seed, ek, dk);
        Ciphertext ct;
        SharedSecret k, k_dec, k_bad;
        detail::encaps_with(b, ek, m, ct, k);
        detail::decaps_with(b, dk, ct, k_dec);
        EXPECT_EQ(k, k_dec) << "iteration " << i;
        if (k != k_dec) return {};
        detail::decaps_with(b, dk, ct_bad, k_bad);
        for (ByteView part : {ByteView(ek), ByteView(dk), ByteView(ct), ByteView(k), ByteView(k_bad)})
            acc_with_dk.absorb(part);
        for (ByteView part : {ByteView(ek), ByteView(ct), ByteView(k), ByteView(k_bad)}) acc_without_dk.absorb(part);
    }
    std::array<uint8_t, 32> with_dk, without_dk;
    acc_with_dk.squeeze(with_dk);
    acc_without_dk.squeeze(without_dk);
    return {to_hex(with_dk), to_hex(without_dk)};
}

// Runs the loop through every backend this processor has and checks both
// variants, and that the draft standard's value does not come out.
inline void check_accumulated_every_backend(int iterations) {
    const auto want = accumulated_expected(std::to_string(iterations));
    ASSERT_EQ(want.size(), 3u);
    for (const auto* b : {&mlkem768::detail::portable_backend(), mlkem768::detail::avx2_backend()}) {
        if (b == nullptr) continue;
        SCOPED_TRACE(b->name);
        const AccumulatedHashes got = run_accumulated(*b, iterations);
        EXPECT_EQ(got.with_dk, want.at("cctv-final"));
        EXPECT_EQ(got.without_dk, want.at("go-ek-only"));
        EXPECT_NE(got.with_dk, want.at("cctv-ipd"));
    }
}

}  // namespace velmora::test
