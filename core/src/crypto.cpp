#include "crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <atomic>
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

thread_local ScopedRandomOverride::Source* g_random_override = nullptr;
thread_local ScopedRandomOverride::Source g_random_override_storage;
std::atomic<const ScopedAeadSealObserver::Observer*> g_seal_observer{nullptr};

}  // namespace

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

// Builds an X25519 private key for derivation only. Creating one from raw
// bytes computes its public key, a full scalar multiplication that the
// agreement never uses; importing the pair with a placeholder public half
// skips it and halves the cost. The key never leaves this file.
static Owned<EVP_PKEY> x25519_derive_key(Key32 secret) {
    static const uint8_t kPlaceholderPublic[32] = {9};
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(secret.data()), 32),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(kPlaceholderPublic), 32),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1) return nullptr;
    return Owned<EVP_PKEY>(key);
}

Secret<32> x25519(Key32 secret, Key32 peer_public) {
    Secret<32> out;
    Owned<EVP_PKEY> priv = x25519_derive_key(secret);
    // The top bit of u is ignored, as RFC 7748 asks.
    uint8_t peer[32];
    std::memcpy(peer, peer_public.data(), 32);
    peer[31] &= 0x7f;
    Owned<EVP_PKEY> pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32));
    if (!priv || !pub) fatal("X25519 key setup failed");
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    size_t len = 32;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1)
        fatal("X25519 key setup failed");
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
        // OpenSSL refuses an all-zero result (a low-order peer key); RFC 7748
        // defines that result as 32 zero bytes, which is what we return.
        ERR_clear_error();
        wipe(out.span());
    }
    return out;
}

std::array<uint8_t, 32> x25519_public(Key32 secret) {
    std::array<uint8_t, 32> out{};
    Owned<EVP_PKEY> priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32));
    size_t len = 32;
    if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) != 1 || len != 32)
        fatal("X25519 public key failed");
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
    Owned<EVP_PKEY> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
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
    Bytes ct = aead_encrypt(key.span(), kZeroNonce, label, plaintext);
    Bytes out(salt.size() + ct.size());
    std::memcpy(out.data(), salt.data(), salt.size());
    std::memcpy(out.data() + salt.size(), ct.data(), ct.size());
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
