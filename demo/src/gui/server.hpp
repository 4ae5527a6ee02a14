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
    // Connections open at once. At the cap a new connection closes the one
    // that has waited longest for a request (idle, a request head or body
    // still arriving, a WebSocket without its command); one whose request
    // is being answered, or whose WebSocket runs its command, never is.
    size_t max_connections = 256;
    // Upload bodies held at once, in bytes: each upload takes its declared
    // length (the route's limit when it declares none) before its body is
    // read, and keeps it until its handler is done, since the handler holds
    // as much again in ciphertext. The others wait their turn, for at most
    // `upload_wait`, then are answered 503.
    uint64_t upload_bytes = 4 * kMediaBodyLimit;
    std::chrono::steady_clock::duration upload_wait = std::chrono::seconds(60);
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
