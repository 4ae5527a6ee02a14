// Offline messaging: one 1 KiB message through the channel envelope each way,
// and media encryption of 16 MiB beside what its two passes cost alone (one
// ChaCha20-Poly1305 pass and one SHA-256 pass over the same bytes).
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto.hpp"
#include "identity.hpp"
#include "media.hpp"
#include "offline_channel.hpp"

namespace velmora {
namespace {

constexpr size_t kMessageSize = 1024;
// 16 << 20 is 16,777,216 bytes (16 MiB).
constexpr size_t kMediaSize = size_t{16} << 20;

// Both states come from one random root, with the two public keys passed in opposite order. The
// benchmarks encrypt with a and decrypt with b.
struct Channel {
    Identity alice = generate_identity();
    Identity bob = generate_identity();
    Secret<32> root;
    OfflineChannelState a, b;

    Channel() {
        random_bytes(root.span());
        a = fresh_offline_channel(root, alice.public_key(), bob.public_key());
        b = fresh_offline_channel(root, bob.public_key(), alice.public_key());
    }
};

void offline_encrypt_1k(benchmark::State& st) {
    Channel c;
    const Bytes plaintext(kMessageSize, 0x5a);
    for (auto _ : st) {
        // Passing std::nullopt means no prekey bundle is used, unlike
        // offline_encrypt_1k_with_prekey.
        auto envelope = offline_encrypt(c.a, plaintext, std::nullopt);
        benchmark::DoNotOptimize(envelope->data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMessageSize));
}
BENCHMARK(offline_encrypt_1k);

// Envelopes are made ahead in batches and opened in order; making the next
// batch is not timed.
void offline_decrypt_1k(benchmark::State& st) {
    // Setting at to kBatch at the start makes the first iteration build a batch before anything is
    // decrypted.
    constexpr size_t kBatch = 4096;
    Channel c;
    const Bytes plaintext(kMessageSize, 0x5a);
    std::vector<Bytes> batch;
    size_t at = kBatch;
    for (auto _ : st) {
        // When the batch is used up, timing pauses while 4096 envelopes are encrypted on a. Only
        // decryption is timed, and the envelopes are opened in the order they were made.
        if (at == kBatch) {
            st.PauseTiming();
            batch.clear();
            for (size_t i = 0; i < kBatch; ++i) batch.push_back(*offline_encrypt(c.a, plaintext, std::nullopt));
            at = 0;
            st.ResumeTiming();
        }
        auto r = offline_decrypt(c.b, batch[at++]);
        // On failure the error is reported and the loop stops. The byte count still uses the
        // iterations run so far.
        if (!r) {
            st.SkipWithError("decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(r.plaintext().data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMessageSize));
}
BENCHMARK(offline_decrypt_1k);

void offline_encrypt_1k_with_prekey(benchmark::State& st) {
    Channel c;
    // Asks for one bundle from bob's prekeys, with UINT64_MAX as the last argument. Indexing
    // bundles[0] needs at least one bundle to be returned.
    const auto bundles = prekeys_replenish(c.b.prekeys, c.bob, 1, UINT64_MAX);
    const std::optional<PrekeyBundle> bundle = bundles[0];
    const Bytes plaintext(kMessageSize, 0x5a);
    for (auto _ : st) {
        auto envelope = offline_encrypt(c.a, plaintext, bundle);
        benchmark::DoNotOptimize(envelope->data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMessageSize));
}
BENCHMARK(offline_encrypt_1k_with_prekey);

Bytes media_input() {
    Bytes data(kMediaSize);
    // The byte is i * 131 truncated to 8 bits. For example, i = 2 gives 262, which stores as 6, so
    // the input is not a constant fill.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131);
    return data;
}

void media_encrypt_16m(benchmark::State& st) {
    const Bytes data = media_input();
    for (auto _ : st) {
        // Encrypts the whole 16 MiB with the type "video/mp4" and 0 as the third argument. The
        // result's chunks are kept alive.
        auto plan = media_encrypt(data, "video/mp4", 0);
        benchmark::DoNotOptimize(plan->chunks.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMediaSize));
}
BENCHMARK(media_encrypt_16m)->Unit(benchmark::kMillisecond);

// The plain cipher pass over the same bytes: one message, one output buffer.
void chacha20poly1305_16m(benchmark::State& st) {
    const Bytes data = media_input();
    Secret<32> key;
    random_bytes(key.span());
    // Empty associated data and one output buffer per call, for comparison with
    // media_encrypt_16m's cipher work.
    const std::array<uint8_t, 12> nonce{};
    for (auto _ : st) {
        Bytes out = aead_encrypt(key, nonce, {}, data);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMediaSize));
}
BENCHMARK(chacha20poly1305_16m)->Unit(benchmark::kMillisecond);

// The digest the descriptor carries is a second, sequential pass.
void sha256_16m(benchmark::State& st) {
    const Bytes data = media_input();
    for (auto _ : st) benchmark::DoNotOptimize(sha256(data));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMediaSize));
}
BENCHMARK(sha256_16m)->Unit(benchmark::kMillisecond);

void media_decrypt_16m(benchmark::State& st) {
    const Bytes data = media_input();
    // The plan is made once, so each iteration only decrypts its chunks against its descriptor.
    const auto plan = media_encrypt(data, "video/mp4", 0);
    for (auto _ : st) {
        auto back = media_decrypt(plan->descriptor, plan->chunks);
        benchmark::DoNotOptimize(back->data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMediaSize));
}
BENCHMARK(media_decrypt_16m)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
