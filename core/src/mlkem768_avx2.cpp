// The AVX2 form of the ML-KEM-768 polynomial steps, chosen at run time.
// Sixteen coefficients per register. Polynomials keep the standard (FIPS 203)
// coefficient order between steps: the last NTT layers, which pair
// coefficients inside one register, shuffle two registers into a layout where
// partners sit in the same lane of different registers and shuffle back after.
// Every function here is compiled for AVX2 only and is reached only after
// the processor has been checked.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "bytes.hpp"
#include "keccak.hpp"
#include "mlkem768_internal.hpp"
#include "mlkem768_tables.hpp"

#define VELMORA_AVX2 __attribute__((target("avx2")))

namespace velmora::mlkem768::detail {

namespace {

// Zeta vectors of the three in-register NTT layers (pair distances 8, 4 and
// 2 coefficients), per pair of registers, with their q^-1 multiples; the
// basemul gammas in the odd lanes.
struct alignas(32) Tables {
    int16_t fwd[3][8][16], fwd_qinv[3][8][16];
    int16_t inv[3][8][16], inv_qinv[3][8][16];
    int16_t gamma[16][16];
    // For each 8-bit acceptance mask, the byte shuffle that moves the
    // accepted 16-bit values of a 128-bit half to its front.
    uint8_t compact[256][16];
};

Tables g_tables;

VELMORA_AVX2 inline __m256i load(const int16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
VELMORA_AVX2 inline void store(int16_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

VELMORA_AVX2 inline __m256i q_vec() { return _mm256_set1_epi16(kQ); }

// Montgomery product a z R^-1 with z' = z q^-1 mod 2^16 given: the same value
// as montgomery_reduce(a * z).
VELMORA_AVX2 inline __m256i fqmul(__m256i a, __m256i z, __m256i z_qinv) {
    const __m256i hi = _mm256_mulhi_epi16(a, z);
    const __m256i t = _mm256_mullo_epi16(a, z_qinv);
    return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, q_vec()));
}

VELMORA_AVX2 inline __m256i fqmul_var(__m256i a, __m256i b) {
    return fqmul(a, b, _mm256_mullo_epi16(b, _mm256_set1_epi16(kQInv)));
}

// a - round(a / q) q, up to an off-by-one of the rounding: |result| < q.
VELMORA_AVX2 inline __m256i barrett(__m256i a) {
    __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(static_cast<int16_t>(kBarrettV)));
    t = _mm256_mulhrs_epi16(t, _mm256_set1_epi16(32));  // round(t / 2^10)
    return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, q_vec()));
}

// Cooley-Tukey (forward) and Gentleman-Sande (inverse) butterflies.
VELMORA_AVX2 inline void ct_butterfly(__m256i& x, __m256i& y, __m256i z, __m256i z_qinv) {
    const __m256i t = fqmul(y, z, z_qinv);
    y = _mm256_sub_epi16(x, t);
    x = _mm256_add_epi16(x, t);
}

VELMORA_AVX2 inline void gs_butterfly(__m256i& x, __m256i& y, __m256i z, __m256i z_qinv) {
    const __m256i t = x;
    x = barrett(_mm256_add_epi16(t, y));
    y = fqmul(_mm256_sub_epi16(y, t), z, z_qinv);
}

