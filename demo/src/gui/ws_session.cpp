// The page's WebSocket session. One coroutine reads the page's messages for
// the whole session; another runs the command: its statuses, the connection
// to the peer and, once live, the chat with its event writer. Everything of
// a session runs on the connection's strand.
#include "gui/ws_session.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/error.hpp"
#include "base/timeout.hpp"
#include "base/net.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "chat/direct.hpp"
#include "chat/gui_chat.hpp"
#include "chat/handshake_driver.hpp"
#include "chat/live_contact.hpp"
#include "directory/dir_client.hpp"
#include "gui/answer.hpp"
#include "gui/ws_command.hpp"
#include "stores/stores.hpp"
#include "utf8.hpp"

namespace velmora {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<tcp::socket>;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The opening handshake and the closing one: a page that does not answer
// our close within this is cut off.
constexpr auto kWsHandshakeTimeout = std::chrono::seconds(30);

constexpr std::string_view kNoTorStatus =
    "this build has no Tor support (rebuild velmora-demo with the anonymous transport enabled to use tor-listen "
    "and tor-connect)";
constexpr std::string_view kNoRelayStatus = "set VELMORA_RELAY to a relay address to dial by identity";

// One status to the page. A page that cannot take it is no reason to stop:
// the session carries on as if it had been delivered.
asio::awaitable<void> send_status(WsStream& ws, std::string_view body) {
    const std::string message = ws_sys_text(body);
    auto [ec, n] = co_await ws.async_write(asio::buffer(message), kAsTuple);
    (void)ec;
}

// The first message that is a command; absent when the socket ends first.
asio::awaitable<std::optional<WsCommand>> wait_for_command(WsStream& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, kAsTuple);
        if (ec) co_return std::nullopt;
        if (!ws.got_text()) continue;
        if (auto command = parse_ws_command(beast::buffers_to_string(buffer.data()))) co_return command;
    }
}

// Reads the page for the rest of the session: its texts go to the chat, in
// order and unchanged; other messages are ignored. The socket is read all
// the time, so a page that goes away ends the session whatever it is waiting
// for (a listener included). Texts that come before the chat starts wait in
// the channel; a page that sends more than the channel holds while nothing
// takes them is cut off, since a reader that waited for room would no longer
// see the page leave. Once the chat has ended (the channel is closed) texts
// are dropped while the session closes the socket.
asio::awaitable<void> read_page_texts(WsStream& ws, std::shared_ptr<GuiTextChannel> page_texts) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, kAsTuple);
        if (ec) break;
        if (!ws.got_text()) continue;
        const bool queued = page_texts->try_send(boost::system::error_code{}, beast::buffers_to_string(buffer.data()));
        if (!queued && page_texts->is_open()) break;  // full
    }
    page_texts->close();
}

// Sends the chat's events to the page in the order they were queued, until
// the chat marks their end or the page cannot take one more. Then no event
// can be delivered: the channel is closed so that the chat never waits on it.
asio::awaitable<void> ws_writer_task(WsStream& ws, std::shared_ptr<GuiTextChannel> events) {
    for (;;) {
        auto [ec, text] = co_await events->async_receive(kAsTuple);
        if (ec) break;
        auto [write_ec, n] = co_await ws.async_write(asio::buffer(text), kAsTuple);
        if (write_ec) break;
    }
    events->close();
}

asio::awaitable<void> run_chat(tcp::socket stream, RatchetState ratchet, std::string pin_name, bool send_opening,
                               std::shared_ptr<GuiTextChannel> events, std::shared_ptr<GuiTextChannel> page_texts) {
    std::optional<std::string> contact = std::move(pin_name);
    try {
        co_await gui_chat_task(std::move(stream), std::move(ratchet), std::move(contact), send_opening, events,
                               page_texts);
    } catch (const std::exception&) {
        // A failed send ends the chat as the peer leaving does.
    }
    page_texts->close();
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    // After the events already queued: the writer stops here, and the
    // session closes the socket once the page has them all.
    auto [ec] = co_await events->async_send(asio::error::eof, std::string(), kAsTuple);
    (void)ec;
}

