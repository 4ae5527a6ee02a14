// The live chat over real loopback TCP: setting up a whole session (connect,
// hybrid handshake on both sides, the connecting side's opening message
// decrypted by the listener), and ratchet text throughput on an open session
// (100-byte texts, encrypted, framed, sent, received and decrypted).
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
#include "identity.hpp"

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