// The three layouts of a pair of registers (a, b) = coefficients 32k..32k+31.
// Each step is its own inverse except the last, undone by undo_layout2.
// Layout 0 pairs lanes 8 apart: [a0-7 b0-7], [a8-15 b8-15].
VELMORA_AVX2 inline void swap_layout0(__m256i& a, __m256i& b) {
    const __m256i x = _mm256_permute2x128_si256(a, b, 0x20);
    const __m256i y = _mm256_permute2x128_si256(a, b, 0x31);
    a = x;
    b = y;
}
// Layout 1 (from 0) pairs coefficients 4 apart.
VELMORA_AVX2 inline void swap_layout1(__m256i& a, __m256i& b) {
    const __m256i x = _mm256_unpacklo_epi64(a, b);
    const __m256i y = _mm256_unpackhi_epi64(a, b);
    a = x;
    b = y;
}
// Layout 2 (from 1) pairs coefficients 2 apart.
VELMORA_AVX2 inline void to_layout2(__m256i& a, __m256i& b) {
    const __m256i x = _mm256_shuffle_epi32(a, 0xd8);
    const __m256i y = _mm256_shuffle_epi32(b, 0xd8);
    a = _mm256_unpacklo_epi64(x, y);
    b = _mm256_unpackhi_epi64(x, y);
}
VELMORA_AVX2 inline void undo_layout2(__m256i& a, __m256i& b) {
    const __m256i x = _mm256_unpacklo_epi64(a, b);
    const __m256i y = _mm256_unpackhi_epi64(a, b);
    a = _mm256_shuffle_epi32(x, 0xd8);
    b = _mm256_shuffle_epi32(y, 0xd8);
}

VELMORA_AVX2 void build_tables(Tables& t) {
    // Push coefficient indices through the same shuffles and read, for each
    // lane, which butterfly (and so which zeta) it belongs to.
    for (int k = 0; k < 8; ++k) {
        alignas(32) int16_t idx[32];
        for (int i = 0; i < 32; ++i) idx[i] = static_cast<int16_t>(32 * k + i);
        __m256i a = load(idx), b = load(idx + 16);
        for (int layer = 0; layer < 3; ++layer) {
            if (layer == 0) swap_layout0(a, b);
            if (layer == 1) swap_layout1(a, b);
            if (layer == 2) to_layout2(a, b);
            store(idx, a);
            const int len = 8 >> layer;
            for (int lane = 0; lane < 16; ++lane) {
                const int block = idx[lane] / (2 * len);
                const int16_t zf = kZetasMont[128 / len + block];
                const int16_t zi = kZetasMont[256 / len - 1 - block];
                t.fwd[layer][k][lane] = zf;
                t.fwd_qinv[layer][k][lane] = static_cast<int16_t>(zf * kQInv);
                t.inv[layer][k][lane] = zi;
                t.inv_qinv[layer][k][lane] = static_cast<int16_t>(zi * kQInv);
            }
        }
    }
    for (int v = 0; v < 16; ++v)
        for (int lane = 0; lane < 16; ++lane)
            t.gamma[v][lane] = lane % 2 == 1 ? kGammasMont[8 * v + lane / 2] : 0;
    for (int mask = 0; mask < 256; ++mask) {
        int n = 0;
        for (int i = 0; i < 8; ++i)
            if (mask & (1 << i)) {
                t.compact[mask][2 * n] = static_cast<uint8_t>(2 * i);
                t.compact[mask][2 * n + 1] = static_cast<uint8_t>(2 * i + 1);
                ++n;
            }
        for (; n < 8; ++n) t.compact[mask][2 * n] = t.compact[mask][2 * n + 1] = 0x80;
    }
}

VELMORA_AVX2 inline __m256i bcast(int16_t z) { return _mm256_set1_epi16(z); }
VELMORA_AVX2 inline __m256i bcast_qinv(int16_t z) { return _mm256_set1_epi16(static_cast<int16_t>(z * kQInv)); }

VELMORA_AVX2 void ntt_avx2(Poly& p) {
    __m256i v[16];
    for (int i = 0; i < 16; ++i) v[i] = load(p.c.data() + 16 * i);
    // Layers with partners at least 16 apart: whole registers.
    size_t k = 1;
    for (int lenv = 8; lenv >= 1; lenv >>= 1) {
        for (int start = 0; start < 16; start += 2 * lenv) {
            const __m256i z = bcast(kZetasMont[k]), zq = bcast_qinv(kZetasMont[k]);
            ++k;
            for (int j = start; j < start + lenv; ++j) ct_butterfly(v[j], v[j + lenv], z, zq);
        }
    }
    for (int pair = 0; pair < 8; ++pair) {
        __m256i a = v[2 * pair], b = v[2 * pair + 1];
        swap_layout0(a, b);
        ct_butterfly(a, b, load(g_tables.fwd[0][pair]), load(g_tables.fwd_qinv[0][pair]));
        swap_layout1(a, b);
        ct_butterfly(a, b, load(g_tables.fwd[1][pair]), load(g_tables.fwd_qinv[1][pair]));
        to_layout2(a, b);
        ct_butterfly(a, b, load(g_tables.fwd[2][pair]), load(g_tables.fwd_qinv[2][pair]));
        undo_layout2(a, b);
        swap_layout1(a, b);
        swap_layout0(a, b);
        store(p.c.data() + 32 * pair, barrett(a));
        store(p.c.data() + 32 * pair + 16, barrett(b));
    }
}