// The live chat: the chat tasks on the peer's connection, and the writer of
// their events to the page. Returns once both have ended.
asio::awaitable<void> ws_chat_bridge(tcp::socket stream, RatchetState ratchet, std::string pin_name,
                                     bool send_opening, WsStream& ws, std::shared_ptr<GuiTextChannel> page_texts) {
    auto ex = co_await asio::this_coro::executor;
    auto events = std::make_shared<GuiTextChannel>(ex, kGuiChannelCapacity);
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(ex,
                       run_chat(std::move(stream), std::move(ratchet), std::move(pin_name), send_opening, events,
                                page_texts),
                       asio::deferred),
        asio::co_spawn(ex, ws_writer_task(ws, events), asio::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// Pins by trust on first use; what it finds is shown on the terminal only.
// The name the chat is filed under: the contact that holds the peer's key
// already, else `preferred` (or the fingerprint when `preferred` holds someone
// else); `preferred` when the pin failed.
asio::awaitable<std::string> pin_peer(std::string preferred, const EstablishedSession& established) {
    std::string name = preferred;
    try {
        name = co_await pin_live_peer(preferred, established);
    } catch (const std::exception& e) {
        err_line("[contact not pinned: " + error_chain_text(e) + "]");
    }
    co_return name;
}

// Connects as the responder, the end of a dial too. With `expected` (a
// dial), a peer showing any other identity is refused before anything is
// pinned or shown as the contact.
asio::awaitable<void> connect_path(WsStream& ws, const std::string& addr, const Identity& identity,
                                   const std::optional<ExpectedPeer>& expected,
                                   std::shared_ptr<GuiTextChannel> page_texts) {
    co_await send_status(ws, "connecting to " + addr + " …");
    std::optional<tcp::socket> stream;
    std::string failure;
    try {
        stream.emplace(co_await open_tcp_connection(addr));
    } catch (const std::exception& e) {
        // Sent after the handler: C++20 allows no co_await inside one.
        failure = e.what();
    }
    if (!stream) {
        co_await send_status(ws, "connect failed: " + failure);
        co_return;
    }
    std::optional<EstablishedSession> established;
    try {
        established = co_await run_responder_handshake(*stream, identity, std::string(kGuiBannerSuffix));
        require_expected_peer(expected, addr, established->peer_identity);
    } catch (const std::exception& e) {
        established.reset();
        // Sent after the handler: C++20 allows no co_await inside one.
        failure = e.what();
    }
    if (!established) {
        co_await send_status(ws, "handshake failed: " + failure);
        co_return;
    }
    // A dial files the chat under the contact it dialled, which holds this very key.
    const std::string preferred = expected ? expected->contact : addr;
    const std::string name = co_await pin_peer(preferred, *established);
    co_await send_status(ws, "✓ connected; verified peer " + fingerprint_groups(established->peer_identity));
    co_await ws_chat_bridge(std::move(*stream), std::move(established->ratchet), name, true, ws,
                            std::move(page_texts));
}

asio::awaitable<void> listen_path(WsStream& ws, const std::string& addr, const Identity& identity,
                                  std::shared_ptr<GuiTextChannel> page_texts) {
    // Before the bind, so a failed bind is reported after it.
    co_await send_status(ws, "listening on " + addr + " — share this address; waiting for a peer…");
    // Bound until the session ends, though only one peer is ever accepted.
    std::optional<tcp::acceptor> acceptor;
    std::string failure;
    try {
        acceptor.emplace(co_await bind_listener(addr));
    } catch (const std::exception& e) {
        // Sent after the handler: C++20 allows no co_await inside one.
        failure = e.what();
    }
    if (!acceptor) {
        co_await send_status(ws, "listen failed: " + failure);
        co_return;
    }
    auto [accept_ec, stream] = co_await acceptor->async_accept(kAsTuple);
    if (accept_ec) {
        co_await send_status(ws, std::string("accept failed: ") + io_error(accept_ec).what());
        co_return;
    }
    set_close_on_exec(stream.native_handle());
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = stream.remote_endpoint(peer_ec);

    std::optional<EstablishedSession> established;
    try {
        established = co_await run_initiator_handshake(stream, identity, std::string(kGuiBannerSuffix));
    } catch (const std::exception& e) {
        // Sent after the handler: C++20 allows no co_await inside one.
        failure = e.what();
    }
    if (!established) {
        co_await send_status(ws, "handshake failed: " + failure);
        co_return;
    }
    const std::string fp = fingerprint_groups(established->peer_identity);
    const std::string name = co_await pin_peer(fp, *established);
    // Built before the co_await: g++ 12 mishandles the temporaries of a
    // conditional inside a co_await expression.
    const std::string peer_text = peer_ec ? std::string("?") : endpoint_text(peer);
    co_await send_status(ws, "✓ peer " + peer_text + " connected; verified " + fp);
    co_await ws_chat_bridge(std::move(stream), std::move(established->ratchet), name, false, ws,
                            std::move(page_texts));
}

// Finds the contact's current direct address through the relay, then
// connects there expecting the contact's pinned identity.
asio::awaitable<void> dial_path(WsStream& ws, const std::string& contact, const Identity& identity,
                                std::shared_ptr<GuiTextChannel> page_texts) {
    // Read now, not at start-up: the relay may have been set since.
    const char* relay_env = std::getenv("VELMORA_RELAY");
    const std::string relay = relay_env ? relay_env : "";
    if (relay.empty() || !is_valid_utf8(relay)) {
        co_await send_status(ws, kNoRelayStatus);
        co_return;
    }
    co_await send_status(ws, "resolving '" + contact + "' by identity via the relay…");
    std::optional<DirLookupOutcome> outcome;
    std::string failure;
    try {
        outcome = co_await dir_lookup(relay, contact);
    } catch (const std::exception& e) {
        // Sent after the handler: C++20 allows no co_await inside one.
        failure = e.what();
    }
    if (!outcome) {
        co_await send_status(ws, "resolve failed: " + failure);
        co_return;
    }
    if (outcome->kind != DirLookupOutcome::Kind::Found) {
        co_await send_status(ws, "could not resolve '" + contact +
                                     "' (unknown contact, no pairwise root, or no record)");
        co_return;
    }
    const AddressSplit split = split_addresses(outcome->record.addresses);
    if (!split.direct) {
        co_await send_status(ws, "resolved '" + contact + "', but no usable address for this build");
        co_return;
    }
    const std::string next = "connect " + *split.direct;
    co_await send_status(ws, "resolved '" + contact + "' → " + next);
    // Arguments as named objects: g++ 12 mishandles temporaries of class
    // type passed to a coroutine inside a co_await expression.
    const std::string addr(trim_white_space(*split.direct));
    // The record's identity is the contact's pinned key.
    const std::optional<ExpectedPeer> expected = ExpectedPeer{contact, outcome->record.identity};
    co_await connect_path(ws, addr, identity, expected, std::move(page_texts));
}

// Runs the command to its end, then closes the page's socket (which also
// ends the page reader).
asio::awaitable<void> run_command(WsStream& ws, WsCommand command, const Identity& identity,
                                  std::shared_ptr<GuiTextChannel> page_texts) {
    try {
        switch (command.kind) {
            case WsCommand::Kind::TorListen:
            case WsCommand::Kind::TorConnect:
                co_await send_status(ws, kNoTorStatus);
                break;
            case WsCommand::Kind::Dial:
                co_await dial_path(ws, command.argument, identity, std::move(page_texts));
                break;
            case WsCommand::Kind::Connect: {
                const std::optional<ExpectedPeer> anyone;
                co_await connect_path(ws, command.argument, identity, anyone, std::move(page_texts));
                break;
            }
            case WsCommand::Kind::Listen:
                co_await listen_path(ws, command.argument, identity, std::move(page_texts));
                break;
        }
    } catch (const std::exception&) {
        // Stopped because the page went away, or failed beyond any status:
        // either way the session ends.
    }
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, kAsTuple);
    (void)ec;
}

asio::awaitable<void> ws_session(WsStream& ws, WsAdmission& admission) {
    std::optional<Identity> identity;
    try {
        identity.emplace(load_or_create_identity());
    } catch (const std::exception& e) {
        err_line("error: " + error_chain_text(e));
        co_return;
    }
    // Until its command comes the socket holds a connection for nothing: the
    // server may close it to make room, and it is closed once it has waited
    // too long.
    std::optional<WsCommand> command;
    try {
        command = co_await with_timeout(wait_for_command(ws), admission.command_timeout, "waiting for a command");
    } catch (const std::exception&) {
        co_return;
    }
    if (!command) co_return;
    // A listen, a connect or a dial holds its connection until the page lets
    // go: only so many at once.
    const bool live = command->kind != WsCommand::Kind::TorListen && command->kind != WsCommand::Kind::TorConnect;
    const std::optional<LiveSessionCap::Place> place = live ? admission.live.take() : std::nullopt;
    if (live) {
        if (!place) {
            co_await send_status(ws, live_sessions_full_text(admission.live.cap()));
            auto [ec] = co_await ws.async_close(websocket::close_code::try_again_later, kAsTuple);
            (void)ec;
            co_return;
        }
    }
    if (!admission.registration.begin_request()) co_return;

    auto ex = co_await asio::this_coro::executor;
    auto page_texts = std::make_shared<GuiTextChannel>(ex, kGuiChannelCapacity);
    // Whichever ends first stops the other: the command closes the socket
    // when it is done; a page that leaves cancels whatever the command is
    // waiting for and releases the peer's connection and any listener.
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(ex, read_page_texts(ws, page_texts), asio::deferred),
        asio::co_spawn(ex, run_command(ws, std::move(*command), *identity, page_texts), asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace

std::string ws_sys_text(std::string_view body) { return gui_event(kGuiEventSys, body); }

std::optional<LiveSessionCap::Place> LiveSessionCap::take() {
    size_t now = open_->load();
    do {
        if (now >= cap_) return std::nullopt;
    } while (!open_->compare_exchange_weak(now, now + 1));
    return Place(open_);
}

std::string live_sessions_full_text(size_t cap) {
    return "too many live sessions open (" + std::to_string(cap) + "); close one first";
}

asio::awaitable<void> ws_handler(tcp::socket socket, boost::beast::http::request<boost::beast::http::empty_body> request,
                                 WsAdmission admission) {
    WsStream ws(std::move(socket));
    const SocketInUse in_use(admission.cell, ws.next_layer());
    ws.set_option(websocket::stream_base::timeout{kWsHandshakeTimeout, websocket::stream_base::none(), false});
    // The upgrade's answer, or its refusal, is framed by no other site either.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set("Content-Security-Policy", kFrameAncestorsNone);
        res.set("X-Frame-Options", kFrameOptionsDeny);
    }));
    ws.read_message_max(kWsMessageLimit);
    auto [ec] = co_await ws.async_accept(request, kAsTuple);
    if (ec) co_return;  // the WebSocket layer has answered the refusal
    ws.text(true);
    co_await ws_session(ws, admission);
    boost::system::error_code ignored;
    ws.next_layer().close(ignored);
}

}  // namespace velmora
