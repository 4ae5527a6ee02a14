/*
 * Implements the Keccak-f[1600] permutation and a byte-granular sponge on which the SHA3 and SHAKE
 * classes sit. absorb XORs input into the state as little-endian lanes and permutes each time pos_
 * reaches the rate. The first squeeze pads with the domain byte and a closing 0x80 bit, then reads
 * output from the same lanes, permuting whenever a block is used up. The one-shot functions build
 * a sponge, absorb every piece in order and squeeze once.
 */
#include "keccak.hpp"

#include <bit>
#include <cstring>

#include "bytes.hpp"

namespace velmora::keccak {

namespace {

// One constant per round, XORed into lane 0 as the last step of that round.
constexpr std::array<uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offset of lane x + 5y (rho step).
constexpr std::array<int, 25> kRho = {
    0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14,
};

// Lanes are little-endian, so byte i of a block lands in bits 8*(i%8) of lane i/8 on any host, the
// same mapping state_byte and xor_byte use.
inline uint64_t load_le64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void store_le64(uint8_t* p, uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Byte i is taken from lane i/8; for example, i = 10 reads bits 16 to 23 of lane 1.
inline uint8_t state_byte(const State& s, size_t i) noexcept {
    return static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8)));
}

inline void xor_byte(State& s, size_t i, uint8_t b) noexcept {
    s[i / 8] ^= static_cast<uint64_t>(b) << (8 * (i % 8));
}

}  // namespace

void permute(State& a) noexcept {
    for (int round = 0; round < 24; ++round) {
        uint64_t c[5], d[5], b[25];
        // c[x] is the parity of column x across all five rows.
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        // (x + 4) % 5 is x - 1 modulo 5, written so that it never goes negative.
        for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
        // theta, then rho and pi: lane (x, y) moves to (y, 2x + 3y).
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(a[x + 5 * y] ^ d[x], kRho[x + 5 * y]);
        // chi reads only from b, so lanes already updated in this row never feed into their
        // neighbours.
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
        a[0] ^= kRoundConstants[round];
    }
}

// Gathers state j lane by lane into a scalar State, permutes it and writes it back; the temporary
// is wiped because the states may hold secret seeds.
void permute_x4_portable(State4& states) noexcept {
    for (size_t j = 0; j < 4; ++j) {
        State s;
        for (size_t i = 0; i < kLanes; ++i) s[i] = states[i][j];
        permute(s);
        for (size_t i = 0; i < kLanes; ++i) states[i][j] = s[i];
        wipe(s.data(), sizeof s);
    }
}

// have_avx2 reports false, and permute_x4 forwards to the portable form.
bool have_avx2() noexcept { return false; }

void permute_x4(State4& states) noexcept { permute_x4_portable(states); }

Sponge::~Sponge() { wipe(state_.data(), sizeof state_); }

// Rate and domain are kept; only the absorbed data and the squeeze position are cleared.
void Sponge::reset() noexcept {
    state_.fill(0);
    pos_ = 0;
    squeezing_ = false;
}

// Because pos_ carries across calls, absorbing in several calls gives the same state as one call
// over the concatenation.
void Sponge::absorb(std::span<const uint8_t> data) noexcept {
    const uint8_t* p = data.data();
    size_t n = data.size();
    // Finish a partly filled block byte by byte, then take whole lanes.
    while (n > 0 && pos_ % 8 != 0) {
        xor_byte(state_, pos_++, *p++);
        --n;
        if (pos_ == rate_) {
            permute(state_);
            pos_ = 0;
        }
    }
    while (n >= 8) {
        state_[pos_ / 8] ^= load_le64(p);
        pos_ += 8;
        p += 8;
        n -= 8;
        if (pos_ == rate_) {
            permute(state_);
            pos_ = 0;
        }
    }
    // No permute is needed here: fewer than 8 bytes remain after an aligned pos_, and each rate is
    // a multiple of 8.
    while (n > 0) {
        xor_byte(state_, pos_++, *p++);
        --n;
    }
}

void Sponge::finish_absorbing() noexcept {
    // pos_ < rate_ always holds here: a full block is permuted as soon as it fills.
    xor_byte(state_, pos_, domain_);
    xor_byte(state_, rate_ - 1, 0x80);
    permute(state_);
    pos_ = 0;
    squeezing_ = true;
}

// The first call pads. A block is permuted only when more output is needed, so a later squeeze
// continues exactly where this one stopped.
void Sponge::squeeze(std::span<uint8_t> out) noexcept {
    if (!squeezing_) finish_absorbing();
    uint8_t* p = out.data();
    size_t n = out.size();
    while (n > 0) {
        if (pos_ == rate_) {
            permute(state_);
            pos_ = 0;
        }
        // Whole lanes are copied only at a lane boundary with at least 8 bytes left; otherwise
        // output goes byte by byte.
        if (pos_ % 8 == 0 && n >= 8) {
            store_le64(p, state_[pos_ / 8]);
            pos_ += 8;
            p += 8;
            n -= 8;
        } else {
            *p++ = state_byte(state_, pos_++);
            --n;
        }
    }
}

// Squeezes the next 32 bytes, so a second finish gives further output, not the same digest.
std::array<uint8_t, 32> Sha3_256::finish() noexcept {
    std::array<uint8_t, 32> out;
    squeeze(out);
    return out;
}

std::array<uint8_t, 64> Sha3_512::finish() noexcept {
    std::array<uint8_t, 64> out;
    squeeze(out);
    return out;
}

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data) noexcept {
    Sha3_256 h;
    h.absorb(data);
    return h.finish();
}

// Each piece is absorbed in turn, which hashes the concatenation.
std::array<uint8_t, 32> sha3_256(std::initializer_list<std::span<const uint8_t>> parts) noexcept {
    Sha3_256 h;
    for (auto part : parts) h.absorb(part);
    return h.finish();
}

std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data) noexcept {
    Sha3_512 h;
    h.absorb(data);
    return h.finish();
}

std::array<uint8_t, 64> sha3_512(std::initializer_list<std::span<const uint8_t>> parts) noexcept {
    Sha3_512 h;
    for (auto part : parts) h.absorb(part);
    return h.finish();
}

void shake128(std::span<const uint8_t> data, std::span<uint8_t> out) noexcept {
    Shake128 x;
    x.absorb(data);
    x.squeeze(out);
}

void shake256(std::span<const uint8_t> data, std::span<uint8_t> out) noexcept {
    Shake256 x;
    x.absorb(data);
    x.squeeze(out);
}

// Pieces are absorbed in order, then out is filled in one squeeze.
void shake256(std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out) noexcept {
    Shake256 x;
    for (auto part : parts) x.absorb(part);
    x.squeeze(out);
}

}  // namespace velmora::keccak
