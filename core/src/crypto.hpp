// The primitive layer: thin wrappers over OpenSSL 3.0 libcrypto for every
// primitive the protocol uses, plus the operating system's random source.
// It is the only place that includes OpenSSL (the byte helpers `wipe` and
// `ct_equal` of bytes.hpp are defined here too). Nothing here keeps state
// between calls except cached algorithm handles and per-thread contexts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "bytes.hpp"

struct evp_pkey_st;      // OpenSSL's EVP_PKEY
struct evp_pkey_ctx_st;  // OpenSSL's EVP_PKEY_CTX
struct evp_md_ctx_st;    // OpenSSL's EVP_MD_CTX

namespace velmora {

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;
// ChaCha20-Poly1305 (RFC 8439) limit on one message: 2^38 - 64 bytes.
inline constexpr uint64_t kAeadMaxPlaintext = (uint64_t{1} << 38) - 64;

using Key32 = std::span<const uint8_t, 32>;
using Hash32 = std::array<uint8_t, 32>;

// Ends the process with a fixed message on standard error. Used only for
// conditions that valid input cannot cause (a failing random source, a failing
// signature or encryption primitive).
[[noreturn]] void fatal(const char* message);

// Fills `out` from the kernel's random source. Ends the process with
// "OS CSPRNG: ..." when the source fails.
void random_bytes(std::span<uint8_t> out);

// Test seam: while an instance lives, random_bytes on this thread draws from
// `source` instead of the kernel. Lets tests reproduce known answers.
class ScopedRandomOverride {
public:
    using Source = std::function<void(std::span<uint8_t>)>;
    explicit ScopedRandomOverride(Source source);
    ~ScopedRandomOverride();
    ScopedRandomOverride(const ScopedRandomOverride&) = delete;
    ScopedRandomOverride& operator=(const ScopedRandomOverride&) = delete;

private:
    Source previous_;
};

// Test seam: while an instance lives, every ChaCha20-Poly1305 encryption in
// the process, on any thread, first shows its key, nonce and associated data
// to `observer` (which must be safe to call from several threads). Lets tests
// prove that no key and nonce pair is ever used twice. Instances must not
// overlap.
class ScopedAeadSealObserver {
public:
    using Observer = std::function<void(Key32 key, std::span<const uint8_t, 12> nonce, ByteView ad)>;
    explicit ScopedAeadSealObserver(Observer observer);
    ~ScopedAeadSealObserver();
    ScopedAeadSealObserver(const ScopedAeadSealObserver&) = delete;
    ScopedAeadSealObserver& operator=(const ScopedAeadSealObserver&) = delete;

private:
    Observer observer_;
};

// ChaCha20-Poly1305 with the 16-byte tag appended to the ciphertext.
Bytes aead_encrypt(Key32 key, std::span<const uint8_t, 12> nonce, ByteView ad, ByteView plaintext);
// The same into `out`, which must be exactly plaintext.size() + 16 bytes:
// bulk encryption writes straight into its destination.
void aead_encrypt_into(Key32 key, std::span<const uint8_t, 12> nonce, ByteView ad, ByteView plaintext,
                       std::span<uint8_t> out);
// Absent when the input is shorter than the tag or the tag does not verify;
// unverified plaintext never leaves this function.
[[nodiscard]] std::optional<Bytes> aead_decrypt(Key32 key, std::span<const uint8_t, 12> nonce, ByteView ad,
                                  ByteView ciphertext);
// The same into `out`, which must be exactly ciphertext.size() - 16 bytes.
// False when the tag does not verify (or the sizes do not fit); `out` is
// then all zeros.
[[nodiscard]] bool aead_decrypt_into(Key32 key, std::span<const uint8_t, 12> nonce, ByteView ad,
                                     ByteView ciphertext, std::span<uint8_t> out);

Hash32 sha256(ByteView data);
// SHA-256 fed piece by piece, for data produced in pieces.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(ByteView data);
    // Call once; the stream is spent afterwards.
    Hash32 finish();

private:
    ::evp_md_ctx_st* ctx_;
};
// SHA-256 over the concatenation of several pieces.
Hash32 sha256(std::initializer_list<ByteView> parts);

// SHA-256 over a constant prefix followed by a counter (u64 big-endian), for
// counter searches such as a proof of work: the prefix's whole blocks are
// compressed once into a midstate, so a try costs only the compression of
// the last block (two when the rest of the prefix, the counter and the
// padding do not fit in one).
class Sha256CounterHash {
public:
    // How tries are compressed: OpenSSL's one-block transform, or four
    // counters side by side with the x86 SHA extensions.
    enum class Engine : uint8_t { Transform, ShaExtensionsX4 };
    static bool supported(Engine engine) noexcept;
    // The fastest engine this processor runs.
    static Engine fastest() noexcept;

