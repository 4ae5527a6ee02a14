// The browser interface's HTTP/1.1 server: the `gui` command, binding with
// the already-running check, the banner, opening the desktop browser, and the
// connections that carry requests to the router.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gui/router.hpp"

namespace velmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Bounds on what one client can hold of the server.
struct GuiServerLimits {
    // A connection that starts no request for this long is closed.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
    // A request head must be complete this long after its first byte came.
    std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
    // A page's WebSocket must send its command as soon: until then it holds
    // a connection for nothing.
    std::chrono::steady_clock::duration ws_command_timeout = std::chrono::seconds(10);
    // Reading a whole request body, and writing a whole answer.
    std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
    // Connections open at once. At the cap a new connection closes one that
    // waits for a request (idle, a request head still arriving, a WebSocket
    // without its command), the longest wait first; only when there is none,
    // one whose body is arriving, the one whose last bytes came longest ago
    // first. One whose request is being answered, or whose WebSocket runs its
    // command, never is.
    size_t max_connections = 256;
    // Live sessions of the page's WebSockets (a listen, a connect or a dial)
    // at once; never more than leave one connection for requests.
    size_t max_live_sessions = 16;
    // Request bodies held at once, in bytes, whatever their route: each body
    // takes its declared length (the route's limit when it declares none)
    // once its first bytes have come, and keeps it until its handler is
    // done, since an upload's handler holds as much again in ciphertext.
    // Memory itself is taken as the bytes arrive. The others wait their
    // turn, for at most `upload_wait`, then are answered 503.
    uint64_t upload_bytes = 4 * kMediaBodyLimit;
    std::chrono::steady_clock::duration upload_wait = std::chrono::seconds(60);
    // A body must keep coming at this rate, in bytes per second, once its
    // first `body_rate_grace` has passed (time spent waiting for its turn in
    // the budget aside); one that falls behind is dropped with its
    // connection and its share of the budget.
    uint64_t body_min_rate = 64 * 1024;
    std::chrono::steady_clock::duration body_rate_grace = std::chrono::seconds(5);
};

// The request line and header fields together: room for the longest QR
// request (a 8192-character query) beside a browser's usual headers.
inline constexpr size_t kGuiHeaderLimit = 64 * 1024;

// Binds, prints the banner, opens the browser and serves until the process
// ends. An address already in use means another instance serves it: that
// one is opened in the browser instead, and this returns.
asio::awaitable<void> gui_serve(std::string bind_addr);

// Serves the interface on a listener that is already bound.
asio::awaitable<void> serve_gui_http(tcp::acceptor acceptor, GuiServerLimits limits = {});

// Starts "xdg-open <url>", its output discarded, and returns at once with its
// process id, or 0 when it could not be started or there is no desktop session
// (no DISPLAY or WAYLAND_DISPLAY) to open a browser in.
pid_t open_browser(const std::string& url);

}  // namespace velmora
