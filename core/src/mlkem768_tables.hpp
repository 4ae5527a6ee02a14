// Constants of ML-KEM arithmetic, computed at compile time from q = 3329 and
// the 256th root of unity zeta = 17 so that no hand-copied table can be wrong,
// and the scalar reductions built on them (inline: they run per coefficient).
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "mlkem768_internal.hpp"

namespace velmora::mlkem768::detail {

constexpr int32_t kZeta = 17;

constexpr int32_t mod_q(int64_t a) {
    int64_t r = a % kQ;
    return static_cast<int32_t>(r < 0 ? r + kQ : r);
}

constexpr int32_t pow_mod_q(int32_t base, uint32_t e) {
    int64_t r = 1, b = mod_q(base);
    while (e != 0) {
        if (e & 1) r = r * b % kQ;
        b = b * b % kQ;
        e >>= 1;
    }
    return static_cast<int32_t>(r);
}

// Representative in (-q/2, q/2).
constexpr int16_t centered(int32_t a) {
    int32_t r = mod_q(a);
    return static_cast<int16_t>(r > kQ / 2 ? r - kQ : r);
}

constexpr uint32_t bitrev7(uint32_t x) {
    uint32_t r = 0;
    for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
    return r;
}

static_assert(pow_mod_q(kZeta, 128) == kQ - 1, "17 is a primitive 256th root of unity mod q");

constexpr int32_t kMont = mod_q(int64_t{1} << 16);  // R mod q

// q^-1 mod 2^16, as a signed 16-bit value.
constexpr int16_t kQInv = [] {
    uint32_t inv = 1;
    for (int i = 0; i < 5; ++i) inv = inv * (2 - static_cast<uint32_t>(kQ) * inv);  // Newton step mod 2^32
    return static_cast<int16_t>(static_cast<uint16_t>(inv));
}();
static_assert(static_cast<uint16_t>(kQ * kQInv) == 1);

constexpr int32_t kBarrettV = ((1 << 26) + kQ / 2) / kQ;
constexpr uint64_t kCompressMagic = ((uint64_t{1} << 36) + kQ - 1) / kQ;

// zeta^BitRev7(i) times R, for the NTT layers.
constexpr std::array<int16_t, 128> kZetasMont = [] {
    std::array<int16_t, 128> t{};
    for (uint32_t i = 0; i < 128; ++i)
        t[i] = centered(int64_t{pow_mod_q(kZeta, bitrev7(i))} * kMont);
    return t;
}();

// zeta^(2 BitRev7(i) + 1) times R, for the products of degree-one pairs.
constexpr std::array<int16_t, 128> kGammasMont = [] {
    std::array<int16_t, 128> t{};
    for (uint32_t i = 0; i < 128; ++i)
        t[i] = centered(int64_t{pow_mod_q(kZeta, 2 * bitrev7(i) + 1)} * kMont);
    return t;
}();

// R^2 / 128 mod q: the inverse NTT's final factor (see invntt).
constexpr int16_t kInvNttScale =
    centered(int64_t{kMont} * kMont % kQ * pow_mod_q(128, kQ - 2));
// R^2 mod q: multiplying by it through Montgomery reduction multiplies by R.
constexpr int16_t kRSquared = centered(int64_t{kMont} * kMont);

// a R^-1 mod q, in (-q, q), for |a| < 2^15 q.
inline int16_t montgomery_reduce(int32_t a) {
    // t = a * q^-1 mod 2^16, so a - t q is divisible by 2^16.
    const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQInv);
    return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

// a mod q in [-(q-1)/2, (q-1)/2].
inline int16_t barrett_reduce(int16_t a) {
    // t = round(a / q), from a multiplication by round(2^26 / q).
    const int16_t t = static_cast<int16_t>((kBarrettV * a + (1 << 25)) >> 26);
    return static_cast<int16_t>(a - t * kQ);
}

// The representative in [0, q) of any |a| < 2^15.
inline uint16_t canonical(int16_t a) {
    const int16_t r = barrett_reduce(a);
    return static_cast<uint16_t>(r + ((r >> 15) & kQ));
}

inline int16_t fqmul(int16_t a, int16_t b) { return montgomery_reduce(static_cast<int32_t>(a) * b); }

// Compress_d of FIPS 203 for x in [0, q).
inline uint16_t compress(uint16_t x, int d) {
    // round(2^d x / q) = floor((2^d x + (q-1)/2) / q), as no ratio is a half
    // (q is odd); the division is a multiplication by ceil(2^36 / q), exact
    // for every numerator below 2^23.
    const uint64_t num = (static_cast<uint64_t>(x) << d) + (kQ - 1) / 2;
    return static_cast<uint16_t>(((num * kCompressMagic) >> 36) & ((1u << d) - 1));
}

// Decompress_d of FIPS 203.
inline uint16_t decompress(uint16_t y, int d) {
    return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

constexpr uint32_t le32(uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(v);
    return v;
}

}  // namespace velmora::mlkem768::detail
