#include "crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <atomic>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define VELMORA_SHA_EXTENSIONS 1
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace velmora {
namespace {

// EVP lengths are `int`: longer inputs are fed in pieces of this size.
constexpr size_t kEvpChunk = size_t{1} << 30;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

#if defined(__x86_64__)
// Whether the processor and the system give the 256-bit vector registers.
bool cpu_has_avx() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    if ((c & bit_AVX) == 0 || (c & bit_OSXSAVE) == 0) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6) == 0x6;  // the system saves the XMM and YMM state
}

__attribute__((target("avx"))) void zero_upper_halves() noexcept { _mm256_zeroupper(); }
#endif

// Marks the upper halves of the vector registers clean. Code of the older
// (128-bit) encoding that runs while they are dirty merges into the whole
// registers at every instruction: measured here, the proof-of-work search
// ran at 40% of its speed so. OpenSSL's ChaCha20-Poly1305 returns with them
// dirty on some processors, and a thread made by a dirty thread starts dirty.
void clean_upper_vector_state() noexcept {
#if defined(__x86_64__)
    static const bool avx = cpu_has_avx();
    if (avx) zero_upper_halves();
#endif
}

// Cleans the upper halves when a call into OpenSSL's AEAD ends, however it ends.
struct AfterWideVectorCode {
    AfterWideVectorCode() = default;
    AfterWideVectorCode(const AfterWideVectorCode&) = delete;
    AfterWideVectorCode& operator=(const AfterWideVectorCode&) = delete;
    ~AfterWideVectorCode() { clean_upper_vector_state(); }
};

// Algorithm handles are fetched once; an implicit fetch per call costs twice as much.
const EVP_CIPHER* chacha_cipher() {
    static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) fatal("ChaCha20-Poly1305 unavailable");
    return c;
}
const EVP_MD* sha256_md() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) fatal("SHA-256 unavailable");
    return md;
}
const EVP_MD* sha512_md() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    if (md == nullptr) fatal("SHA-512 unavailable");
    return md;
}

// Key objects are imported through one context per thread and algorithm:
// creating a key by algorithm name looks the algorithm up on every call.
Owned<EVP_PKEY_CTX> new_import_ctx(const char* algorithm) {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) fatal("key import unavailable");
    return ctx;
}
EVP_PKEY_CTX* x25519_import_ctx() {
    thread_local const Owned<EVP_PKEY_CTX> ctx = new_import_ctx("X25519");
    return ctx.get();
}
EVP_PKEY_CTX* ed25519_import_ctx() {
    thread_local const Owned<EVP_PKEY_CTX> ctx = new_import_ctx("ED25519");
    return ctx.get();
}

// A 32-byte public key, or a key pair when `private_key` is given; null when
// OpenSSL refuses the bytes.
Owned<EVP_PKEY> import_key(EVP_PKEY_CTX* import, const uint8_t* public_key, const uint8_t* private_key = nullptr) {
    OSSL_PARAM params[3];
    size_t n = 0;
    if (private_key != nullptr)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(private_key), 32);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(public_key), 32);
    params[n] = OSSL_PARAM_construct_end();
    EVP_PKEY* key = nullptr;
    const int selection = private_key != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(import, &key, selection, params) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return Owned<EVP_PKEY>(key);
}

thread_local ScopedRandomOverride::Source* g_random_override = nullptr;
thread_local ScopedRandomOverride::Source g_random_override_storage;
std::atomic<const ScopedAeadSealObserver::Observer*> g_seal_observer{nullptr};

}  // namespace

void wipe(void* data, size_t len) noexcept {
    if (data != nullptr && len != 0) OPENSSL_cleanse(data, len);
}

bool ct_equal(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void fatal(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

void random_bytes(std::span<uint8_t> out) {
    if (g_random_override != nullptr) {
        (*g_random_override)(out);
        return;
    }
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string msg = "OS CSPRNG: ";
            msg += std::strerror(errno);
            fatal(msg.c_str());
        }
        done += static_cast<size_t>(n);
    }
}