VELMORA_AVX2 void invntt_avx2(Poly& p) {
    __m256i v[16];
    for (int pair = 0; pair < 8; ++pair) {
        __m256i a = load(p.c.data() + 32 * pair), b = load(p.c.data() + 32 * pair + 16);
        swap_layout0(a, b);
        swap_layout1(a, b);
        to_layout2(a, b);
        gs_butterfly(a, b, load(g_tables.inv[2][pair]), load(g_tables.inv_qinv[2][pair]));
        undo_layout2(a, b);
        gs_butterfly(a, b, load(g_tables.inv[1][pair]), load(g_tables.inv_qinv[1][pair]));
        swap_layout1(a, b);
        gs_butterfly(a, b, load(g_tables.inv[0][pair]), load(g_tables.inv_qinv[0][pair]));
        swap_layout0(a, b);
        v[2 * pair] = a;
        v[2 * pair + 1] = b;
    }
    size_t k = 15;  // zetas 64..127 went to the in-register layers
    for (int lenv = 1; lenv <= 8; lenv <<= 1) {
        for (int start = 0; start < 16; start += 2 * lenv) {
            const __m256i z = bcast(kZetasMont[k]), zq = bcast_qinv(kZetasMont[k]);
            --k;
            for (int j = start; j < start + lenv; ++j) gs_butterfly(v[j], v[j + lenv], z, zq);
        }
    }
    const __m256i f = bcast(kInvNttScale), fq = bcast_qinv(kInvNttScale);
    for (int i = 0; i < 16; ++i) store(p.c.data() + 16 * i, fqmul(v[i], f, fq));
}

// Montgomery reduction of eight int32 sums; each result in the low half of
// its 32-bit lane.
VELMORA_AVX2 inline __m256i montgomery_reduce32(__m256i x) {
    const __m256i t = _mm256_mullo_epi16(x, _mm256_set1_epi16(kQInv));  // even lanes: (int16)(x q^-1)
    const __m256i tq_hi = _mm256_mulhi_epi16(t, q_vec());
    return _mm256_sub_epi32(_mm256_srai_epi32(x, 16), _mm256_srai_epi32(_mm256_slli_epi32(tq_hi, 16), 16));
}

VELMORA_AVX2 void basemul_acc_avx2(Poly& r, const PolyVec& a, const PolyVec& b) {
    // Pairs (x0, x1) sit in 32-bit lanes. madd gives x0 y0 + x1 y1 per lane, so
    // c0 = a0 b0 + (a1 b1 R^-1) gamma and c1 = a0 b1 + a1 b0 are one madd each.
    const __m256i swap_pairs = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                                                7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    for (size_t v = 0; v < 16; ++v) {
        __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
        const __m256i gamma = load(g_tables.gamma[v]);
        for (size_t k = 0; k < kK; ++k) {
            const __m256i x = load(a[k].c.data() + 16 * v);
            const __m256i y = load(b[k].c.data() + 16 * v);
            const __m256i prod = fqmul_var(x, y);
            c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(_mm256_blend_epi16(x, prod, 0xaa),
                                                        _mm256_blend_epi16(y, gamma, 0xaa)));
            c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(x, _mm256_shuffle_epi8(y, swap_pairs)));
        }
        const __m256i r0 = montgomery_reduce32(c0);
        const __m256i r1 = montgomery_reduce32(c1);
        store(r.c.data() + 16 * v, _mm256_blend_epi16(r0, _mm256_slli_epi32(r1, 16), 0xaa));
    }
}

