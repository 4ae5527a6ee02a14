// The direct TCP commands: `listen` serves one peer after another for as long
// as the process runs; `connect` chats with one peer and ends with that chat.
#include "chat/direct.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cli.hpp"
#include "base/commands.hpp"
#include "base/net.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "base/test_seam.hpp"
#include "base/timeout.hpp"
#include "chat/console_chat.hpp"
#include "chat/handshake_driver.hpp"
#include "chat/live_contact.hpp"
#include "stores/stores.hpp"

namespace velmora {

namespace {

// The handshake's time limit; a test may set a shorter one.
std::chrono::steady_clock::duration handshake_time_limit() {
    return test_time_limit("VELMORA_TEST_HANDSHAKE_SECONDS", std::chrono::seconds(kListenHandshakeTimeoutSeconds));
}

// The initiator handshake, given up after the listener's time limit so an idle
// connection cannot hold the listener forever.
asio::awaitable<EstablishedSession> handshake_with_time_limit(tcp::socket& connection, const Identity& identity) {
    auto ex = connection.get_executor();
    asio::steady_timer timer(ex, handshake_time_limit());
    auto [order, handshake_error, session, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, run_initiator_handshake(connection, identity, std::string(kDirectBannerSuffix)),
                           asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 1) throw Error("timed out", ErrorKind::TimedOut);
    if (handshake_error) std::rethrow_exception(handshake_error);
    co_return std::move(session);
}

// One accepted peer, from the handshake to the end of its chat. Never fails:
// whatever happens, the listener goes on with the next peer.
asio::awaitable<void> serve_peer(tcp::socket connection, const Identity& identity) {
    std::optional<EstablishedSession> established;
    try {
        established = co_await handshake_with_time_limit(connection, identity);
    } catch (const std::exception& e) {
        err_line(std::string("handshake error: ") + e.what());
        co_return;
    }
    std::string name;
    try {
        name = co_await pin_live_peer(fingerprint_groups(established->peer_identity), *established);
    } catch (const std::exception& e) {
        // No chat with a peer whose pin did not hold; the text says what
        // failed, down to the file.
        err_line(error_chain_text(e));
        co_return;
    }
    try {
        co_await cli_chat_loop(std::move(connection), std::move(established->ratchet), name, std::nullopt, false);
    } catch (const std::exception& e) {
        err_line(std::string("chat ended: ") + e.what());
    }
}

// "10 s", or "250 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::steady_clock::duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

asio::awaitable<void> connect_session(std::string address, std::optional<std::string> message,
                                      const Identity& identity, ConnectLimits limits,
                                      std::optional<ExpectedPeer> expected) {
    // A peer that never completes the connection or the handshake must not
    // hold the command for ever; it fails like any failed handshake.
    tcp::socket connection = co_await with_timeout(open_tcp_connection(address), limits.connection,
                                                   "connecting to " + address + " timed out after " +
                                                       limit_text(limits.connection));
    out_line("connected to " + address);
    EstablishedSession established =
        co_await with_timeout(run_responder_handshake(connection, identity, std::string(kDirectBannerSuffix)),
                              limits.handshake, "handshake timed out after " + limit_text(limits.handshake));
    require_expected_peer(expected, address, established.peer_identity);
    // A dial files the chat under the contact it dialled, which holds this very key.
    const std::string name = co_await pin_live_peer(expected ? expected->contact : address, established);
    co_await cli_chat_loop(std::move(connection), std::move(established.ratchet), name, std::move(message), true);
}

}  // namespace

void require_expected_peer(const std::optional<ExpectedPeer>& expected, std::string_view address,
                           const PublicKey& peer) {
    if (!expected || peer == expected->identity) return;
    // Whoever holds the address is not the contact we looked up; chatting
    // would hand them what was meant for the contact.
    throw Error("'" + expected->contact + "' did not answer at " + std::string(address) + ": the peer's identity " +
                fingerprint_groups(peer) + " is not the pinned " + fingerprint_groups(expected->identity) +
                "; refusing the session");
}

asio::awaitable<tcp::socket> open_tcp_connection(const std::string& address) {
    auto ex = co_await asio::this_coro::executor;
    const std::vector<tcp::endpoint> endpoints = co_await resolve_host_port(address);
    boost::system::error_code last = asio::error::host_not_found;
    for (const tcp::endpoint& endpoint : endpoints) {
        tcp::socket socket(ex);
        boost::system::error_code ec;
        socket.open(endpoint.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        set_close_on_exec(socket.native_handle());
        std::tie(ec) = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return socket;
        last = ec;
    }
    throw io_error(last);
}

asio::awaitable<void> listen_for_peers(std::string bind_addr, const Identity& identity) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor = co_await bind_listener(bind_addr);

    out_line("listening on " + bind_addr + " (direct TCP — fast, NOT anonymous); always-on, waiting for peers...");
    for (;;) {
        // Each connection gets a strand of its own; everything its chat runs
        // shares it.
        auto [ec, connection] = co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(ex)),
                                                               asio::as_tuple(asio::use_awaitable));
        if (ec) throw io_error(ec);
        set_close_on_exec(connection.native_handle());
        boost::system::error_code peer_ec;
        const tcp::endpoint peer = connection.remote_endpoint(peer_ec);
        out_line("peer connected from " + (peer_ec ? std::string("?") : endpoint_text(peer)));
        auto strand = connection.get_executor();
        // Served one at a time: later peers wait in the backlog.
        co_await asio::co_spawn(strand, serve_peer(std::move(connection), identity), asio::use_awaitable);
        out_line("\n--- waiting for the next peer (Ctrl-C to stop) ---");
    }
}

asio::awaitable<void> connect_to_peer(std::string address, std::optional<std::string> message,
                                      const Identity& identity, std::optional<ExpectedPeer> expected) {
    ConnectLimits limits;
    limits.handshake = handshake_time_limit();
    co_await connect_to_peer_with_limits(std::move(address), std::move(message), identity, limits,
                                         std::move(expected));
}

asio::awaitable<void> connect_to_peer_with_limits(std::string address, std::optional<std::string> message,
                                                  const Identity& identity, ConnectLimits limits,
                                                  std::optional<ExpectedPeer> expected) {
    // On a strand: the time limits race the connection's own operations.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(
        strand, connect_session(std::move(address), std::move(message), identity, limits, std::move(expected)),
        asio::use_awaitable);
}

void connect_command(const std::string& peer_addr, const std::string& message, std::optional<ExpectedPeer> expected) {
    strict_guard("connect");
    std::optional<std::string> first;
    if (!message.empty()) first = message;
    Identity identity = load_or_create_identity();
    // The stores this chat writes must open before a peer is bothered: a
    // damaged one stops the command here, untouched.
    (void)load_contacts();
    (void)load_history(history_path(expected ? expected->contact : peer_addr));
    out_line("your identity: " + fingerprint_groups(identity.public_key()));
    try {
        run_command_runtime([&]() { return connect_to_peer(peer_addr, first, identity, expected); });
    } catch (const std::exception& e) {
        // One I/O error carrying the whole chain, as the command reports it.
        throw Error(error_chain_text(e), ErrorKind::Other);
    }
}

void cmd_connect(const std::string& peer_addr, const std::string& message) {
    connect_command(peer_addr, message, std::nullopt);
}

}  // namespace velmora