ScopedRandomOverride::ScopedRandomOverride(Source source) {
    previous_ = g_random_override ? std::move(g_random_override_storage) : Source{};
    g_random_override_storage = std::move(source);
    g_random_override = &g_random_override_storage;
}

ScopedRandomOverride::~ScopedRandomOverride() {
    if (previous_) {
        g_random_override_storage = std::move(previous_);
        g_random_override = &g_random_override_storage;
    } else {
        g_random_override_storage = nullptr;
        g_random_override = nullptr;
    }
}

ScopedAeadSealObserver::ScopedAeadSealObserver(Observer observer) : observer_(std::move(observer)) {
    if (g_seal_observer.exchange(&observer_) != nullptr) fatal("ScopedAeadSealObserver instances overlap");
}

ScopedAeadSealObserver::~ScopedAeadSealObserver() { g_seal_observer.store(nullptr); }

void aead_encrypt_into(Key32 key, std::span<const uint8_t, 12> nonce, ByteView ad, ByteView plaintext,
                       std::span<uint8_t> out) {
    if (const auto* observer = g_seal_observer.load(std::memory_order_acquire)) (*observer)(key, nonce, ad);
    static const char* kFail = "ChaCha20-Poly1305 encryption does not fail for valid inputs";
    if (static_cast<uint64_t>(plaintext.size()) > kAeadMaxPlaintext) fatal(kFail);
    if (out.size() != plaintext.size() + kAeadTagSize) fatal(kFail);
    const AfterWideVectorCode clean;
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), chacha_cipher(), key.data(), nonce.data(), nullptr) != 1)
        fatal(kFail);
    int len = 0;
    for (size_t off = 0; off < ad.size(); off += kEvpChunk) {
        size_t n = std::min(kEvpChunk, ad.size() - off);
        if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data() + off, static_cast<int>(n)) != 1) fatal(kFail);
    }
    size_t written = 0;
    for (size_t off = 0; off < plaintext.size(); off += kEvpChunk) {
        size_t n = std::min(kEvpChunk, plaintext.size() - off);
        if (EVP_EncryptUpdate(ctx.get(), out.data() + written, &len, plaintext.data() + off,
                              static_cast<int>(n)) != 1)
            fatal(kFail);
        written += static_cast<size_t>(len);
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) fatal(kFail);
    written += static_cast<size_t>(len);
    if (written != plaintext.size()) fatal(kFail);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + written) != 1)
        fatal(kFail);
}

Bytes aead_encrypt(Key32 key, std::span<const uint8_t, 12> nonce, ByteView ad, ByteView plaintext) {
    if (static_cast<uint64_t>(plaintext.size()) > kAeadMaxPlaintext)
        fatal("ChaCha20-Poly1305 encryption does not fail for valid inputs");
    Bytes out(plaintext.size() + kAeadTagSize);
    aead_encrypt_into(key, nonce, ad, plaintext, out);
    return out;
}

bool aead_decrypt_into(Key32 key, std::span<const uint8_t, 12> nonce, ByteView ad, ByteView ciphertext,
                       std::span<uint8_t> out) {
    if (ciphertext.size() < kAeadTagSize || out.size() != ciphertext.size() - kAeadTagSize) {
        wipe(out);
        return false;
    }
    const size_t body = out.size();
    const AfterWideVectorCode clean;
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), chacha_cipher(), key.data(), nonce.data(), nullptr) == 1;
    int len = 0;
    for (size_t off = 0; ok && off < ad.size(); off += kEvpChunk) {
        size_t n = std::min(kEvpChunk, ad.size() - off);
        ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data() + off, static_cast<int>(n)) == 1;
    }
    size_t written = 0;
    for (size_t off = 0; ok && off < body; off += kEvpChunk) {
        size_t n = std::min(kEvpChunk, body - off);
        ok = EVP_DecryptUpdate(ctx.get(), out.data() + written, &len, ciphertext.data() + off,
                               static_cast<int>(n)) == 1;
        written += static_cast<size_t>(len);
    }
    uint8_t tag[kAeadTagSize];
    std::memcpy(tag, ciphertext.data() + body, kAeadTagSize);
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) == 1;
    if (!ok) {
        // The unverified plaintext is already in `out`: it must not stay there.
        ERR_clear_error();
        wipe(out);
    }
    return ok;
}

