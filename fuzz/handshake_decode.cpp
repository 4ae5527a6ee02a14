// The three handshake messages as they arrive: hello, reply, confirm. Each
// decoder takes exactly its own size, and whatever it takes encodes back to
// the very bytes it came from (no field is dropped, reordered or normalised).
#include "fuzz_util.hpp"
#include "handshake.hpp"

namespace velmora::fuzz {

std::vector<Seed> seeds() {
    FuzzRandom rng(1);
    const Identity initiator = Identity::from_seed(std::array<uint8_t, 32>{1});
    const Identity responder = Identity::from_seed(std::array<uint8_t, 32>{2});
    auto [pair, hello] = hybrid_keypair();
    const ResponderHandshake r = handshake_respond(hello, responder);
    auto i = handshake_finish(std::move(pair), r.reply, initiator);
    if (!i) violated("seed handshake failed", __FILE__, __LINE__);
    Bytes confirm = handshake_confirm_to_bytes(HandshakeConfirm{i->own_identity, i->confirm_signature});
    Bytes confirm_long = confirm;
    confirm_long.push_back(0);
    return {{"hello", hybrid_public_key_to_bytes(hello)},
            {"reply", handshake_reply_to_bytes(r.reply)},
            {"confirm", confirm},
            {"confirm_one_byte_long", confirm_long},
            {"confirm_one_byte_short", Bytes(confirm.begin(), confirm.end() - 1)}};
}

}  // namespace velmora::fuzz

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView input(data, size);

    const auto hello = hybrid_public_key_from_bytes(input);
    FUZZ_CHECK(hello.has_value() == (size == kHandshakeHelloSize));
    if (hello) FUZZ_CHECK(hybrid_public_key_to_bytes(*hello) == Bytes(input.begin(), input.end()));

    const auto reply = handshake_reply_from_bytes(input);
    FUZZ_CHECK(reply.has_value() == (size == kHandshakeReplySize));
    if (reply) FUZZ_CHECK(handshake_reply_to_bytes(*reply) == Bytes(input.begin(), input.end()));

    const auto confirm = handshake_confirm_from_bytes(input);
    FUZZ_CHECK(confirm.has_value() == (size == kHandshakeConfirmSize));
    if (confirm) FUZZ_CHECK(handshake_confirm_to_bytes(*confirm) == Bytes(input.begin(), input.end()));
    return 0;
}
