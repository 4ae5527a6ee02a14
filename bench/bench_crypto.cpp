// The primitive layer: at-rest seals of a typical store, key agreement and
// signatures.
#include <benchmark/benchmark.h>

#include "crypto.hpp"
#include "identity.hpp"

namespace velmora {
namespace {

// The store is 4096 bytes, all 0x42. SetBytesProcessed multiplies the iteration count by this
// size, so the reported rate counts plaintext bytes only.
constexpr size_t kStoreSize = 4096;

// The device key is drawn once before the loop, so the timed work is the seal alone: the same key,
// label and 4096 bytes on every iteration.
void seal_at_rest_4k(benchmark::State& state) {
    Secret<32> devkey;
    random_bytes(devkey.span());
    Bytes store(kStoreSize, 0x42);
    for (auto _ : state) {
        Bytes blob = seal_at_rest(devkey.span(), as_bytes("velmora/contacts-at-rest/v1"), store);
        benchmark::DoNotOptimize(blob.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStoreSize));
}
BENCHMARK(seal_at_rest_4k);

void open_at_rest_4k(benchmark::State& state) {
    Secret<32> devkey;
    random_bytes(devkey.span());
    // The blob is sealed once, outside the timing, with the same label that open_at_rest is given
    // in the loop. The loop dereferences the result without a check, so each open is expected to
    // succeed.
    Bytes blob = seal_at_rest(devkey.span(), as_bytes("velmora/contacts-at-rest/v1"), Bytes(kStoreSize, 0x42));
    for (auto _ : state) {
        auto plain = open_at_rest(devkey.span(), as_bytes("velmora/contacts-at-rest/v1"), blob);
        benchmark::DoNotOptimize(plain->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStoreSize));
}
BENCHMARK(open_at_rest_4k);

// The peer's key pair is made once. Each iteration draws a new secret, derives its public key and
// agrees with the fixed peer key, so the timing includes random generation and two X25519
// operations.
void x25519_keygen_and_agree(benchmark::State& state) {
    Secret<32> peer_secret;
    random_bytes(peer_secret.span());
    auto peer_public = x25519_public(peer_secret.span());
    for (auto _ : state) {
        Secret<32> secret;
        random_bytes(secret.span());
        auto pub = x25519_public(secret.span());
        Secret<32> shared = x25519(secret.span(), peer_public);
        benchmark::DoNotOptimize(pub.data());
        benchmark::DoNotOptimize(shared.data());
    }
}
BENCHMARK(x25519_keygen_and_agree);

// The identity and the 64-byte message (every byte 7) are made once, so only the signing is timed.
void ed25519_sign_64(benchmark::State& state) {
    Identity id = generate_identity();
    Bytes msg(64, 7);
    for (auto _ : state) {
        Signature sig = id.sign(msg);
        benchmark::DoNotOptimize(sig.data());
    }
}
BENCHMARK(ed25519_sign_64);

void ed25519_verify_64(benchmark::State& state) {
    Identity id = generate_identity();
    Bytes msg(64, 7);
    // The signature is made once, so each iteration verifies the same valid signature.
    Signature sig = id.sign(msg);
    for (auto _ : state) benchmark::DoNotOptimize(verify_signature(id.public_key(), msg, sig));
}
BENCHMARK(ed25519_verify_64);

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

void hmac_sha256_64(benchmark::State& state) {
    Bytes key(32, 1), msg(64, 2);
    // The 32-byte key of 1s and the 64-byte message of 2s are fixed. The message is passed as a
    // one-element list.
    for (auto _ : state) benchmark::DoNotOptimize(hmac_sha256(key, {msg}));
}
BENCHMARK(hmac_sha256_64);

void hkdf_sha256_64_out(benchmark::State& state) {
    Bytes salt(32, 1), ikm(32, 2), info(40, 3), out(64);
    for (auto _ : state) {
        // The output length of 64 bytes comes from the size of out. The bool and the buffer are
        // both passed to DoNotOptimize, so the derivation cannot be dropped.
        const bool ok = hkdf_sha256(salt, ikm, info, out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(hkdf_sha256_64_out);

}  // namespace
}  // namespace velmora
