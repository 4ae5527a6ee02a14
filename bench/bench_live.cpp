// The live chat over real loopback TCP: setting up a whole session (connect,
// hybrid handshake on both sides, the connecting side's opening message
// decrypted by the listener) beside the sum of the cryptographic operations
// in it, and ratchet text throughput on an open session (100-byte texts,
// encrypted, framed, sent, received and decrypted).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/framing.hpp"
#include "chat/chat_session.hpp"
#include "chat/handshake_driver.hpp"
#include "derive.hpp"
#include "handshake.hpp"
#include "identity.hpp"
#include "mlkem768.hpp"
#include "ratchet.hpp"

namespace {

using namespace velmora;

// The drivers print the session banner; keep it out of the report.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

asio::awaitable<void> listener_side(tcp::acceptor& acceptor, const Identity& identity, bool& ok) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    EstablishedSession s = co_await run_initiator_handshake(socket, identity, "");
    ChatSession session(std::move(socket), std::move(s.ratchet), std::nullopt);
    Frame frame = co_await read_frame(session.connection());
    auto message = parse_chat_ciphertext(frame.body);
    ok = message && session.decrypt(*message).has_value() && session.can_send();
}

asio::awaitable<void> connector_side(tcp::endpoint endpoint, const Identity& identity) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    EstablishedSession s = co_await run_responder_handshake(socket, identity, "");
    ChatSession session(std::move(socket), std::move(s.ratchet), std::nullopt);
    co_await send_chat_message(session, {});
}

void live_session_setup(benchmark::State& state) {
    const Identity listener = generate_identity(), connector = generate_identity();
    asio::io_context ioc(1);
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const tcp::endpoint endpoint = acceptor.local_endpoint();
    QuietStdout quiet;
    for (auto _ : state) {
        bool ok = false;
        auto l = asio::co_spawn(ioc, listener_side(acceptor, listener, ok), asio::use_future);
        auto c = asio::co_spawn(ioc, connector_side(endpoint, connector), asio::use_future);
        ioc.restart();
        ioc.run();
        l.get();
        c.get();
        if (!ok) state.SkipWithError("opening message did not decrypt");
    }
}
BENCHMARK(live_session_setup)->Unit(benchmark::kMicrosecond);

