// Inside ML-KEM-768: polynomial arithmetic mod q = 3329 and the pieces that
// have both a portable and a vector (AVX2) form. Exposed only so that tests
// can check the pieces one by one and compare the two forms.
//
// Coefficients are int16_t. Multiplication uses Montgomery reduction with
// R = 2^16 and sums use Barrett reduction: no division and no branch or table
// lookup on secret values. Polynomials in the NTT domain keep the coefficient
// order of FIPS 203 (pairs of coefficients mod X^2 - zeta^(2 BitRev7(i) + 1)),
// which is also the order of the encoded keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mlkem768.hpp"

namespace velmora::mlkem768::detail {

inline constexpr size_t kN = 256;
inline constexpr size_t kK = 3;
inline constexpr int16_t kQ = 3329;
inline constexpr size_t kPolyBytes = 384;          // ByteEncode12
inline constexpr size_t kPolyVecBytes = kK * kPolyBytes;
inline constexpr size_t kCompressedUBytes = 320;   // ByteEncode10, per polynomial
inline constexpr size_t kCompressedVBytes = 128;   // ByteEncode4
inline constexpr size_t kNoiseSeedBytes = 128;     // PRF output for eta = 2

struct alignas(32) Poly {
    std::array<int16_t, kN> c;
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

// The steps whose speed matters, in one table so that a vector form can
// replace the portable one as a whole. Where an input is "any", coefficients
// may be anything with |x| < 2^15 and are reduced to [0, q) first.
struct Backend {
    const char* name;
    // NTT of a polynomial with |coefficients| < q; output Barrett-reduced.
    void (*ntt)(Poly& p);
    // Inverse NTT times R, which cancels the R^-1 of basemul_acc; |output| < q.
    void (*invntt)(Poly& p);
    // r = sum over i of a[i] o b[i] (NTT-domain products) times R^-1; |r| < q.
    // Inputs must be below q in absolute value.
    void (*basemul_acc)(Poly& r, const PolyVec& a, const PolyVec& b);
    // a[i][j] = SampleNTT(rho || j || i), or its transpose.
    void (*gen_matrix)(Matrix& a, const uint8_t* rho, bool transposed);
    // out[i] = SamplePolyCBD_2(PRF_2(seed, first_nonce + i)) for i < count.
    void (*sample_noise)(Poly* const* out, size_t count, const uint8_t* seed, uint8_t first_nonce);
    // ByteDecode12 (384 bytes) with every coefficient reduced into [0, q).
    void (*decode12)(const uint8_t* in, Poly& p);
    // ByteEncode12 of any polynomial.
    void (*encode12)(const Poly& p, uint8_t* out);
    // ByteEncode_10(Compress_10(any)) into 320 bytes, and back.
    void (*compress_u)(const Poly& p, uint8_t* out);
    void (*decompress_u)(const uint8_t* in, Poly& p);
    // ByteEncode_4(Compress_4(any)) into 128 bytes, and back.
    void (*compress_v)(const Poly& p, uint8_t* out);
    void (*decompress_v)(const uint8_t* in, Poly& p);
    // ByteEncode_1(Compress_1(any)) into 32 bytes, and Decompress_1(ByteDecode_1(m)).
    void (*to_message)(const Poly& p, uint8_t* out);
    void (*from_message)(const uint8_t* in, Poly& p);
};

const Backend& portable_backend();
// The AVX2 form when this processor has AVX2, otherwise null.
const Backend* avx2_backend();
// What keygen/encaps/decaps use: the fastest form this processor runs.
const Backend& active_backend();

void keygen_with(const Backend& b, std::span<const uint8_t, kKeygenSeedSize> seed, EncapsKey& ek,
                 DecapsKey& dk);
void encaps_with(const Backend& b, const EncapsKey& ek, std::span<const uint8_t, kEncapsSeedSize> m,
                 Ciphertext& ct, SharedSecret& ss);
void decaps_with(const Backend& b, const DecapsKey& dk, const Ciphertext& ct, SharedSecret& ss);

// (The scalar reductions and Compress_d / Decompress_d are inline in
// mlkem768_tables.hpp.)

// The portable ByteDecode12 / ByteEncode12 (see Backend).
void decode12(const uint8_t* in, Poly& p);
void encode12(const Poly& p, uint8_t* out);
// Every coefficient to its representative in [0, q) (from |x| < 2^15).
void poly_canonical(Poly& p);

// Rejection sampling of SampleNTT: takes 12-bit values below q from buf (3
// bytes give two) until `need` are found; returns how many were written.
size_t rej_uniform(int16_t* out, size_t need, const uint8_t* buf, size_t len);
// SampleNTT(rho || j || i).
void sample_ntt(Poly& p, const uint8_t* rho, uint8_t j, uint8_t i);
// SamplePolyCBD_2 of 128 bytes.
void cbd2(Poly& p, const uint8_t* buf);

}  // namespace velmora::mlkem768::detail