    // Ends the process when `engine` is not supported here.
    explicit Sha256CounterHash(std::initializer_list<ByteView> prefix, Engine engine = fastest());

    // SHA-256(prefix || counter).
    Hash32 digest(uint64_t counter) const;
    // The first counter in [first, last] whose digest starts with at least
    // `bits` zero bits (most significant bit of the first byte first);
    // absent when there is none. Every counter qualifies for 0 bits. Callers
    // that share a search among threads give each a range of its own.
    [[nodiscard]] std::optional<uint64_t> first_with_leading_zeros(unsigned bits, uint64_t first = 0,
                                                                   uint64_t last = ~uint64_t{0}) const;

private:
    std::array<uint32_t, 8> midstate_{};
    // The rest of the prefix, room for the counter, then SHA-256's padding.
    std::array<uint8_t, 128> tail_{};
    size_t tail_blocks_ = 1;
    size_t counter_offset_ = 0;
    Engine engine_;
};

std::array<uint8_t, 64> sha512(ByteView data);

// HMAC-SHA256 over the concatenation of `parts`.
Hash32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// HKDF-SHA256 (RFC 5869). An empty salt is the RFC's all-zero salt. The
// expand steps return false (writing nothing) for more than 255 * 32 bytes.
inline constexpr size_t kHkdfMaxOutput = 255 * 32;
Secret<32> hkdf_extract(ByteView salt, ByteView ikm);
[[nodiscard]] bool hkdf_expand(ByteView prk, ByteView info, std::span<uint8_t> out);
[[nodiscard]] bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<uint8_t> out);
// Keys of a size fixed at compile time: the size is checked here, so these
// cannot fail and return the key itself.
template <size_t N>
Secret<N> hkdf_expand_key(ByteView prk, ByteView info) {
    static_assert(N <= kHkdfMaxOutput, "HKDF-SHA256 yields at most 255 * 32 bytes");
    Secret<N> out;
    if (!hkdf_expand(prk, info, out.span())) fatal("HKDF-SHA256 failed");
    return out;
}
template <size_t N>
Secret<N> hkdf_sha256_key(ByteView salt, ByteView ikm, ByteView info) {
    static_assert(N <= kHkdfMaxOutput, "HKDF-SHA256 yields at most 255 * 32 bytes");
    Secret<N> out;
    if (!hkdf_sha256(salt, ikm, info, out.span())) fatal("HKDF-SHA256 failed");
    return out;
}

// X25519 (RFC 7748). The scalar is clamped on a copy; bit 255 of u is ignored.
// Never fails: a low-order peer key gives the 32 zero bytes the RFC computes.
Secret<32> x25519(Key32 secret, Key32 peer_public);
std::array<uint8_t, 32> x25519_public(Key32 secret);

// An X25519 secret prepared once for its public key and its agreements: the
// key object and its derivation context are built on creation, the public
// key is computed then, and every agreement reuses both. Same results as the
// two functions above. OpenSSL wipes its copy of the secret when the pair
// dies.
class X25519KeyPair {
public:
    explicit X25519KeyPair(Key32 secret);
    const std::array<uint8_t, 32>& public_key() const noexcept { return public_; }
    Secret<32> agree(Key32 peer_public);

private:
    struct Free {
        void operator()(::evp_pkey_ctx_st* ctx) const noexcept;
    };
    std::unique_ptr<::evp_pkey_ctx_st, Free> derive_;
    std::array<uint8_t, 32> public_{};
};

// Ed25519 (RFC 8032) from a 32-byte seed.
std::array<uint8_t, 32> ed25519_public_from_seed(Key32 seed);
std::array<uint8_t, 64> ed25519_sign(Key32 seed, ByteView message);

// A signing key prepared once: building the key from its seed costs as much
// as a signature, so long-lived identities keep one. Copies share the key.
class Ed25519SigningKey {
public:
    explicit Ed25519SigningKey(Key32 seed);
    std::array<uint8_t, 32> public_key() const;
    std::array<uint8_t, 64> sign(ByteView message) const;

private:
    std::shared_ptr<::evp_pkey_st> key_;
};
// Cofactorless RFC 8032 verification: false for a key that is not a curve
// point, a non-canonical S or any other mismatch; never an error.
[[nodiscard]] bool verify_signature(Key32 public_key, ByteView message, ByteView signature);

// The salted at-rest seal of every profile store: 16-byte salt, then the
// ChaCha20-Poly1305 ciphertext under HKDF(salt, device key,
// "velmora/v1/at-rest/" || label) with a zero nonce and the label as
// associated data.
inline constexpr size_t kSealSaltSize = 16;
inline constexpr size_t kSealOverhead = kSealSaltSize + kAeadTagSize;
Bytes seal_at_rest(Key32 device_key, ByteView label, ByteView plaintext);
[[nodiscard]] std::optional<Bytes> open_at_rest(Key32 device_key, ByteView label, ByteView blob);

}  // namespace velmora