// The floor under live_session_setup: every cryptographic operation of the
// two peers' set-up, each once, on inputs of the real sizes, with nothing
// between them (no sockets, frames, encodings or transcript copies). Nine
// X25519 operations: four public keys (the hello's, the encapsulation's, the
// connector's first ratchet key, the listener's new one at its DH step) and
// five agreements; a secret used for both a public key and an agreement is
// prepared once, as the set-up does.
void session_setup_crypto_sum(benchmark::State& state) {
    const Identity listener = generate_identity(), connector = generate_identity();
    const Bytes signed_message(kHandshakeSignedSize, 0x33);
    const Bytes combine_info(kHybridKemLabel.size() + kTranscriptSize, 0x44);
    const Bytes opening_ad(kChatAssociatedData.size() + kRatchetHeaderSize, 0x55);
    for (auto _ : state) {
        bool ok = true;
        // Listener (initiator): the hello's key pairs.
        Secret<32> hello_secret;
        random_bytes(hello_secret.span());
        const auto hello_public = x25519_public(hello_secret);
        Secret<mlkem768::kKeygenSeedSize> seed;
        random_bytes(seed.span());
        mlkem768::EncapsKey ek;
        Secret<mlkem768::kDecapsKeySize> dk;
        mlkem768::keygen(seed, ek, dk.array());

        // Connector (responder): encapsulation, combination, reply signature.
        Secret<32> ephemeral;
        random_bytes(ephemeral.span());
        X25519KeyPair ephemeral_pair(ephemeral);
        const auto ephemeral_public = ephemeral_pair.public_key();
        Secret<64> ikm_r;
        {
            Secret<32> x = ephemeral_pair.agree(hello_public);
            std::copy_n(x.data(), 32, ikm_r.data());
        }
        Secret<mlkem768::kEncapsSeedSize> m;
        random_bytes(m.span());
        mlkem768::Ciphertext ct;
        mlkem768::SharedSecret k_r;
        mlkem768::encaps(ek, m, ct, k_r);
        std::copy_n(k_r.data(), 32, ikm_r.data() + 32);
        Secret<32> shared_r;
        ok &= hkdf_sha256({}, ikm_r, combine_info, shared_r.span());
        const Signature reply_signature = connector.sign(signed_message);

        // Listener: check, decapsulation, combination, confirm signature.
        ok &= verify_signature(connector.public_key(), signed_message, reply_signature);
        Secret<64> ikm_i;
        {
            Secret<32> x = x25519(hello_secret, ephemeral_public);
            std::copy_n(x.data(), 32, ikm_i.data());
        }
        mlkem768::SharedSecret k_i;
        mlkem768::decaps(dk.array(), ct, k_i);
        std::copy_n(k_i.data(), 32, ikm_i.data() + 32);
        Secret<32> shared_i;
        ok &= hkdf_sha256({}, ikm_i, combine_info, shared_i.span());
        const Signature confirm_signature = listener.sign(signed_message);

        // Connector: check of the confirm.
        ok &= verify_signature(listener.public_key(), signed_message, confirm_signature);

        // Both: pairwise root and safety emoji.
        for (const Secret<32>* shared : {&shared_r, &shared_i})
            benchmark::DoNotOptimize(safety_emoji(pairwise_root(*shared)));

        // Connector: first ratchet key and the opening message.
        Secret<32> sender_secret;
        random_bytes(sender_secret.span());
        X25519KeyPair sender_pair(sender_secret);
        const auto sender_public = sender_pair.public_key();
        RootStep send_root = kdf_rk(shared_r, sender_pair.agree(hello_public));
        ChainStep send_step = kdf_ck(send_root.chain_key);
        MessageKeyMaterial send_key = expand_message_key(send_step.message_key);
        const Bytes opening = aead_encrypt(send_key.key, send_key.nonce, opening_ad, {});

        // Listener: DH step with a new ratchet key, then the opening message.
        RootStep receive_root = kdf_rk(shared_i, x25519(hello_secret, sender_public));
        Secret<32> next_secret;
        random_bytes(next_secret.span());
        X25519KeyPair next_pair(next_secret);
        benchmark::DoNotOptimize(next_pair.public_key());
        RootStep next_root = kdf_rk(receive_root.root_key, next_pair.agree(sender_public));
        benchmark::DoNotOptimize(next_root);
        ChainStep receive_step = kdf_ck(receive_root.chain_key);
        MessageKeyMaterial receive_key = expand_message_key(receive_step.message_key);
        ok &= aead_decrypt(receive_key.key, receive_key.nonce, opening_ad, opening).has_value();

        if (!ok || shared_r != shared_i) state.SkipWithError("the two sides disagree");
    }
}
BENCHMARK(session_setup_crypto_sum)->Unit(benchmark::kMicrosecond);

constexpr size_t kTextSize = 100;
constexpr int kBatch = 1000;

void live_text_throughput(benchmark::State& state) {
    const Identity listener = generate_identity(), connector = generate_identity();
    asio::io_context ioc(1);
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket accepted(ioc), connected(ioc);
    connected.connect(acceptor.local_endpoint());
    accepted = acceptor.accept();

    std::optional<ChatSession> receiver, sender;
    {
        QuietStdout quiet;
        auto i = asio::co_spawn(ioc, run_initiator_handshake(accepted, listener, ""), asio::use_future);
        auto r = asio::co_spawn(ioc, run_responder_handshake(connected, connector, ""), asio::use_future);
        ioc.run();
        EstablishedSession is = i.get(), rs = r.get();
        receiver.emplace(std::move(accepted), std::move(is.ratchet), std::nullopt);
        sender.emplace(std::move(connected), std::move(rs.ratchet), std::nullopt);
    }
    const Bytes text = text_plaintext(std::string(kTextSize, 'm'));

    auto send_batch = [&]() -> asio::awaitable<void> {
        for (int k = 0; k < kBatch; ++k) co_await send_chat_message(*sender, text);
    };
    auto receive_batch = [&](int& good) -> asio::awaitable<void> {
        for (int k = 0; k < kBatch; ++k) {
            Frame frame = co_await read_frame(receiver->connection());
            auto message = parse_chat_ciphertext(frame.body);
            if (message && receiver->decrypt(*message)) ++good;
        }
    };
    for (auto _ : state) {
        int good = 0;
        auto s = asio::co_spawn(ioc, send_batch(), asio::use_future);
        auto r = asio::co_spawn(ioc, receive_batch(good), asio::use_future);
        ioc.restart();
        ioc.run();
        s.get();
        r.get();
        if (good != kBatch) state.SkipWithError("a message did not decrypt");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(live_text_throughput)->Unit(benchmark::kMillisecond);

}  // namespace
