// The portable forms of the ML-KEM-768 polynomial steps.
#include <cstring>

#include "bytes.hpp"
#include "keccak.hpp"
#include "mlkem768_internal.hpp"
#include "mlkem768_tables.hpp"

namespace velmora::mlkem768::detail {

void poly_canonical(Poly& p) {
    for (auto& x : p.c) x = static_cast<int16_t>(canonical(x));
}

// Every three input bytes give two 12-bit values, and the low nibble of the middle byte belongs to
// the first value. For example, bytes FF FF FF give a = b = 4095, which reduce to 766.
void decode12(const uint8_t* in, Poly& p) {
    for (size_t i = 0; i < kN / 2; ++i) {
        const uint16_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
        int16_t a = static_cast<int16_t>(b0 | ((b1 & 0x0f) << 8));
        int16_t b = static_cast<int16_t>((b1 >> 4) | (b2 << 4));
        // Values from 0 to 4095 need at most one subtraction of q.
        a = static_cast<int16_t>(a - kQ);
        // After subtracting q, a negative value shifts right to all ones, so the mask adds q back;
        // a non-negative value gets 0 added. For example, 100 becomes -3229 and then 100, while
        // 4095 becomes 766 and stays.
        a = static_cast<int16_t>(a + ((a >> 15) & kQ));
        b = static_cast<int16_t>(b - kQ);
        b = static_cast<int16_t>(b + ((b >> 15) & kQ));
        p.c[2 * i] = a;
        p.c[2 * i + 1] = b;
    }
}

// This packs the same way decode12 unpacks. canonical runs first, so negative or large
// coefficients are written as their value in [0, q).
void encode12(const Poly& p, uint8_t* out) {
    for (size_t i = 0; i < kN / 2; ++i) {
        const uint16_t a = canonical(p.c[2 * i]), b = canonical(p.c[2 * i + 1]);
        out[3 * i] = static_cast<uint8_t>(a);
        out[3 * i + 1] = static_cast<uint8_t>((a >> 8) | (b << 4));
        out[3 * i + 2] = static_cast<uint8_t>(b >> 4);
    }
}

namespace {

// Four 10-bit values fill five bytes, low bits first. The parts of each value that cross a byte
// boundary are shifted into the next byte.
void compress_u_portable(const Poly& p, uint8_t* out) {
    for (size_t i = 0; i < kN / 4; ++i) {
        uint16_t t[4];
        for (size_t j = 0; j < 4; ++j) t[j] = compress(canonical(p.c[4 * i + j]), 10);
        out[5 * i] = static_cast<uint8_t>(t[0]);
        out[5 * i + 1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
        out[5 * i + 2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
        out[5 * i + 3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
        out[5 * i + 4] = static_cast<uint8_t>(t[3] >> 2);
    }
}

// Each window starts at the byte holding its low bits, and the 0x3ff mask drops the bits that
// belong to the next value.
void decompress_u_portable(const uint8_t* in, Poly& p) {
    for (size_t i = 0; i < kN / 4; ++i) {
        const uint8_t* b = in + 5 * i;
        const uint16_t t[4] = {
            static_cast<uint16_t>((b[0] | (b[1] << 8)) & 0x3ff),
            static_cast<uint16_t>(((b[1] >> 2) | (b[2] << 6)) & 0x3ff),
            static_cast<uint16_t>(((b[2] >> 4) | (b[3] << 4)) & 0x3ff),
            static_cast<uint16_t>(((b[3] >> 6) | (b[4] << 2)) & 0x3ff),
        };
        for (size_t j = 0; j < 4; ++j) p.c[4 * i + j] = static_cast<int16_t>(decompress(t[j], 10));
    }
}

// Two 4-bit values share one byte, with the even-indexed coefficient in the low nibble.
void compress_v_portable(const Poly& p, uint8_t* out) {
    for (size_t i = 0; i < kN / 2; ++i) {
        const uint16_t a = compress(canonical(p.c[2 * i]), 4);
        const uint16_t b = compress(canonical(p.c[2 * i + 1]), 4);
        out[i] = static_cast<uint8_t>(a | (b << 4));
    }
}

void decompress_v_portable(const uint8_t* in, Poly& p) {
    for (size_t i = 0; i < kN / 2; ++i) {
        p.c[2 * i] = static_cast<int16_t>(decompress(in[i] & 0x0f, 4));
        p.c[2 * i + 1] = static_cast<int16_t>(decompress(in[i] >> 4, 4));
    }
}

// Coefficient 8i + j becomes bit j of byte i. Compress_1 gives 1 only for values rounding to q/2:
// 1665 gives (3330 + 1664) / 3329 = 1, while 3000 rounds to 2, whose low bit is 0.
void to_message_portable(const Poly& p, uint8_t* m) {
    for (size_t i = 0; i < 32; ++i) {
        uint8_t byte = 0;
        for (size_t j = 0; j < 8; ++j)
            byte = static_cast<uint8_t>(byte | (compress(canonical(p.c[8 * i + j]), 1) << j));
        m[i] = byte;
    }
}

// Each bit to 0 or round(q/2), without a branch.
void from_message_portable(const uint8_t* m, Poly& p) {
    for (size_t i = 0; i < kN; ++i) {
        const int16_t bit = static_cast<int16_t>((m[i / 8] >> (i % 8)) & 1);
        // -bit is either 0 or all ones, so the mask yields 0 or 1665 with no branch.
        p.c[i] = static_cast<int16_t>(-bit & ((kQ + 1) / 2));
    }
}

}  // namespace

namespace {

// There are seven butterfly layers, from len 128 down to len 2, reading zetas 1 to 127 in order;
// index 0 is never read. The layers stop at len 2, so each pair (2i, 2i+1) is left as a degree-one
// polynomial for basemul_acc.
void ntt_portable(Poly& p) {
    int16_t* r = p.c.data();
    size_t k = 1;
    for (size_t len = 128; len >= 2; len >>= 1) {
        for (size_t start = 0; start < kN; start += 2 * len) {
            const int16_t zeta = kZetasMont[k++];
            for (size_t j = start; j < start + len; ++j) {
                // The zeta carries a factor R, and the Montgomery reduction removes it, so t is
                // zeta * r[j + len] mod q with |t| < q.
                const int16_t t = fqmul(zeta, r[j + len]);
                r[j + len] = static_cast<int16_t>(r[j] - t);
                r[j] = static_cast<int16_t>(r[j] + t);
            }
        }
    }
    // Each layer adds less than q in size: |r| < 8q here, well inside int16.
    for (auto& x : p.c) x = barrett_reduce(x);
}

// The butterflies run in the reverse of ntt's layer order and walk the zetas backward from 127 to
// 1. This order must mirror ntt for the round trip to hold.
void invntt_portable(Poly& p) {
    int16_t* r = p.c.data();
    size_t k = 127;
    for (size_t len = 2; len <= 128; len <<= 1) {
        for (size_t start = 0; start < kN; start += 2 * len) {
            const int16_t zeta = kZetasMont[k--];
            for (size_t j = start; j < start + len; ++j) {
                const int16_t t = r[j];
                // Barrett-reducing each sum stops coefficients from growing across the seven
                // layers, and the difference is already bounded by fqmul.
                r[j] = barrett_reduce(static_cast<int16_t>(t + r[j + len]));
                r[j + len] = fqmul(zeta, static_cast<int16_t>(r[j + len] - t));
            }
        }
    }
    // 128^-1, and R^2 so that the result comes out times R.
    for (auto& x : p.c) x = fqmul(x, kInvNttScale);
}

// For each pair i, this computes (a0 + a1 X)(b0 + b1 X) mod X^2 - gamma_i, summed over the kK
// vector entries.
void basemul_acc_portable(Poly& r, const PolyVec& a, const PolyVec& b) {
    for (size_t i = 0; i < kN / 2; ++i) {
        int32_t c0 = 0, c1 = 0;
        for (size_t k = 0; k < kK; ++k) {
            const int32_t a0 = a[k].c[2 * i], a1 = a[k].c[2 * i + 1];
            const int32_t b0 = b[k].c[2 * i], b1 = b[k].c[2 * i + 1];
            // Reducing a1*b1 leaves a factor R^-1, which the R inside kGammasMont cancels. The
            // gamma term then has the same scale as a0*b0 before the final reduction.
            c0 += a0 * b0 + static_cast<int32_t>(montgomery_reduce(a1 * b1)) * kGammasMont[i];
            c1 += a0 * b1 + a1 * b0;
        }
        // |c0|, |c1| < 6 q^2 < 2^15 q, within Montgomery reduction's range.
        r.c[2 * i] = montgomery_reduce(c0);
        r.c[2 * i + 1] = montgomery_reduce(c1);
    }
}

}  // namespace

size_t rej_uniform(int16_t* out, size_t need, const uint8_t* buf, size_t len) {
    size_t ctr = 0;
    // The loop stops when `need` values are written or fewer than three bytes remain; leftover
    // bytes are ignored.
    for (size_t pos = 0; ctr < need && pos + 3 <= len; pos += 3) {
        const uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
        const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
        // The matrix is public: branching on its samples leaks nothing.
        if (d1 < kQ) out[ctr++] = static_cast<int16_t>(d1);
        // The ctr < need check keeps the second value from being written past out when the first
        // value filled the last slot.
        if (d2 < kQ && ctr < need) out[ctr++] = static_cast<int16_t>(d2);
    }
    return ctr;
}

void sample_ntt(Poly& p, const uint8_t* rho, uint8_t j, uint8_t i) {
    keccak::Shake128 xof;
    const uint8_t idx[2] = {j, i};
    // rho (32 bytes) is absorbed before j and i, which gives the rho || j || i input order.
    xof.absorb({rho, 32});
    xof.absorb(idx);
    // Three blocks nearly always suffice; the loop takes one more at a time.
    uint8_t buf[3 * keccak::kShake128Rate];
    xof.squeeze(buf);
    size_t ctr = rej_uniform(p.c.data(), kN, buf, sizeof buf);
    while (ctr < kN) {
        xof.squeeze({buf, keccak::kShake128Rate});
        // Each extra block resumes writing at ctr, so samples already found are kept.
        ctr += rej_uniform(p.c.data() + ctr, kN - ctr, buf, keccak::kShake128Rate);
    }
}

// Four bytes give eight coefficients, each made from four input bits, with a result in [-2, 2].
// For example, bits 1,1,1,0 give x = 2 and y = 1, so the coefficient is 1.
void cbd2(Poly& p, const uint8_t* buf) {
    for (size_t i = 0; i < kN / 8; ++i) {
        uint32_t t;
        std::memcpy(&t, buf + 4 * i, 4);
        // le32 makes bit positions follow byte order on big-endian hosts too.
        t = le32(t);
        // Each 2-bit field of d is the sum of two neighbouring input bits.
        const uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
        for (size_t j = 0; j < 8; ++j) {
            const int16_t x = static_cast<int16_t>((d >> (4 * j)) & 3);
            const int16_t y = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
            p.c[8 * i + j] = static_cast<int16_t>(x - y);
        }
    }
}

namespace {

void gen_matrix_portable(Matrix& a, const uint8_t* rho, bool transposed) {
    for (uint8_t i = 0; i < kK; ++i)
        for (uint8_t j = 0; j < kK; ++j) {
            // The transposed flag only swaps the two indices passed to sample_ntt.
            if (transposed)
                sample_ntt(a[i][j], rho, i, j);
            else
                sample_ntt(a[i][j], rho, j, i);
        }
}

void sample_noise_portable(Poly* const* out, size_t count, const uint8_t* seed, uint8_t first_nonce) {
    uint8_t buf[kNoiseSeedBytes];
    for (size_t i = 0; i < count; ++i) {
        // The nonce wraps mod 256 through the uint8_t cast.
        const uint8_t nonce = static_cast<uint8_t>(first_nonce + i);
        keccak::shake256({std::span<const uint8_t>(seed, 32), std::span<const uint8_t>(&nonce, 1)}, buf);
        cbd2(*out[i], buf);
    }
    // buf held noise bytes derived from the secret seed, so it is cleared before returning.
    wipe(buf, sizeof buf);
}

}  // namespace

const Backend& portable_backend() {
    // The table is built once on first call. The initializer order must match the field order of
    // Backend.
    static const Backend b{"portable",           ntt_portable,          invntt_portable,
                           basemul_acc_portable, gen_matrix_portable,   sample_noise_portable,
                           decode12,             encode12,              compress_u_portable,
                           decompress_u_portable, compress_v_portable,  decompress_v_portable,
                           to_message_portable,  from_message_portable};
    return b;
}

}  // namespace velmora::mlkem768::detail
