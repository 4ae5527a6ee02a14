// The accumulated ML-KEM-768 test at the length CCTV publishes: 10 000 key
// generations, encapsulations and two decapsulations (one of a random
// ciphertext) driven by a SHAKE128 stream, every output hashed together.
#include <gtest/gtest.h>

#include <map>

#include "keccak.hpp"
#include "mlkem768.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using namespace mlkem768;

TEST(Mlkem768SlowTest, Accumulated10000) {
    std::map<std::string, std::string> want;
    for (const auto& c : test::read_vectors("mlkem768_accumulated.txt"))
        if (c.str("iterations") == "10000") want[c.str("variant")] = c.str("hash");
    ASSERT_EQ(want.size(), 3u);

    // Both published loops draw the same values; only the first absorbs dk.
    keccak::Shake128 rng, acc_cctv, acc_go;
    for (int i = 0; i < 10000; ++i) {
        std::array<uint8_t, kKeygenSeedSize> seed;
        std::array<uint8_t, kEncapsSeedSize> m;
        Ciphertext ct_bad;
        rng.squeeze(seed);
        rng.squeeze(m);
        rng.squeeze(ct_bad);
        EncapsKey ek;
        DecapsKey dk;
        keygen(seed, ek, dk);
        Ciphertext ct;
        SharedSecret k, k_dec, k_bad;
        encaps(ek, m, ct, k);
        decaps(dk, ct, k_dec);
        ASSERT_EQ(k, k_dec) << "iteration " << i;
        decaps(dk, ct_bad, k_bad);
        for (ByteView part : {ByteView(ek), ByteView(dk), ByteView(ct), ByteView(k), ByteView(k_bad)})
            acc_cctv.absorb(part);
        for (ByteView part : {ByteView(ek), ByteView(ct), ByteView(k), ByteView(k_bad)}) acc_go.absorb(part);
    }
    std::array<uint8_t, 32> got_cctv, got_go;
    acc_cctv.squeeze(got_cctv);
    acc_go.squeeze(got_go);
    EXPECT_EQ(to_hex(got_cctv), want.at("cctv-final"));  // f959d18d...
    EXPECT_EQ(to_hex(got_go), want.at("go-ek-only"));
    EXPECT_NE(to_hex(got_cctv), want.at("cctv-ipd"));   // the draft standard's f7db260e...
}

}  // namespace
}  // namespace velmora
