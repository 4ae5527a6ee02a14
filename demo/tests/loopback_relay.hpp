// A relay on 127.0.0.1 inside the test process: the real request handling
// (authorisation, proof of work, store, per-reply limit) behind a plain
// accept loop on a thread of its own, for tests and benchmarks that drive the
// relay clients in-process. It prints nothing and counts what it answered.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/framing.hpp"
#include "relay/relay_client.hpp"
#include "relay/relay_server.hpp"
#include "prekey.hpp"

namespace velmora::test {

class LoopbackRelay {
public:
    // The relay's difficulty; its snapshot goes to data_path.
    LoopbackRelay(uint8_t pow_bits, std::string data_path)
        : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        shared_.state.max_skew = kRelayMaxSkew;
        shared_.state.ttl = kDefaultRelayTtl;
        shared_.state.pow_bits = pow_bits;
        shared_.data_path = std::move(data_path);
        asio::co_spawn(ioc_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~LoopbackRelay() { stop(); }
    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Closes the listener and ends every connection: the relay is down.
    void stop() {
        if (!thread_.joinable()) return;
        // Closed on the relay's own thread, so new connections are refused
        // at once rather than left waiting in the listen queue.
        asio::post(ioc_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            ioc_.stop();
        });
        thread_.join();
    }

    std::atomic<size_t> deposits{0};
    std::atomic<size_t> pulls{0};
    std::atomic<size_t> peeks{0};
    // Deposits still taken; past them the relay ends the connection without
    // a reply, as one that fails part way through a command would.
    std::atomic<size_t> deposits_to_take{SIZE_MAX};
    // Deposits refused (the connection ended without a reply) before any is
    // taken again: a relay that fails once, then works.
    std::atomic<size_t> deposits_to_drop{0};
    // Takes sealed prekey bundles only: other deposits (envelopes) are
    // refused, while bundles a sender puts back still land.
    std::atomic<bool> take_only_prekey_bundles{false};
    // Pull exchanges still answered; past them the connection ends unanswered.
    std::atomic<size_t> pulls_to_take{SIZE_MAX};

private:
    static bool take_one(std::atomic<size_t>& left) {
        size_t n = left;
        while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
        }
        return n > 0;
    }

    bool take_deposit() {
        size_t drop = deposits_to_drop;
        while (drop > 0 && !deposits_to_drop.compare_exchange_weak(drop, drop - 1)) {
        }
        if (drop > 0) return false;
        size_t left = deposits_to_take;
        while (left > 0 && !deposits_to_take.compare_exchange_weak(left, left - 1)) {
        }
        return left > 0;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            for (;;) {
                Frame frame = co_await read_frame(socket);
                if (static_cast<FrameKind>(frame.kind) == FrameKind::Deposit && !take_deposit()) break;
                if (static_cast<FrameKind>(frame.kind) == FrameKind::Deposit && take_only_prekey_bundles &&
                    frame.body.size() != kRelayRequestHeaderSize + kSealedPrekeyBundleSize)
                    break;
                if (static_cast<FrameKind>(frame.kind) == FrameKind::Pull && !take_one(pulls_to_take)) break;
                switch (static_cast<FrameKind>(frame.kind)) {
                    case FrameKind::Deposit: ++deposits; break;
                    case FrameKind::Pull: ++pulls; break;
                    case FrameKind::Peek: ++peeks; break;
                    default: break;
                }
                RelayReply reply = co_await relay_handle_request(shared_, std::move(frame), unix_now());
                co_await write_frame(socket, reply.kind, reply.body);
            }
        } catch (const std::exception&) {
            // The client closed the connection.
        }
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    const uint16_t port_ = acceptor_.local_endpoint().port();
    RelayServerState shared_;
    std::thread thread_;
};

}  // namespace velmora::test