std::optional<Bytes> aead_decrypt(Key32 key, std::span<const uint8_t, 12> nonce, ByteView ad,
                                  ByteView ciphertext) {
    if (ciphertext.size() < kAeadTagSize) return std::nullopt;
    // Decrypt into scratch: the plaintext is unverified until the tag checks.
    SecretBytes scratch{Bytes(ciphertext.size() - kAeadTagSize)};
    if (!aead_decrypt_into(key, nonce, ad, ciphertext, scratch.get())) return std::nullopt;
    return scratch.release();
}

Hash32 sha256(ByteView data) { return sha256({data}); }

Hash32 sha256(std::initializer_list<ByteView> parts) {
    Hash32 out{};
    thread_local Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) != 1) fatal("SHA-256 failed");
    for (ByteView p : parts)
        if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) fatal("SHA-256 failed");
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) fatal("SHA-256 failed");
    return out;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) fatal("SHA-256 failed");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(ByteView data) {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) fatal("SHA-256 failed");
}

Hash32 Sha256Stream::finish() {
    Hash32 out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) fatal("SHA-256 failed");
    return out;
}

// ---- SHA-256 over a prefix and a counter ----
//
// A try puts the counter into a copy of the prepared last block(s) and
// compresses them from the midstate. OpenSSL's one-block transform (the
// low-level SHA-256 API, deprecated in 3.0 but the only public way to run
// one compression) serves every processor; with the x86 SHA extensions four
// tries run side by side: the rounds of one block wait on each other, while
// four independent blocks keep the unit busy, which beats OpenSSL's own
// bulk rate.

namespace {

// At least `bits` (1..256) leading zero bits in the digest of state h.
inline bool leading_zeros_at_least(const uint32_t* h, unsigned bits) noexcept {
    size_t i = 0;
    for (; bits >= 32; bits -= 32, ++i)
        if (h[i] != 0) return false;
    return bits == 0 || (h[i] >> (32 - bits)) == 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void compress_transform(uint32_t* state, const uint8_t* blocks, size_t count) noexcept {
    SHA256_CTX ctx;  // the transform reads and writes only h
    static_assert(sizeof ctx.h == 8 * sizeof(uint32_t));
    std::memcpy(ctx.h, state, sizeof ctx.h);
    for (size_t i = 0; i < count; ++i) SHA256_Transform(&ctx, blocks + 64 * i);
    std::memcpy(state, ctx.h, sizeof ctx.h);
}

std::array<uint32_t, 8> sha256_initial_state() {
    SHA256_CTX ctx;
    if (SHA256_Init(&ctx) != 1) fatal("SHA-256 failed");
    std::array<uint32_t, 8> h;
    std::memcpy(h.data(), ctx.h, sizeof ctx.h);
    return h;
}
#pragma GCC diagnostic pop

std::optional<uint64_t> search_transform(const std::array<uint32_t, 8>& midstate,
                                         const std::array<uint8_t, 128>& tail, size_t blocks, size_t counter_at,
                                         unsigned bits, uint64_t first, uint64_t last) {
    std::array<uint8_t, 128> block = tail;
    for (uint64_t c = first;; ++c) {
        uint32_t h[8];
        std::memcpy(h, midstate.data(), sizeof h);
        store_be64(block.data() + counter_at, c);
        compress_transform(h, block.data(), blocks);
        if (leading_zeros_at_least(h, bits)) return c;
        if (c == last) return std::nullopt;
    }
}

#if VELMORA_SHA_EXTENSIONS

// SHA-256's round constants: the first 32 bits of the fractional parts of
// the cube roots of the first 64 primes.
constexpr std::array<uint32_t, 64> sha256_round_constants() {
    std::array<uint32_t, 64> k{};
    size_t found = 0;
    for (uint64_t n = 2; found < k.size(); ++n) {
        bool prime = true;
        for (uint64_t d = 2; d * d <= n; ++d) prime = prime && n % d != 0;
        if (!prime) continue;
        // floor(cbrt(n) * 2^32) = floor(cbrt(n * 2^96)), by bisection.
        const unsigned __int128 target = static_cast<unsigned __int128>(n) << 96;
        uint64_t lo = 0, hi = uint64_t{1} << 36;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo + 1) / 2;
            if (static_cast<unsigned __int128>(mid) * mid * mid <= target)
                lo = mid;
            else
                hi = mid - 1;
        }
        k[found++] = static_cast<uint32_t>(lo);
    }
    return k;
}
alignas(16) constexpr std::array<uint32_t, 64> kRoundConstants = sha256_round_constants();
static_assert(kRoundConstants[0] == 0x428a2f98 && kRoundConstants[62] == 0xbef9a3f7 &&
              kRoundConstants[63] == 0xc67178f2);