// Every lane to its representative in [0, q).
VELMORA_AVX2 inline __m256i canonical_vec(__m256i x) {
    const __m256i r = barrett(x);
    return _mm256_add_epi16(r, _mm256_and_si256(_mm256_srai_epi16(r, 15), q_vec()));
}

// Byte shuffle for 12-bit values: each 128-bit half takes 12 bytes (two
// values per 3 bytes) once the 64-bit permute 0x94 has put bytes 0-15 and
// 8-23 into the two halves.
VELMORA_AVX2 inline __m256i unpack12(__m256i raw) {
    const __m256i words = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 4, 5, 5, 6, 7, 8, 8, 9,
                                           10, 11, 11, 12, 13, 14, 14, 15);
    const __m256i w = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(raw, 0x94), words);
    return _mm256_blend_epi16(_mm256_and_si256(w, _mm256_set1_epi16(0x0fff)), _mm256_srli_epi16(w, 4), 0xaa);
}

// Loads `n` bytes (n <= 32) without reading past them. The bytes may be
// secret (a decapsulation key), so the copy is wiped.
VELMORA_AVX2 inline __m256i load_partial(const uint8_t* p, size_t n) {
    alignas(32) uint8_t tmp[32] = {};
    std::memcpy(tmp, p, n);
    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp));
    wipe(tmp, sizeof tmp);
    return v;
}

VELMORA_AVX2 void decode12_avx2(const uint8_t* in, Poly& p) {
    for (size_t i = 0; i < 16; ++i) {
        // The last 24 bytes may end the buffer: never read beyond them.
        const __m256i raw = i < 15 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 24 * i))
                                   : load_partial(in + 24 * i, 24);
        const __m256i c = unpack12(raw);
        // 0..4095 to 0..q-1: min(c, c - q) as unsigned picks c - q exactly when c >= q.
        store(p.c.data() + 16 * i, _mm256_min_epu16(c, _mm256_sub_epi16(c, q_vec())));
    }
}

VELMORA_AVX2 void encode12_avx2(const Poly& p, uint8_t* out) {
    const __m256i pair = _mm256_set1_epi32(1 | (4096 << 16));
    const __m256i bytes3 = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                            8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    alignas(32) uint8_t tmp[32];  // may hold part of a secret key: wiped below
    for (size_t i = 0; i < 16; ++i) {
        const __m256i v = canonical_vec(load(p.c.data() + 16 * i));
        // a + 4096 b: 24 bits per 32-bit lane; keep three bytes of each.
        __m256i w = _mm256_shuffle_epi8(_mm256_madd_epi16(v, pair), bytes3);
        w = _mm256_permutevar8x32_epi32(w, gather);
        _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), w);
        std::memcpy(out + 24 * i, tmp, 24);
    }
    wipe(tmp, sizeof tmp);
}

// round(2^D x / q) mod 2^D for canonical x, exactly as the scalar form:
// (2^D x + (q-1)/2) times ceil(2^36 / q), shifted down by 36, in 64-bit lanes.
template <int D>
VELMORA_AVX2 inline __m256i compress_vec(__m256i x) {
    const __m256i magic = _mm256_set1_epi64x(static_cast<int64_t>(kCompressMagic));
    const __m256i half = _mm256_set1_epi32((kQ - 1) / 2);
    auto divide = [&](__m256i n) VELMORA_AVX2 {
        n = _mm256_add_epi32(_mm256_slli_epi32(n, D), half);
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(n, magic), 36);
        const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), magic), 36);
        return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
    };
    const __m256i lo = divide(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(x)));
    const __m256i hi = divide(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(x, 1)));
    const __m256i r = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xd8);
    return _mm256_and_si256(r, _mm256_set1_epi16((1 << D) - 1));
}

