// Keccak-f[1600] and the FIPS 202 functions ML-KEM needs: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256, with incremental absorbing and repeated squeezing
// (OpenSSL 3.0 cannot squeeze one SHAKE context twice). Sponge states are
// wiped when they die because they often hold secret seeds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace velmora::keccak {

inline constexpr size_t kLanes = 25;
inline constexpr size_t kShake128Rate = 168;
inline constexpr size_t kShake256Rate = 136;
inline constexpr size_t kSha3_256Rate = 136;
inline constexpr size_t kSha3_512Rate = 72;

using State = std::array<uint64_t, kLanes>;

// The 24-round permutation (with BMI1 and-not when the processor has it).
void permute(State& state) noexcept;

// Four independent states permuted together (lane i of state j at [i][j]), so
// that a vector unit can run them side by side. Same result as four calls of
// permute(); uses AVX2 when the processor has it.
struct alignas(32) State4 {
    std::array<std::array<uint64_t, 4>, kLanes> lanes;
    std::array<uint64_t, 4>& operator[](size_t i) noexcept { return lanes[i]; }
    const std::array<uint64_t, 4>& operator[](size_t i) const noexcept { return lanes[i]; }
};
void permute_x4(State4& states) noexcept;
// The portable form of permute_x4 (plain scalar code), kept callable so
// tests can compare every compiled form.
void permute_x4_portable(State4& states) noexcept;

// A sponge with a byte-granular absorb and squeeze. Absorb everything first,
// then squeeze as often as wanted: each squeeze continues where the last
// stopped.
class Sponge {
public:
    Sponge(size_t rate, uint8_t domain) noexcept : rate_(rate), domain_(domain) { state_.fill(0); }
    Sponge(const Sponge&) = default;
    Sponge& operator=(const Sponge&) = default;
    ~Sponge();

    void absorb(std::span<const uint8_t> data) noexcept;
    void squeeze(std::span<uint8_t> out) noexcept;
    // Back to the empty state, ready for new input.
    void reset() noexcept;

private:
    void finish_absorbing() noexcept;

    State state_;
    size_t rate_;
    size_t pos_ = 0;  // byte offset into the current block
    uint8_t domain_;
    bool squeezing_ = false;
};

class Shake128 : public Sponge {
public:
    Shake128() noexcept : Sponge(kShake128Rate, 0x1f) {}
};

class Shake256 : public Sponge {
public:
    Shake256() noexcept : Sponge(kShake256Rate, 0x1f) {}
};

class Sha3_256 : public Sponge {
public:
    Sha3_256() noexcept : Sponge(kSha3_256Rate, 0x06) {}
    std::array<uint8_t, 32> finish() noexcept;
};

class Sha3_512 : public Sponge {
public:
    Sha3_512() noexcept : Sponge(kSha3_512Rate, 0x06) {}
    std::array<uint8_t, 64> finish() noexcept;
};

// Four SHAKE instances side by side (the four-way permutation), for inputs
// of equal length shorter than one block, squeezed a whole block at a time.
class ShakeX4 {
public:
    explicit ShakeX4(size_t rate) noexcept;  // kShake128Rate or kShake256Rate
    ShakeX4(const ShakeX4&) = delete;
    ShakeX4& operator=(const ShakeX4&) = delete;
    ~ShakeX4();

    // Starts over with the four inputs; len < rate.
    void absorb_once(const std::array<const uint8_t*, 4>& in, size_t len) noexcept;
    // Writes the next `blocks` blocks (rate bytes each) of every output.
    void squeeze_blocks(const std::array<uint8_t*, 4>& out, size_t blocks) noexcept;

private:
    State4 state_;
    size_t rate_;
};

// One-shot forms; the list forms hash the concatenation of the pieces.
std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data) noexcept;
std::array<uint8_t, 32> sha3_256(std::initializer_list<std::span<const uint8_t>> parts) noexcept;
std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data) noexcept;
std::array<uint8_t, 64> sha3_512(std::initializer_list<std::span<const uint8_t>> parts) noexcept;
void shake128(std::span<const uint8_t> data, std::span<uint8_t> out) noexcept;
void shake256(std::span<const uint8_t> data, std::span<uint8_t> out) noexcept;
void shake256(std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out) noexcept;

}  // namespace velmora::keccak