bool cpu_has_sha_extensions() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool ssse3_sse41 = (c & bit_SSSE3) != 0 && (c & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return ssse3_sse41 && (b & bit_SHA) != 0;
}

#define VELMORA_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Compresses block[l] into state[l] for every lane l, the lanes' rounds
// interleaved. The state words are kept as the instructions want them
// (ABEF and CDGH) only inside.
template <size_t Lanes>
VELMORA_SHA_TARGET inline void compress_lanes(uint32_t (&state)[Lanes][8], const uint8_t* const (&block)[Lanes]) {
    const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i abef[Lanes], cdgh[Lanes], abef0[Lanes], cdgh0[Lanes], w[Lanes][4];
    for (size_t l = 0; l < Lanes; ++l) {
        const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state[l])), 0xB1);
        const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state[l] + 4)), 0x1B);
        abef0[l] = abef[l] = _mm_alignr_epi8(dcba, efgh, 8);
        cdgh0[l] = cdgh[l] = _mm_blend_epi16(efgh, dcba, 0xF0);
        for (size_t i = 0; i < 4; ++i)
            w[l][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block[l] + 16 * i)), byteswap);
    }
#pragma GCC unroll 16
    for (size_t g = 0; g < 16; ++g) {
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants.data() + 4 * g));
        for (size_t l = 0; l < Lanes; ++l) {
            // Words 4g..4g+3 of the message schedule.
            __m128i x = w[l][g & 3];
            if (g >= 4) {
                x = _mm_sha256msg1_epu32(w[l][g & 3], w[l][(g + 1) & 3]);
                x = _mm_add_epi32(x, _mm_alignr_epi8(w[l][(g + 3) & 3], w[l][(g + 2) & 3], 4));
                x = _mm_sha256msg2_epu32(x, w[l][(g + 3) & 3]);
                w[l][g & 3] = x;
            }
            const __m128i m = _mm_add_epi32(x, k);
            cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], m);
            abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(m, 0x0E));
        }
    }
    for (size_t l = 0; l < Lanes; ++l) {
        const __m128i feba = _mm_shuffle_epi32(_mm_add_epi32(abef[l], abef0[l]), 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(_mm_add_epi32(cdgh[l], cdgh0[l]), 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(state[l]), _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(state[l] + 4), _mm_alignr_epi8(dchg, feba, 8));
    }
}

VELMORA_SHA_TARGET void compress_sha_extensions(uint32_t* state, const uint8_t* blocks, size_t count) noexcept {
    uint32_t lane[1][8];
    std::memcpy(lane[0], state, sizeof lane[0]);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* const block[1] = {blocks + 64 * i};
        compress_lanes<1>(lane, block);
    }
    std::memcpy(state, lane[0], sizeof lane[0]);
}