VELMORA_AVX2 void compress_u_avx2(const Poly& p, uint8_t* out) {
    const __m256i pair = _mm256_set1_epi32(1 | (1024 << 16));
    const __m256i low32 = _mm256_set1_epi64x(0xffffffff);
    const __m256i bytes5 = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4, 8,
                                            9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
    for (size_t i = 0; i < 16; ++i) {
        const __m256i c = compress_vec<10>(canonical_vec(load(p.c.data() + 16 * i)));
        // Two values per 32-bit lane (20 bits), then two of those per 64-bit
        // lane (40 bits = 5 bytes).
        const __m256i w = _mm256_madd_epi16(c, pair);
        const __m256i d = _mm256_or_si256(_mm256_and_si256(w, low32), _mm256_slli_epi64(_mm256_srli_epi64(w, 32), 20));
        alignas(32) uint8_t tmp[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), _mm256_shuffle_epi8(d, bytes5));
        std::memcpy(out + 20 * i, tmp, 10);
        std::memcpy(out + 20 * i + 10, tmp + 16, 10);
    }
}

VELMORA_AVX2 void decompress_u_avx2(const uint8_t* in, Poly& p) {
    // Each 16-bit lane gets the two bytes holding its 10 bits; the multiply
    // moves the value to the top, the shift brings it down.
    const __m256i words = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9, 2, 3, 3, 4, 4, 5, 5, 6, 7,
                                           8, 8, 9, 9, 10, 10, 11);
    const __m256i align = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
    for (size_t i = 0; i < 16; ++i) {
        const __m256i raw = i < 15 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 20 * i))
                                   : load_partial(in + 20 * i, 20);
        __m256i y = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(raw, 0x94), words);
        y = _mm256_srli_epi16(_mm256_mullo_epi16(y, align), 6);
        // (y q + 2^9) >> 10 = mulhrs(32 y, q).
        store(p.c.data() + 16 * i, _mm256_mulhrs_epi16(_mm256_slli_epi16(y, 5), q_vec()));
    }
}

VELMORA_AVX2 void compress_v_avx2(const Poly& p, uint8_t* out) {
    const __m256i first_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8,
                                                 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i gather = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
    for (size_t i = 0; i < 16; ++i) {
        const __m256i c = compress_vec<4>(canonical_vec(load(p.c.data() + 16 * i)));
        // a | b << 4 in the low byte of each 32-bit lane.
        __m256i w = _mm256_or_si256(c, _mm256_srli_epi32(c, 12));
        w = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(w, first_bytes), gather);
        const uint64_t eight = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(w)));
        std::memcpy(out + 8 * i, &eight, 8);
    }
}

VELMORA_AVX2 void decompress_v_avx2(const uint8_t* in, Poly& p) {
    const __m256i dup = _mm256_setr_epi8(0, -1, 0, -1, 1, -1, 1, -1, 2, -1, 2, -1, 3, -1, 3, -1, 4, -1, 4, -1, 5, -1,
                                         5, -1, 6, -1, 6, -1, 7, -1, 7, -1);
    const __m256i shift = _mm256_setr_epi16(16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1);
    for (size_t i = 0; i < 16; ++i) {
        int64_t eight;
        std::memcpy(&eight, in + 8 * i, 8);
        // Byte j of the eight in lanes 2j (low nibble) and 2j + 1 (high nibble).
        __m256i y = _mm256_shuffle_epi8(_mm256_set1_epi64x(eight), dup);
        y = _mm256_srli_epi16(_mm256_and_si256(_mm256_mullo_epi16(y, shift), _mm256_set1_epi16(0xf0)), 4);
        // (y q + 8) >> 4 = mulhrs(2^11 y, q).
        store(p.c.data() + 16 * i, _mm256_mulhrs_epi16(_mm256_slli_epi16(y, 11), q_vec()));
    }
}

