// Double ratchet throughput on 1 KiB chat messages.
#include <benchmark/benchmark.h>

#include "crypto.hpp"
#include "ratchet.hpp"

namespace velmora {
namespace {

constexpr size_t kMessageSize = 1024;
constexpr std::string_view kChatAd = "velmora/chat";

struct Session {
    RatchetState initiator;  // receives first
    RatchetState responder;  // sends first

    Session() {
        Secret<32> shared, handshake_secret;
        random_bytes(shared.span());
        random_bytes(handshake_secret.span());
        const auto handshake_public = x25519_public(handshake_secret);
        initiator = ratchet_init_receiver(shared, handshake_secret, handshake_public);
        responder = ratchet_init_sender(shared, handshake_public);
    }
};

// One direction only: every iteration is one encrypt on the responder and one
// decrypt on the initiator, all on the same chains (symmetric steps only).
void ratchet_encrypt_decrypt(benchmark::State& st) {
    Session s;
    const Bytes plaintext(kMessageSize, 0x5a);
    for (auto _ : st) {
        auto m = ratchet_encrypt(s.responder, plaintext, as_bytes(kChatAd));
        auto pt = ratchet_decrypt(s.initiator, m, as_bytes(kChatAd));
        if (!pt) {
            st.SkipWithError("decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(pt->data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMessageSize));
}
BENCHMARK(ratchet_encrypt_decrypt);

// Direction alternates every message, so every decrypt takes a DH step (two
// X25519 agreements, a new key pair and two root steps).
void ratchet_encrypt_decrypt_alternating(benchmark::State& st) {
    Session s;
    const Bytes plaintext(kMessageSize, 0x5a);
    bool responder_turn = true;
    for (auto _ : st) {
        RatchetState& from = responder_turn ? s.responder : s.initiator;
        RatchetState& to = responder_turn ? s.initiator : s.responder;
        auto m = ratchet_encrypt(from, plaintext, as_bytes(kChatAd));
        auto pt = ratchet_decrypt(to, m, as_bytes(kChatAd));
        if (!pt) {
            st.SkipWithError("decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(pt->data());
        responder_turn = !responder_turn;
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMessageSize));
}
BENCHMARK(ratchet_encrypt_decrypt_alternating);

}  // namespace
}  // namespace velmora