VELMORA_SHA_TARGET std::optional<uint64_t> search_sha_extensions(const std::array<uint32_t, 8>& midstate,
                                                                 const std::array<uint8_t, 128>& tail, size_t blocks,
                                                                 size_t counter_at, unsigned bits, uint64_t first,
                                                                 uint64_t last) {
    clean_upper_vector_state();
    constexpr size_t kLanes = 4;
    alignas(16) uint8_t block[kLanes][128];
    for (auto& b : block) std::memcpy(b, tail.data(), sizeof b);
    for (uint64_t c = first;; c += kLanes) {
        uint32_t h[kLanes][8];
        for (size_t l = 0; l < kLanes; ++l) {
            std::memcpy(h[l], midstate.data(), sizeof h[l]);
            // Big-endian by a byte swap, inline (x86 is little-endian). Lanes
            // past `last` (wrapping past 2^64 - 1, maybe) are not read.
            const uint64_t be = __builtin_bswap64(c + l);
            std::memcpy(block[l] + counter_at, &be, sizeof be);
        }
        for (size_t i = 0; i < blocks; ++i) {
            const uint8_t* const part[kLanes] = {block[0] + 64 * i, block[1] + 64 * i, block[2] + 64 * i,
                                                 block[3] + 64 * i};
            compress_lanes<kLanes>(h, part);
        }
        const uint64_t left = last - c;  // counters after c
        for (size_t l = 0; l < kLanes; ++l) {
            if (l > left) return std::nullopt;
            if (leading_zeros_at_least(h[l], bits)) return c + l;
        }
        if (left < kLanes) return std::nullopt;
    }
}

#endif  // VELMORA_SHA_EXTENSIONS

}  // namespace

bool Sha256CounterHash::supported(Engine engine) noexcept {
    switch (engine) {
        case Engine::Transform: return true;
        case Engine::ShaExtensionsX4: {
#if VELMORA_SHA_EXTENSIONS
            static const bool has = cpu_has_sha_extensions();
            return has;
#else
            return false;
#endif
        }
    }
    return false;
}

Sha256CounterHash::Engine Sha256CounterHash::fastest() noexcept {
    return supported(Engine::ShaExtensionsX4) ? Engine::ShaExtensionsX4 : Engine::Transform;
}

Sha256CounterHash::Sha256CounterHash(std::initializer_list<ByteView> prefix, Engine engine) : engine_(engine) {
    if (!supported(engine)) fatal("SHA-256 engine not supported on this processor");
    midstate_ = sha256_initial_state();
    // Whole blocks go into the midstate; the rest waits in the tail.
    uint64_t length = 0;
    size_t pending = 0;
    for (ByteView part : prefix) {
        for (size_t off = 0; off < part.size();) {
            const size_t n = std::min(64 - pending, part.size() - off);
            std::memcpy(tail_.data() + pending, part.data() + off, n);
            pending += n;
            off += n;
            if (pending == 64) {
                compress_transform(midstate_.data(), tail_.data(), 1);
                pending = 0;
            }
        }
        length += part.size();
    }
    // Then the counter, the 0x80 byte and the message length in bits at the
    // end of the last block.
    counter_offset_ = pending;
    tail_blocks_ = pending + 8 + 1 + 8 <= 64 ? 1 : 2;
    std::fill(tail_.begin() + static_cast<std::ptrdiff_t>(pending), tail_.end(), uint8_t{0});
    tail_[pending + 8] = 0x80;
    store_be64(tail_.data() + 64 * tail_blocks_ - 8, (length + 8) * 8);
}

Hash32 Sha256CounterHash::digest(uint64_t counter) const {
    std::array<uint8_t, 128> block = tail_;
    store_be64(block.data() + counter_offset_, counter);
    std::array<uint32_t, 8> h = midstate_;
#if VELMORA_SHA_EXTENSIONS
    if (engine_ == Engine::ShaExtensionsX4)
        compress_sha_extensions(h.data(), block.data(), tail_blocks_);
    else
#endif
        compress_transform(h.data(), block.data(), tail_blocks_);
    Hash32 out;
    for (size_t i = 0; i < h.size(); ++i) store_be32(out.data() + 4 * i, h[i]);
    return out;
}

std::optional<uint64_t> Sha256CounterHash::first_with_leading_zeros(unsigned bits, uint64_t first,
                                                                     uint64_t last) const {
    if (first > last || bits > 256) return std::nullopt;
    if (bits == 0) return first;
#if VELMORA_SHA_EXTENSIONS
    if (engine_ == Engine::ShaExtensionsX4)
        return search_sha_extensions(midstate_, tail_, tail_blocks_, counter_offset_, bits, first, last);
#endif
    return search_transform(midstate_, tail_, tail_blocks_, counter_offset_, bits, first, last);
}

