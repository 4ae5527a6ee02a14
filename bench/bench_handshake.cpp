// One whole live handshake as both peers run it: the initiator's one-time key
// pair, the responder's encapsulation and signature, the initiator's check,
// decapsulation and confirm, and the responder's check of the confirm, with
// the wire encodings in between.
#include <benchmark/benchmark.h>

#include "handshake.hpp"
#include "identity.hpp"

namespace {

using namespace velmora;

void hybrid_handshake(benchmark::State& state) {
    const Identity initiator = generate_identity();
    const Identity responder = generate_identity();
    for (auto _ : state) {
        auto [pair, hello] = hybrid_keypair();
        auto hello_in = hybrid_public_key_from_bytes(hybrid_public_key_to_bytes(hello));
        ResponderHandshake r = handshake_respond(*hello_in, responder);
        auto reply_in = handshake_reply_from_bytes(handshake_reply_to_bytes(r.reply));
        auto i = handshake_finish(std::move(pair), *reply_in, initiator);
        auto confirm = handshake_confirm_from_bytes(handshake_confirm_to_bytes({i->own_identity, i->confirm_signature}));
        bool ok = handshake_verify_confirm(*confirm, r.transcript);
        if (!ok) state.SkipWithError("handshake failed");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(hybrid_handshake)->Unit(benchmark::kMicrosecond);

}  // namespace
