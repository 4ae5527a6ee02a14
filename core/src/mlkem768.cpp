// ML-KEM-768 (FIPS 203): K-PKE and the KEM around it. The arithmetic-heavy
// steps come from a Backend (portable or AVX2); everything here is encoding,
// hashing and the constant-time choice of the implicit-rejection key.
#include "mlkem768.hpp"

#include <cstring>

#include "bytes.hpp"
#include "keccak.hpp"
#include "mlkem768_internal.hpp"
#include "mlkem768_tables.hpp"

namespace velmora::mlkem768 {

namespace detail {

namespace {

constexpr size_t kRhoOffset = kPolyVecBytes;             // in ek
constexpr size_t kEkOffset = kPolyVecBytes;              // in dk
constexpr size_t kHashOffset = kEkOffset + kEncapsKeySize;
constexpr size_t kZOffset = kHashOffset + 32;
static_assert(kZOffset + 32 == kDecapsKeySize);
static_assert(kRhoOffset + 32 == kEncapsKeySize);
static_assert(kK * kCompressedUBytes + kCompressedVBytes == kCiphertextSize);

constexpr uint8_t kParamK = 3;  // appended to d in key generation (domain separation by k)

template <class T>
void wipe_obj(T& x) noexcept {
    wipe(&x, sizeof x);
}

// Hides a value from the optimiser so that mask arithmetic stays branch-free.
inline uint32_t value_barrier(uint32_t x) {
    __asm__ volatile("" : "+r"(x));
    return x;
}

void poly_add(Poly& r, const Poly& a) {
    for (size_t i = 0; i < kN; ++i) r.c[i] = static_cast<int16_t>(r.c[i] + a.c[i]);
}

void poly_tomont(Poly& r) {
    for (auto& x : r.c) x = montgomery_reduce(static_cast<int32_t>(x) * kRSquared);
}

// K-PKE.Encrypt(ek, m, r) with ek already decoded into t_hat and rho.
void pke_encrypt(const Backend& b, const PolyVec& t_hat, const uint8_t* rho, const uint8_t* m,
                 const uint8_t* r, uint8_t* ct) {
    Matrix at;  // public: made from rho
    struct Scratch {
        PolyVec y, e1, u;
        Poly e2, v, mu;
    } s;
    b.gen_matrix(at, rho, true);
    Poly* noise[7] = {&s.y[0], &s.y[1], &s.y[2], &s.e1[0], &s.e1[1], &s.e1[2], &s.e2};
    b.sample_noise(noise, 7, r, 0);
    for (auto& p : s.y) b.ntt(p);

    for (size_t i = 0; i < kK; ++i) {
        b.basemul_acc(s.u[i], at[i], s.y);
        b.invntt(s.u[i]);
        poly_add(s.u[i], s.e1[i]);
        b.compress_u(s.u[i], ct + i * kCompressedUBytes);
    }
    b.basemul_acc(s.v, t_hat, s.y);
    b.invntt(s.v);
    b.from_message(m, s.mu);
    poly_add(s.v, s.e2);
    poly_add(s.v, s.mu);
    b.compress_v(s.v, ct + kK * kCompressedUBytes);
    wipe_obj(s);
}

// K-PKE.Decrypt(dk_pke, c).
void pke_decrypt(const Backend& b, const uint8_t* dk_pke, const uint8_t* ct, uint8_t* m) {
    struct Scratch {
        PolyVec s_hat, u;
        Poly v, w;
    } s;
    for (size_t i = 0; i < kK; ++i) {
        b.decompress_u(ct + i * kCompressedUBytes, s.u[i]);
        b.ntt(s.u[i]);
        b.decode12(dk_pke + i * kPolyBytes, s.s_hat[i]);
    }
    b.decompress_v(ct + kK * kCompressedUBytes, s.v);
    b.basemul_acc(s.w, s.s_hat, s.u);
    b.invntt(s.w);
    for (size_t i = 0; i < kN; ++i) s.w.c[i] = static_cast<int16_t>(s.v.c[i] - s.w.c[i]);
    b.to_message(s.w, m);
    wipe_obj(s);
}

// 0xff when the buffers are equal, 0x00 otherwise, in time independent of
// where they differ.
uint8_t equal_mask(const uint8_t* a, const uint8_t* b, size_t n) {
    uint32_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<uint32_t>(a[i] ^ b[i]);
    diff = value_barrier(diff);
    return static_cast<uint8_t>((diff - 1) >> 8);
}

}  // namespace

void keygen_with(const Backend& b, std::span<const uint8_t, kKeygenSeedSize> seed, EncapsKey& ek,
                 DecapsKey& dk) {
    Matrix a;        // public: made from rho
    PolyVec t_hat;   // public: the key
    struct Scratch {
        uint8_t g_in[33];
        std::array<uint8_t, 64> rho_sigma;
        PolyVec s_hat, e_hat;
    } s;
    std::memcpy(s.g_in, seed.data(), 32);
    s.g_in[32] = kParamK;
    s.rho_sigma = keccak::sha3_512(s.g_in);
    const uint8_t* rho = s.rho_sigma.data();
    const uint8_t* sigma = s.rho_sigma.data() + 32;

    b.gen_matrix(a, rho, false);
    Poly* noise[6] = {&s.s_hat[0], &s.s_hat[1], &s.s_hat[2], &s.e_hat[0], &s.e_hat[1], &s.e_hat[2]};
    b.sample_noise(noise, 6, sigma, 0);
    for (size_t i = 0; i < kK; ++i) {
        b.ntt(s.s_hat[i]);
        b.ntt(s.e_hat[i]);
    }
    for (size_t i = 0; i < kK; ++i) {
        b.basemul_acc(t_hat[i], a[i], s.s_hat);
        poly_tomont(t_hat[i]);
        poly_add(t_hat[i], s.e_hat[i]);
        b.encode12(t_hat[i], ek.data() + i * kPolyBytes);
        b.encode12(s.s_hat[i], dk.data() + i * kPolyBytes);
    }
    std::memcpy(ek.data() + kRhoOffset, rho, 32);
    std::memcpy(dk.data() + kEkOffset, ek.data(), kEncapsKeySize);
    const auto h = keccak::sha3_256(ek);
    std::memcpy(dk.data() + kHashOffset, h.data(), h.size());
    std::memcpy(dk.data() + kZOffset, seed.data() + 32, 32);
    wipe_obj(s);
}

void encaps_with(const Backend& b, const EncapsKey& ek, std::span<const uint8_t, kEncapsSeedSize> m,
                 Ciphertext& ct, SharedSecret& ss) {
    PolyVec t_hat;
    EncapsKey canonical_ek;
    // Coefficients of 12 bits that are not below q are reduced; the hash then
    // covers the key as used (its canonical encoding), so an unreduced key
    // behaves exactly like its reduced form. For a valid key both are equal.
    for (size_t i = 0; i < kK; ++i) {
        b.decode12(ek.data() + i * kPolyBytes, t_hat[i]);
        b.encode12(t_hat[i], canonical_ek.data() + i * kPolyBytes);
    }
    std::memcpy(canonical_ek.data() + kRhoOffset, ek.data() + kRhoOffset, 32);
    const auto h = keccak::sha3_256(canonical_ek);
    std::array<uint8_t, 64> k_r = keccak::sha3_512({m, std::span<const uint8_t>(h)});
    pke_encrypt(b, t_hat, ek.data() + kRhoOffset, m.data(), k_r.data() + 32, ct.data());
    std::memcpy(ss.data(), k_r.data(), kSharedSecretSize);
    wipe(k_r);
}

void decaps_with(const Backend& b, const DecapsKey& dk, const Ciphertext& ct, SharedSecret& ss) {
    PolyVec t_hat;  // public: from the encapsulation key inside dk
    struct Scratch {
        uint8_t m[32];
        std::array<uint8_t, 64> k_r;
        SharedSecret k_bar;
        Ciphertext ct2;
    } s;
    const uint8_t* ek = dk.data() + kEkOffset;
    const uint8_t* h = dk.data() + kHashOffset;
    const uint8_t* z = dk.data() + kZOffset;

    pke_decrypt(b, dk.data(), ct.data(), s.m);
    s.k_r = keccak::sha3_512({std::span<const uint8_t>(s.m), std::span<const uint8_t>(h, 32)});
    keccak::shake256({std::span<const uint8_t>(z, 32), std::span<const uint8_t>(ct)}, s.k_bar);
    for (size_t i = 0; i < kK; ++i) b.decode12(ek + i * kPolyBytes, t_hat[i]);
    pke_encrypt(b, t_hat, ek + kRhoOffset, s.m, s.k_r.data() + 32, s.ct2.data());

    // Implicit rejection: a ciphertext that does not re-encrypt yields
    // J(z || c), chosen by mask so that neither branch nor timing tells which.
    const uint8_t keep = equal_mask(ct.data(), s.ct2.data(), kCiphertextSize);
    for (size_t i = 0; i < kSharedSecretSize; ++i)
        ss[i] = static_cast<uint8_t>(s.k_bar[i] ^ (keep & (s.k_r[i] ^ s.k_bar[i])));
    wipe_obj(s);
}

const Backend& active_backend() {
    static const Backend& chosen = avx2_backend() != nullptr ? *avx2_backend() : portable_backend();
    return chosen;
}

}  // namespace detail

void keygen(std::span<const uint8_t, kKeygenSeedSize> seed, EncapsKey& ek, DecapsKey& dk) {
    detail::keygen_with(detail::active_backend(), seed, ek, dk);
}

void encaps(const EncapsKey& ek, std::span<const uint8_t, kEncapsSeedSize> m, Ciphertext& ct, SharedSecret& ss) {
    detail::encaps_with(detail::active_backend(), ek, m, ct, ss);
}

void decaps(const DecapsKey& dk, const Ciphertext& ct, SharedSecret& ss) {
    detail::decaps_with(detail::active_backend(), dk, ct, ss);
}

}  // namespace velmora::mlkem768