std::array<uint8_t, 64> sha512(ByteView data) {
    std::array<uint8_t, 64> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha512_md(), nullptr) != 1 || len != 64)
        fatal("SHA-512 failed");
    return out;
}

// HMAC-SHA256 (RFC 2104) written over a reused digest context: the
// provider-based EVP_MAC costs several times more per call for the short
// inputs every derivation here has.
Hash32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    constexpr size_t kBlock = 64;
    thread_local Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx) fatal("HMAC-SHA256 failed");
    uint8_t pad[kBlock] = {};
    if (key.size() > kBlock) {
        Hash32 hk = sha256(key);
        std::memcpy(pad, hk.data(), hk.size());
        wipe(hk);
    } else if (!key.empty()) {
        std::memcpy(pad, key.data(), key.size());
    }
    for (uint8_t& b : pad) b ^= 0x36;
    Hash32 inner{};
    Hash32 out{};
    unsigned int len = 0;
    bool ok = EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx.get(), pad, kBlock) == 1;
    for (ByteView p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) == 1;
    for (uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
    ok = ok && EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), pad, kBlock) == 1 && EVP_DigestUpdate(ctx.get(), inner.data(), inner.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1;
    wipe(pad, sizeof pad);
    wipe(inner);
    if (!ok) fatal("HMAC-SHA256 failed");
    return out;
}

// HKDF via the two RFC 5869 steps written over HMAC: OpenSSL's HKDF refuses
// an info longer than 32 KiB, and stores hand it info of several KiB.
Secret<32> hkdf_extract(ByteView salt, ByteView ikm) {
    static const uint8_t kZeroSalt[32] = {};
    ByteView s = salt.empty() ? ByteView(kZeroSalt, 32) : salt;
    Hash32 prk = hmac_sha256(s, {ikm});
    Secret<32> out(prk);
    wipe(prk);
    return out;
}

bool hkdf_expand(ByteView prk, ByteView info, std::span<uint8_t> out) {
    if (out.size() > kHkdfMaxOutput) return false;
    Hash32 t{};
    size_t t_len = 0;
    size_t done = 0;
    for (uint8_t counter = 1; done < out.size(); ++counter) {
        const uint8_t c[1] = {counter};
        t = hmac_sha256(prk, {ByteView(t.data(), t_len), info, ByteView(c, 1)});
        t_len = t.size();
        size_t n = std::min(t.size(), out.size() - done);
        std::memcpy(out.data() + done, t.data(), n);
        done += n;
    }
    wipe(t);
    return true;
}

bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<uint8_t> out) {
    if (out.size() > kHkdfMaxOutput) return false;
    Secret<32> prk = hkdf_extract(salt, ikm);
    return hkdf_expand(prk.span(), info, out);
}

namespace {

// A derivation context over an X25519 secret. Creating a private key from
// raw bytes computes its public key, a full scalar multiplication that an
// agreement never uses; importing the pair with a placeholder public half
// skips it. The public key, where wanted, is the agreement with the base
// point, which runs the faster Montgomery ladder.
Owned<EVP_PKEY_CTX> x25519_deriver(Key32 secret) {
    static const uint8_t kPlaceholderPublic[32] = {9};
    Owned<EVP_PKEY> key = import_key(x25519_import_ctx(), kPlaceholderPublic, secret.data());
    if (!key) fatal("X25519 key setup failed");
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) fatal("X25519 key setup failed");
    return ctx;
}

// u = 9, imported once and shared (a public key is only read).
EVP_PKEY* x25519_base_point() {
    static const uint8_t kBase[32] = {9};
    static EVP_PKEY* const base = [] {
        Owned<EVP_PKEY> key = import_key(x25519_import_ctx(), kBase);
        if (!key) fatal("X25519 key setup failed");
        return key.release();
    }();
    return base;
}