VELMORA_AVX2 void to_message_avx2(const Poly& p, uint8_t* m) {
    for (size_t i = 0; i < 8; ++i) {
        const __m256i a = compress_vec<1>(canonical_vec(load(p.c.data() + 32 * i)));
        const __m256i b = compress_vec<1>(canonical_vec(load(p.c.data() + 32 * i + 16)));
        // Bytes 0/1 in coefficient order, moved to the top bit of each byte.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xd8);
        const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 7)));
        m[4 * i] = static_cast<uint8_t>(bits);
        m[4 * i + 1] = static_cast<uint8_t>(bits >> 8);
        m[4 * i + 2] = static_cast<uint8_t>(bits >> 16);
        m[4 * i + 3] = static_cast<uint8_t>(bits >> 24);
    }
}

VELMORA_AVX2 void from_message_avx2(const uint8_t* m, Poly& p) {
    const __m256i bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                          static_cast<int16_t>(0x8000));
    const __m256i half_q = _mm256_set1_epi16((kQ + 1) / 2);
    for (size_t i = 0; i < 16; ++i) {
        const __m256i word = _mm256_set1_epi16(static_cast<int16_t>(m[2 * i] | (m[2 * i + 1] << 8)));
        const __m256i set = _mm256_cmpeq_epi16(_mm256_and_si256(word, bit), bit);
        store(p.c.data() + 16 * i, _mm256_and_si256(set, half_q));
    }
}

// SamplePolyCBD_2: per byte, four 2-bit sums give two coefficients.
VELMORA_AVX2 void cbd2_avx2(Poly& p, const uint8_t* buf) {
    const __m256i m55 = _mm256_set1_epi8(0x55), m3 = _mm256_set1_epi8(3);
    for (size_t i = 0; i < 4; ++i) {
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 32 * i));
        const __m256i d = _mm256_add_epi8(_mm256_and_si256(t, m55), _mm256_and_si256(_mm256_srli_epi16(t, 1), m55));
        const __m256i lo = _mm256_sub_epi8(_mm256_and_si256(d, m3), _mm256_and_si256(_mm256_srli_epi16(d, 2), m3));
        const __m256i hi = _mm256_sub_epi8(_mm256_and_si256(_mm256_srli_epi16(d, 4), m3),
                                           _mm256_and_si256(_mm256_srli_epi16(d, 6), m3));
        const __m256i first = _mm256_unpacklo_epi8(lo, hi);   // bytes 0-7 | 16-23
        const __m256i second = _mm256_unpackhi_epi8(lo, hi);  // bytes 8-15 | 24-31
        int16_t* out = p.c.data() + 64 * i;
        store(out, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(first)));
        store(out + 16, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(second)));
        store(out + 32, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(first, 1)));
        store(out + 48, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(second, 1)));
    }
}

// rej_uniform, sixteen candidates (24 bytes) per step. The matrix is public,
// so the table lookup by acceptance mask leaks nothing. Gives exactly what
// the portable form gives.
VELMORA_AVX2 size_t rej_uniform_avx2(int16_t* out, size_t need, const uint8_t* buf, size_t len) {
    size_t ctr = 0, pos = 0;
    while (ctr + 16 <= need && pos + 32 <= len) {
        const __m256i c = unpack12(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos)));
        const __m256i good = _mm256_cmpgt_epi16(q_vec(), c);
        const uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(good, good)));
        const uint32_t m0 = m & 0xff, m1 = (m >> 16) & 0xff;
        const __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(c),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(g_tables.compact[m0])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ctr), lo);
        ctr += static_cast<size_t>(__builtin_popcount(m0));
        const __m128i hi = _mm_shuffle_epi8(_mm256_extracti128_si256(c, 1),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(g_tables.compact[m1])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ctr), hi);
        ctr += static_cast<size_t>(__builtin_popcount(m1));
        pos += 24;
    }
    return ctr + rej_uniform(out + ctr, need - ctr, buf + pos, len - pos);
}

