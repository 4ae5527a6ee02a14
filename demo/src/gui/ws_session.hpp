// The live chat of the browser page on /ws: the page's one command (listen,
// connect, or dial a contact by identity), each step reported back as a
// status, the live handshake, pinning, and the bridge between the page and
// the chat tasks. Beast's WebSocket code is heavy to compile: it lives in its
// own translation unit, and the HTTP server sees only this entry point.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "base/connection_slots.hpp"

namespace velmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The largest message the page may send. A chat text cannot exceed a frame
// (65,479 bytes of text) anyway; what is larger only costs memory.
inline constexpr size_t kWsMessageLimit = 128 * 1024;
// Banner suffix of a chat started from the page.
inline constexpr std::string_view kGuiBannerSuffix = " — direct (GUI)";

// "sys\n" followed by the body, unescaped and uncut.
std::string ws_sys_text(std::string_view body);

// Live sessions (a listen, a connect or a dial, from its command to its end)
// that the page's sockets run at once. Each holds its connection for as long
// as the page keeps it, out of reach of the connection cap's evictions, so
// their number is bounded well below that cap: requests always find room.
class LiveSessionCap {
public:
    // A place taken, given back when it ends.
    class Place {
    public:
        explicit Place(std::shared_ptr<std::atomic<size_t>> open) : open_(std::move(open)) {}
        Place(Place&&) noexcept = default;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        Place& operator=(Place&&) = delete;
        ~Place() {
            if (open_) open_->fetch_sub(1);
        }

    private:
        std::shared_ptr<std::atomic<size_t>> open_;
    };

    explicit LiveSessionCap(size_t cap) : cap_(cap) {}
    size_t cap() const noexcept { return cap_; }
    size_t open() const noexcept { return open_->load(); }
    // A place for one more; absent when all are taken.
    std::optional<Place> take();

private:
    size_t cap_;
    std::shared_ptr<std::atomic<size_t>> open_ = std::make_shared<std::atomic<size_t>>(0);
};

// What a command that would start one more live session is told when all
// places are taken; the session then ends.
std::string live_sessions_full_text(size_t cap);

// The server's hold on a connection it hands to the page's session: its
// place among the server's connections (waiting until the page's command
// comes, busy from then on), the cell through which the server closes it to
// make room for another, and how long the page may take to send its command.
struct WsAdmission {
    ConnectionRegistration& registration;
    SocketCell& cell;
    std::chrono::steady_clock::duration command_timeout;
    LiveSessionCap& live;
};

// Takes over a connection whose request named /ws: answers the WebSocket
// opening handshake (or refuses a request that is not one, as the WebSocket
// layer does, and returns) and runs the page's session on it until it ends.
// The socket is closed when this returns. Once the command has come there is
// no idle time limit: a listen waits for its peer as long as the page keeps
// the socket open.
asio::awaitable<void> ws_handler(tcp::socket socket,
                                 boost::beast::http::request<boost::beast::http::empty_body> request,
                                 WsAdmission admission);

}  // namespace velmora