void x25519_derive(EVP_PKEY_CTX* ctx, EVP_PKEY* peer, std::span<uint8_t, 32> out) {
    // Every u is a valid input to X25519, so the peer is not "validated".
    if (peer == nullptr || EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) != 1) fatal("X25519 key setup failed");
    size_t len = 32;
    if (EVP_PKEY_derive(ctx, out.data(), &len) != 1 || len != 32) {
        // OpenSSL refuses an all-zero result (a low-order peer key); RFC 7748
        // defines that result as 32 zero bytes, which is what we return.
        ERR_clear_error();
        wipe(out);
    }
}

Owned<EVP_PKEY> x25519_peer(Key32 peer_public) {
    // The top bit of u is ignored, as RFC 7748 asks.
    uint8_t peer[32];
    std::memcpy(peer, peer_public.data(), 32);
    peer[31] &= 0x7f;
    return import_key(x25519_import_ctx(), peer);
}

}  // namespace

Secret<32> x25519(Key32 secret, Key32 peer_public) {
    Secret<32> out;
    x25519_derive(x25519_deriver(secret).get(), x25519_peer(peer_public).get(), out.span());
    return out;
}

std::array<uint8_t, 32> x25519_public(Key32 secret) { return X25519KeyPair(secret).public_key(); }

void X25519KeyPair::Free::operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }

X25519KeyPair::X25519KeyPair(Key32 secret) : derive_(x25519_deriver(secret).release()) {
    x25519_derive(derive_.get(), x25519_base_point(), public_);
}

Secret<32> X25519KeyPair::agree(Key32 peer_public) {
    Secret<32> out;
    x25519_derive(derive_.get(), x25519_peer(peer_public).get(), out.span());
    return out;
}

Ed25519SigningKey::Ed25519SigningKey(Key32 seed)
    : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32), EVP_PKEY_free) {
    if (!key_) fatal("signature operation failed");
}

std::array<uint8_t, 32> Ed25519SigningKey::public_key() const {
    std::array<uint8_t, 32> out{};
    size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len) != 1 || len != 32)
        fatal("signature operation failed");
    return out;
}

std::array<uint8_t, 64> Ed25519SigningKey::sign(ByteView message) const {
    std::array<uint8_t, 64> sig{};
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
        fatal("signature operation failed");
    return sig;
}

std::array<uint8_t, 32> ed25519_public_from_seed(Key32 seed) { return Ed25519SigningKey(seed).public_key(); }

std::array<uint8_t, 64> ed25519_sign(Key32 seed, ByteView message) {
    return Ed25519SigningKey(seed).sign(message);
}

bool verify_signature(Key32 public_key, ByteView message, ByteView signature) {
    if (signature.size() != 64) return false;
    Owned<EVP_PKEY> key = import_key(ed25519_import_ctx(), public_key.data());
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    ERR_clear_error();
    return ok;
}

namespace {
constexpr std::string_view kAtRestPrefix = "velmora/v1/at-rest/";

Secret<32> store_key(Key32 device_key, ByteView salt, ByteView label) {
    Bytes info;
    info.reserve(kAtRestPrefix.size() + label.size());
    info.insert(info.end(), kAtRestPrefix.begin(), kAtRestPrefix.end());
    info.insert(info.end(), label.begin(), label.end());
    return hkdf_sha256_key<32>(salt, device_key, info);
}
constexpr std::array<uint8_t, 12> kZeroNonce{};
}  // namespace

Bytes seal_at_rest(Key32 device_key, ByteView label, ByteView plaintext) {
    std::array<uint8_t, kSealSaltSize> salt;
    random_bytes(salt);
    Secret<32> key = store_key(device_key, salt, label);
    // The ciphertext goes straight behind the salt: one buffer, no copy.
    Bytes out(kSealOverhead + plaintext.size());
    std::memcpy(out.data(), salt.data(), salt.size());
    aead_encrypt_into(key.span(), kZeroNonce, label, plaintext, std::span<uint8_t>(out).subspan(kSealSaltSize));
    return out;
}

std::optional<Bytes> open_at_rest(Key32 device_key, ByteView label, ByteView blob) {
    ByteReader r(blob);
    const auto salt = r.take(kSealSaltSize);
    if (!salt) return std::nullopt;
    Secret<32> key = store_key(device_key, *salt, label);
    return aead_decrypt(key.span(), kZeroNonce, label, r.rest());
}

}  // namespace velmora