// SampleNTT for entries of the matrix four at a time (four-way Keccak); the
// ninth entry alone.
void gen_matrix_avx2(Matrix& a, const uint8_t* rho, bool transposed) {
    constexpr size_t kFirstBlocks = 3;
    constexpr size_t kRate = keccak::kShake128Rate;
    alignas(32) uint8_t buf[4][kFirstBlocks * kRate];
    uint8_t in[4][34];
    for (size_t batch = 0; batch < 2; ++batch) {
        Poly* out[4];
        for (size_t l = 0; l < 4; ++l) {
            const size_t e = 4 * batch + l, i = e / kK, j = e % kK;
            out[l] = &a[i][j];
            std::memcpy(in[l], rho, 32);
            in[l][32] = static_cast<uint8_t>(transposed ? i : j);
            in[l][33] = static_cast<uint8_t>(transposed ? j : i);
        }
        keccak::ShakeX4 xof(kRate);
        xof.absorb_once({in[0], in[1], in[2], in[3]}, sizeof in[0]);
        xof.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, kFirstBlocks);
        size_t ctr[4];
        for (size_t l = 0; l < 4; ++l) ctr[l] = rej_uniform_avx2(out[l]->c.data(), kN, buf[l], sizeof buf[l]);
        while (ctr[0] < kN || ctr[1] < kN || ctr[2] < kN || ctr[3] < kN) {
            xof.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, 1);
            for (size_t l = 0; l < 4; ++l)
                ctr[l] += rej_uniform_avx2(out[l]->c.data() + ctr[l], kN - ctr[l], buf[l], kRate);
        }
    }
    // The ninth entry alone (the same for both orders).
    keccak::Shake128 xof;
    const uint8_t idx[2] = {2, 2};
    xof.absorb({rho, 32});
    xof.absorb(idx);
    xof.squeeze({buf[0], sizeof buf[0]});
    size_t ctr = rej_uniform_avx2(a[2][2].c.data(), kN, buf[0], sizeof buf[0]);
    while (ctr < kN) {
        xof.squeeze({buf[0], kRate});
        ctr += rej_uniform_avx2(a[2][2].c.data() + ctr, kN - ctr, buf[0], kRate);
    }
}

// PRF outputs four at a time; a single leftover one alone.
void sample_noise_avx2(Poly* const* out, size_t count, const uint8_t* seed, uint8_t first_nonce) {
    constexpr size_t kRate = keccak::kShake256Rate;
    static_assert(kNoiseSeedBytes <= kRate);
    alignas(32) uint8_t buf[4][kRate];
    uint8_t in[4][33];
    size_t done = 0;
    while (count - done >= 2) {
        const size_t n = std::min<size_t>(4, count - done);
        for (size_t l = 0; l < 4; ++l) {
            std::memcpy(in[l], seed, 32);
            in[l][32] = static_cast<uint8_t>(first_nonce + done + std::min(l, n - 1));
        }
        keccak::ShakeX4 prf(kRate);
        prf.absorb_once({in[0], in[1], in[2], in[3]}, sizeof in[0]);
        prf.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, 1);
        for (size_t l = 0; l < n; ++l) cbd2_avx2(*out[done + l], buf[l]);
        done += n;
    }
    if (done < count) {
        const uint8_t nonce = static_cast<uint8_t>(first_nonce + done);
        keccak::shake256({std::span<const uint8_t>(seed, 32), std::span<const uint8_t>(&nonce, 1)},
                         std::span<uint8_t>(buf[0], kNoiseSeedBytes));
        cbd2_avx2(*out[done], buf[0]);
    }
    wipe(buf, sizeof buf);
    wipe(in, sizeof in);
}

}  // namespace

const Backend* avx2_backend() {
    static const Backend* const b = []() -> const Backend* {
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("avx2")) return nullptr;
        build_tables(g_tables);
        static const Backend avx2{"avx2",           ntt_avx2,          invntt_avx2,
                                  basemul_acc_avx2, gen_matrix_avx2,   sample_noise_avx2,
                                  decode12_avx2,    encode12_avx2,     compress_u_avx2,
                                  decompress_u_avx2, compress_v_avx2,  decompress_v_avx2,
                                  to_message_avx2,  from_message_avx2};
        return &avx2;
    }();
    return b;
}

}  // namespace velmora::mlkem768::detail
